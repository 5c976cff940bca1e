// Pure pieces of the home page: recent sessions by day, durations, the proposed meeting language, the meter and
// the interpreter's status line.
import type { UiLanguage } from "../../i18n/i18n";

export interface HistorySummary {
  fileName: string;
  sessionId: string;
  startedAtMs: number;
  endedAtMs: number;
  entryCount: number;
  kind: string | null;
  gameProfile: string | null;
  sourceLanguage: string | null;
  targetLanguage: string | null;
}

export const RECENT_LIMIT = 50;

/** Whole calendar days from the day of `at` to the day of `now`, in local time. */
export function daysBefore(at: number, now: number): number {
  const a = new Date(at);
  const b = new Date(now);
  const da = Date.UTC(a.getFullYear(), a.getMonth(), a.getDate());
  const db = Date.UTC(b.getFullYear(), b.getMonth(), b.getDate());
  return Math.round((db - da) / 86_400_000);
}

export type DayHeading = { kind: "today" } | { kind: "yesterday" } | { kind: "date"; withYear: boolean; at: number };

export function dayHeading(at: number, now: number): DayHeading {
  const d = daysBefore(at, now);
  if (d === 0) return { kind: "today" };
  if (d === 1) return { kind: "yesterday" };
  return { kind: "date", withYear: new Date(at).getFullYear() !== new Date(now).getFullYear(), at };
}

export interface DayGroup {
  key: string;
  heading: DayHeading;
  sessions: HistorySummary[];
}

export function groupByDay(list: readonly HistorySummary[], now: number): DayGroup[] {
  const groups: DayGroup[] = [];
  for (const s of list.slice(0, RECENT_LIMIT)) {
    const d = new Date(s.startedAtMs);
    const key = `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
    const last = groups[groups.length - 1];
    if (last && last.key === key) last.sessions.push(s);
    else groups.push({ key, heading: dayHeading(s.startedAtMs, now), sessions: [s] });
  }
  return groups;
}

/** Duration as whole hours and minutes, at least one minute. */
export function durationParts(startedAtMs: number, endedAtMs: number): { h: number; m: number } {
  const minutes = Math.max(1, Math.floor(Math.max(0, endedAtMs - startedAtMs) / 60_000));
  return { h: Math.floor(minutes / 60), m: minutes % 60 };
}

const PROPOSALS = ["en", "zh", "ja", "ko", "es", "pt", "ru"] as const;

export function proposedSourceLanguage(lastSession: string | null, ui: UiLanguage): string {
  if (lastSession) return lastSession;
  const uiPrimary = ui.split("-")[0];
  return PROPOSALS.find((l) => l !== uiPrimary) ?? "en";
}

/** Meter percent for a peak level: −60 dBFS to 0 dBFS. */
export function meterPercent(peak: number): number {
  if (!(peak > 0)) return 0;
  return Math.round(Math.min(100, Math.max(0, ((20 * Math.log10(peak) + 60) / 60) * 100)));
}

export interface MicLinkStatus {
  state?: string;
  up?: boolean;
  permission?: string;
  deviceName?: string;
  message?: string;
}

export type StatusLine =
  | null
  | { tone: "warn" | "ok"; key: string; action?: "wizard" | "wizardVerify" | "privacy" | "requestPermission"; tooltip?: string };

export function statusLine(i: {
  cable: boolean | null;
  driverOutdated: boolean;
  krispPresent: boolean;
  wizardDone: boolean;
  passthrough: boolean;
  link: MicLinkStatus | null;
}): StatusLine {
  if (i.cable === null) return null;
  if (!i.cable) return { tone: "warn", key: "launcher.statusCableMissingMac", action: "wizard" };
  if (!i.wizardDone) return { tone: "warn", key: "launcher.statusSetupUnfinished", action: "wizard" };
  if (i.link?.state === "permission")
    return { tone: "warn", key: "launcher.micPermission", action: i.link.permission === "denied" ? "privacy" : "requestPermission" };
  if (i.driverOutdated) return { tone: "warn", key: "launcher.statusDriverOutdated", action: "wizard" };
  if (i.passthrough && (!i.link || i.link.state === "off")) return null;
  if (i.passthrough && (i.link?.state === "down" || i.link?.state === "error"))
    return { tone: "warn", key: "launcher.statusMicLinkDown", action: "wizardVerify" };
  if (i.krispPresent) return { tone: "warn", key: "launcher.krispWarning" };
  if (i.passthrough)
    return { tone: "ok", key: "launcher.statusReady", tooltip: i.link?.state === "standby" ? "launcher.micLinkStandby" : undefined };
  return { tone: "ok", key: "launcher.micLinkOff" };
}

// What the session card derives from the snapshot and the controller's own state.
import { HOTKEY_PRESETS } from "../../settings/model";
import type { SessionSnapshot, SessionStatus } from "../../session/store";

export type DisplayStatus = "idle" | "connecting" | "running" | "reconnecting" | "error";

export function displayStatus(controller: SessionStatus, snapshot: SessionSnapshot | null): DisplayStatus {
  if (controller === "reconnecting" || controller === "connecting") return controller;
  const s = snapshot?.status;
  if (s === "running" || s === "connecting" || s === "error") return s;
  return "idle";
}

export const BEHIND_THRESHOLD_MS = 3000;

export function behindMs(snapshot: SessionSnapshot | null, backlog: number | null): number | null {
  if (!snapshot || snapshot.kind !== "interpreter" || snapshot.voiceLane === "ended") return null;
  return backlog !== null && backlog > BEHIND_THRESHOLD_MS ? backlog : null;
}

export function formatTimer(status: DisplayStatus, startedAtMs: number | null | undefined, now: number): string {
  if (status === "connecting" || !startedAtMs) return "0:00";
  const total = Math.max(0, Math.floor((now - startedAtMs) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

/** The preset's display keys joined without spaces ("⌘⌃I"), or nothing when the passthrough is off. */
export function hotkeyKeys(presetId: string, passthroughEnabled: boolean): string | null {
  if (!passthroughEnabled) return null;
  const p = HOTKEY_PRESETS.find((x) => x.id === presetId);
  return p ? p.keys.join("") : null;
}

export function utteranceStatusKey(status: string | undefined): string {
  switch (status) {
    case "translating":
      return "voice.statusTranslating";
    case "speaking":
      return "voice.statusSpeaking";
    case "done":
      return "voice.statusDone";
    case "dropped":
      return "history.dropped";
    default:
      return "voice.statusError";
  }
}

// The floating session card window: follows the core's snapshot and the main window's interface settings, and
// keeps the window as tall as its content.
import { useEffect, useRef } from "react";
import { invokeCommand, listenEvent } from "../../bridge/bridge";
import { changeLanguage } from "../../i18n/i18n";
import { HOTKEY_IDS } from "../../settings/model";
import { loadSettings, settingsStore } from "../../settings/store";
import { sessionStore, syncSnapshot } from "../../session/store";
import { MiniBar, SessionCard } from "./SessionCard";

const HEIGHT_DEBOUNCE_MS = 80;

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => !!v && typeof v === "object" && !Array.isArray(v);

export function setTheme(theme: unknown): void {
  if (theme === "light" || theme === "dark") document.documentElement.setAttribute("data-theme", theme);
}

/** Applies the interface settings the main window sends (or the card read itself). */
export function applyUiConfig(p: Obj): void {
  if (typeof p.uiLanguage === "string") changeLanguage(p.uiLanguage);
  setTheme(p.theme);
  const patch: Obj = {};
  if (typeof p.voiceModeHotkey === "string" && p.voiceModeHotkey && (HOTKEY_IDS as readonly string[]).includes(p.voiceModeHotkey))
    patch.voiceModeHotkey = p.voiceModeHotkey;
  if (typeof p.voicePassthroughEnabled === "boolean") patch.voicePassthroughEnabled = p.voicePassthroughEnabled;
  if (Object.keys(patch).length) settingsStore.set(patch);
  if (typeof p.monitorMutedNoHeadphones === "boolean") sessionStore.set({ monitorMutedNoHeadphones: p.monitorMutedNoHeadphones });
}

export function CardWindow() {
  const collapsed = sessionStore.use((s) => s.snapshot?.cardCollapsed === true);
  const content = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let alive = true;
    const offs: Array<() => void> = [];
    const sub = (name: string, fn: (p: unknown) => void) =>
      void listenEvent(name, fn).then((off) => {
        if (!off) return;
        if (alive) offs.push(off);
        else off();
      });
    void loadSettings().then((s) => {
      if (alive) applyUiConfig(s as Obj);
    });
    const endSync = syncSnapshot();
    sub("voice-playback", (p) => {
      if (isObj(p) && p.state === "progress" && typeof p.queueDepthMs === "number")
        sessionStore.set({ playbackBehindMs: p.queueDepthMs });
    });
    sub("ui-config", (p) => {
      if (isObj(p)) applyUiConfig(p);
    });
    return () => {
      alive = false;
      endSync();
      for (const off of offs) off();
    };
  }, []);

  useEffect(() => {
    const el = content.current;
    if (collapsed || !el || typeof ResizeObserver === "undefined") return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const schedule = () => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        const height = Math.ceil(el.getBoundingClientRect().height);
        invokeCommand("report_card_height", { height }).catch(() => {});
      }, HEIGHT_DEBOUNCE_MS);
    };
    const ro = new ResizeObserver(schedule);
    ro.observe(el);
    schedule();
    return () => {
      ro.disconnect();
      if (timer) clearTimeout(timer);
    };
  }, [collapsed]);

  if (collapsed)
    return (
      <div className="card-shell card-shell--mini">
        <MiniBar />
      </div>
    );
  return (
    <div className="card-shell">
      <div className="card-shell__content" ref={content}>
        <SessionCard host="float" />
      </div>
    </div>
  );
}

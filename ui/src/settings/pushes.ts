// What the main window sends to the core and the other windows when its settings change: overlay layout and look,
// tray texts, the card's interface settings, the raw-voice lane, the voice-mode hotkey and the monitor gain.
import { browserLanguages, changeLanguage, currentLanguage, i18n, t } from "../i18n/i18n";
import { emitToWindow, invokeCommand, listenEvent, logCommandFailure } from "../bridge/bridge";
import { sessionStore } from "../session/store";
import { setEditing } from "../session/controller";
import { captionFontLangs, ensureCaptionFonts } from "../views/overlay/fonts";
import { placeholderCaptions } from "../views/overlay/placeholders";
import { markEditingActivity } from "../views/main/editing";
import { stepFontScale, type SettingsState } from "./model";
import { settingsStore } from "./store";

export const TRAY_KEYS = [
  "open", "adjustCaptions", "hideCaptions", "showCaptions", "quit", "tooltip", "quitVoiceOutTitle", "quitVoiceOutBody",
  "quitVoiceOutCancel",
] as const;

export function trayLabels(): Record<string, string> {
  return Object.fromEntries(TRAY_KEYS.map((k) => [k, t(`tray.${k}`)]));
}

export function overlayConfig(s: SettingsState): Record<string, unknown> {
  const cfg: Record<string, unknown> = {
    fontScale: s.fontScale,
    plateOpacity: s.plateOpacity,
    fontColor: s.fontColor,
    captionAlign: s.captionAlign,
    captionDwellSecs: s.captionDwellSecs,
    captionMode: s.captionMode,
    overlayLabel: t("captions.overlayLabel"),
    ownLabels: {
      you: t("captions.ownYou"),
      heard: t("captions.ownHeard"),
      speaking: t("voice.statusSpeaking"),
      failed: t("voice.statusError"),
      skipped: t("voice.statusSkipped"),
    },
    speakerLabel: t("captions.speaker", { n: "{{n}}" }),
    editLabels: { fontDown: t("captions.fontDown"), fontUp: t("captions.fontUp"), done: t("captions.done") },
    placeholders: placeholderCaptions(s.sourceLanguage, s.targetLanguage),
  };
  if (s.captionCjkFont) cfg.captionFontLangs = captionFontLangs(s.sourceLanguage, s.targetLanguage);
  return cfg;
}

export function overlayLayout(s: SettingsState): Record<string, unknown> {
  const layout: Record<string, unknown> = {};
  if (s.monitorName) layout.monitorName = s.monitorName;
  layout.xPct = s.xPct;
  layout.yPct = s.yPct;
  layout.widthPct = s.widthPct;
  layout.heightPct = s.heightPct;
  return layout;
}

export function passthroughConfig(s: SettingsState): Record<string, unknown> | null {
  if (!(s.voiceWizardDone && s.voicePassthroughEnabled)) return null;
  const c: Record<string, unknown> = {};
  if (s.selfMicDeviceId) c.micDeviceId = s.selfMicDeviceId;
  if (!s.voiceMicGateEnabled) c.micAlwaysOpen = true;
  return c;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => !!v && typeof v === "object" && !Array.isArray(v);

/** A push that runs whenever the tuple of its inputs changes. */
function pushOnChange<T extends unknown[]>(inputs: () => T, run: () => void) {
  let last: T | null = null;
  return () => {
    const next = inputs();
    if (last && next.length === last.length && next.every((v, i) => Object.is(v, last![i]))) return;
    last = next;
    run();
  };
}

export function startMainPushes(): () => void {
  let alive = true;
  const offs: Array<() => void> = [];
  const s = () => settingsStore.get();
  const sub = (name: string, fn: (p: unknown) => void) =>
    void listenEvent(name, fn).then((off) => {
      if (!off) return;
      if (alive) offs.push(off);
      else off();
    });

  const sendOverlayConfig = () => emitToWindow("overlay", "overlay-config", overlayConfig(s()));

  // Pushed before the settings are loaded too.
  const language = pushOnChange(() => [s().uiLanguage], () => changeLanguage(s().uiLanguage));
  const theme = pushOnChange(
    () => [s().theme],
    () => document.documentElement.setAttribute("data-theme", s().theme),
  );
  const tray = pushOnChange(
    () => [currentLanguage(), s().theme, s().voiceModeHotkey, s().voicePassthroughEnabled, sessionStore.get().monitorMutedNoHeadphones],
    () => {
      invokeCommand("set_tray_labels", { labels: trayLabels() }).catch((e) => logCommandFailure("set_tray_labels", e));
      emitToWindow("control-card", "ui-config", {
        uiLanguage: s().uiLanguage,
        theme: s().theme,
        voiceModeHotkey: s().voiceModeHotkey,
        voicePassthroughEnabled: s().voicePassthroughEnabled,
        monitorMutedNoHeadphones: sessionStore.get().monitorMutedNoHeadphones,
      });
    },
  );

  // Pushed once the settings are loaded.
  const layout = pushOnChange(
    () => [s().monitorName, s().xPct, s().yPct, s().widthPct, s().heightPct],
    () =>
      invokeCommand("apply_overlay_layout", { layout: overlayLayout(s()) }).catch((e) =>
        logCommandFailure("apply_overlay_layout", e),
      ),
  );
  const look = pushOnChange(
    () => {
      const v = s();
      return [v.fontScale, v.plateOpacity, v.fontColor, v.captionAlign, v.captionDwellSecs, v.captionMode, v.sourceLanguage, v.targetLanguage, v.captionCjkFont, currentLanguage()];
    },
    () => {
      sendOverlayConfig();
      const v = s();
      if (v.captionCjkFont) void ensureCaptionFonts(captionFontLangs(v.sourceLanguage, v.targetLanguage));
    },
  );
  const lane = pushOnChange(
    () => [s().voiceWizardDone, s().voicePassthroughEnabled, s().voiceMicGateEnabled, s().voicePassthroughKey?.vk, s().voicePassthroughKey?.name, s().selfMicDeviceId],
    () =>
      invokeCommand("set_passthrough_config", { config: passthroughConfig(s()), interpreterReady: s().voiceWizardDone }).catch((e) =>
        logCommandFailure("set_passthrough_config", e),
      ),
  );
  const hotkey = pushOnChange(
    () => [s().micMode, s().voicePassthroughEnabled],
    () => {
      const id = s().micMode === "voiceOut" && s().voicePassthroughEnabled ? s().voiceModeHotkey : "none";
      invokeCommand("set_voice_mode_hotkey", { id }).catch(() => {});
    },
  );
  const gain = pushOnChange(
    () => [s().micMode, s().voiceMonitorGain],
    () =>
      invokeCommand("set_voice_monitor_gain", { gain: s().micMode === "voiceOut" ? s().voiceMonitorGain : 0 }).catch((e) =>
        logCommandFailure("set_voice_monitor_gain", e),
      ),
  );

  const onSettings = () => {
    language();
    theme();
    tray();
    if (!s().ready) return;
    layout();
    look();
    lane();
    hotkey();
    gain();
  };
  offs.push(settingsStore.subscribe(onSettings));
  offs.push(sessionStore.subscribe(() => tray()));
  const onLanguage = () => onSettings();
  i18n.on("languageChanged", onLanguage);
  offs.push(() => i18n.off("languageChanged", onLanguage));
  onSettings();

  sub("overlay-config-request", () => {
    if (s().ready) sendOverlayConfig();
  });
  sub("overlay-moved", (p) => {
    if (!isObj(p) || typeof p.xPct !== "number" || typeof p.yPct !== "number") return;
    const patch: Partial<SettingsState> = {
      monitorName: typeof p.monitorName === "string" ? p.monitorName : "",
      xPct: p.xPct,
      yPct: p.yPct,
    };
    if (typeof p.widthPct === "number") patch.widthPct = p.widthPct;
    if (typeof p.heightPct === "number") patch.heightPct = p.heightPct;
    markEditingActivity();
    settingsStore.set(patch);
  });
  sub("overlay-intent", (p) => {
    markEditingActivity();
    if (!isObj(p)) return;
    if (p.type === "fontStep" && typeof p.delta === "number")
      settingsStore.set({ fontScale: stepFontScale(s().fontScale, p.delta) });
    else if (p.type === "editDone") void setEditing(false);
  });

  const langs = browserLanguages();
  invokeCommand("record_env_beacon", {
    locale: langs.join(","),
    timezone: Intl.DateTimeFormat().resolvedOptions().timeZone,
  }).catch(() => {});

  return () => {
    alive = false;
    for (const off of offs) off();
  };
}

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setBridge } from "../bridge/bridge";
import { changeLanguage } from "../i18n/i18n";
import { initialSessionState, sessionStore } from "../session/store";
import { FakeBridge, flush } from "../test/fakeBridge";
import { startEditingIdleWatch } from "../views/main/editing";
import { resetSettingsForTests, settingsStore } from "./store";
import { overlayConfig, passthroughConfig, startMainPushes } from "./pushes";
import { initialSettingsState } from "./model";

let bridge: FakeBridge;
let stop: () => void;

beforeEach(() => {
  vi.stubGlobal("document", { documentElement: { setAttribute: vi.fn() } });
  bridge = new FakeBridge();
  setBridge(bridge);
  resetSettingsForTests();
  sessionStore.set(initialSessionState());
  changeLanguage("en");
  stop = startMainPushes();
});
afterEach(() => {
  stop();
  setBridge(null);
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const count = (cmd: string) => bridge.commands().filter((c) => c === cmd).length;

describe("main window pushes", () => {
  it("before the load only tray texts, ui-config and the beacon go out", () => {
    expect(bridge.commands().sort()).toEqual(["record_env_beacon", "set_tray_labels"]);
    expect(bridge.argsOf("set_tray_labels")).toEqual({
      labels: {
        open: "Open Tolvex", adjustCaptions: "Adjust captions", hideCaptions: "Hide captions", showCaptions: "Show captions",
        quit: "Quit", tooltip: "Tolvex", quitVoiceOutTitle: "Quit Tolvex?",
        quitVoiceOutBody: "Tolvex Microphone in your meeting app will go silent until Tolvex runs again.", quitVoiceOutCancel: "Cancel",
      },
    });
    expect(bridge.emits.map((e) => [e.target, e.event])).toEqual([["control-card", "ui-config"]]);
  });

  it("once loaded everything is pushed once, then only what changed", () => {
    settingsStore.set({ ready: true });
    for (const c of ["apply_overlay_layout", "set_passthrough_config", "set_voice_mode_hotkey", "set_voice_monitor_gain"]) expect(count(c), c).toBe(1);
    expect(bridge.argsOf("set_voice_mode_hotkey")).toEqual({ id: "none" });
    expect(bridge.argsOf("set_voice_monitor_gain")).toEqual({ gain: 0 });
    expect(bridge.argsOf("apply_overlay_layout")).toEqual({ layout: { xPct: 50, yPct: 78, widthPct: 50, heightPct: 34 } });
    settingsStore.set({ micMode: "voiceOut" });
    expect(bridge.argsOf("set_voice_mode_hotkey")).toEqual({ id: "cmd-ctrl-i" });
    expect(bridge.argsOf("set_voice_monitor_gain")).toEqual({ gain: 20 });
    expect(count("apply_overlay_layout")).toBe(1);
    settingsStore.set({ voiceModeHotkey: "cmd-alt-m" });
    expect(count("set_voice_mode_hotkey")).toBe(2);
    settingsStore.set({ monitorName: "Studio", xPct: 40 });
    expect(bridge.argsOf("apply_overlay_layout")).toEqual({ layout: { monitorName: "Studio", xPct: 40, yPct: 78, widthPct: 50, heightPct: 34 } });
  });

  it("answers an overlay's request with its configuration; the speaker label keeps its placeholder", async () => {
    settingsStore.set({ ready: true, captionCjkFont: false });
    bridge.emits = [];
    await flush();
    bridge.fire("overlay-config-request", null);
    const cfg = bridge.emits.find((e) => e.event === "overlay-config")!.payload as Record<string, unknown>;
    expect(cfg.speakerLabel).toBe("Speaker {{n}}");
    expect("captionFontLangs" in cfg).toBe(false);
    expect(cfg.ownLabels).toEqual({ you: "You", heard: "they heard", speaking: "Speaking", failed: "Failed", skipped: "Skipped to catch up" });
  });

  it("overlay-moved and overlay-intent change the settings", async () => {
    await flush();
    bridge.fire("overlay-moved", { xPct: 10, yPct: 20, heightPct: 40 });
    bridge.fire("overlay-moved", { xPct: "x", yPct: 1 });
    expect(settingsStore.get()).toMatchObject({ monitorName: "", xPct: 10, yPct: 20, heightPct: 40, widthPct: 50 });
    bridge.fire("overlay-intent", { type: "fontStep", delta: 1 });
    bridge.fire("overlay-intent", { type: "fontStep", delta: "up" });
    expect(settingsStore.get().fontScale).toBe(1.25);
    sessionStore.set({ editing: true });
    bridge.fire("overlay-intent", { type: "editDone" });
    expect(sessionStore.get().editing).toBe(false);
    expect(bridge.argsOf("set_overlay_editing")).toEqual({ on: false });
  });

  it("caption editing left alone for five minutes ends within the next 30 s check", () => {
    vi.useFakeTimers();
    const stopWatch = startEditingIdleWatch();
    sessionStore.set({ editing: true });
    vi.advanceTimersByTime(5 * 60_000);
    expect(sessionStore.get().editing).toBe(true);
    vi.advanceTimersByTime(30_000);
    expect(sessionStore.get().editing).toBe(false);
    stopWatch();
  });
});

describe("pushed shapes", () => {
  it.each([
    [{ voiceWizardDone: false }, null],
    [{ voiceWizardDone: true, voicePassthroughEnabled: false }, null],
    [{ voiceWizardDone: true }, {}],
    [{ voiceWizardDone: true, selfMicDeviceId: "m", voiceMicGateEnabled: false }, { micDeviceId: "m", micAlwaysOpen: true }],
  ])("passthrough config for %j", (patch, config) => {
    expect(passthroughConfig({ ...initialSettingsState("en"), ...patch })).toEqual(config);
  });

  it("caption fonts travel only when enabled", () => {
    const s = { ...initialSettingsState("en"), sourceLanguage: "zh", targetLanguage: "ja" };
    expect(overlayConfig(s).captionFontLangs).toEqual(["zh-CN", "ja"]);
  });
});

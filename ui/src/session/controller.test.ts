import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setBridge } from "../bridge/bridge";
import { FakeBridge, flush } from "../test/fakeBridge";
import { resetSettingsForTests, settingsStore } from "../settings/store";
import { buildRawConfig, validateConfig } from "./config";
import {
  controllerHooks,
  dropUtterance,
  handlePlaybackEvent,
  handleSessionEvent,
  percentile,
  resetControllerForTests,
  setLaneMode,
  startSession,
  stopSession,
  trackingForTests,
} from "./controller";
import { initialSessionState, sessionStore } from "./store";
import { defaultSettings } from "../settings/model";

let bridge: FakeBridge;
let openedTabs: string[];

function signedInBridge(): FakeBridge {
  return new FakeBridge()
    .on("auth_get_token", "tok")
    .on("app.version", "1.4.0")
    .on("installation_id", { installationId: "inst-1" })
    .on("get_session_state", { status: "idle" });
}

beforeEach(() => {
  bridge = signedInBridge();
  setBridge(bridge);
  resetSettingsForTests();
  resetControllerForTests();
  sessionStore.set(initialSessionState());
  settingsStore.set({ ready: true, sourceLanguage: "en", targetLanguage: "zh-CN" });
  openedTabs = [];
  controllerHooks.openSettings = (tab) => openedTabs.push(tab);
});
afterEach(() => {
  vi.useRealTimers();
  setBridge(null);
});

const st = () => sessionStore.get();

describe("start gates", () => {
  it("without the desktop bridge: error banner, nothing sent", async () => {
    setBridge(null);
    await startSession("captions");
    expect(st().status).toBe("error");
    expect(st().banner).toEqual({ kind: "error", key: "errors.desktopRuntimeRequired" });
  });

  it("interpreter while the captions tab is chosen does nothing at all", async () => {
    await startSession("interpreter");
    expect(bridge.calls).toEqual([]);
    expect(st().banner).toBeNull();
  });

  it("interpreter with auto source asks for the meeting language", async () => {
    settingsStore.set({ micMode: "voiceOut", sourceLanguage: "auto" });
    await startSession("interpreter");
    expect(st().banner).toEqual({ kind: "info", key: "home.interpreterNeedsLanguage" });
    expect(bridge.calls).toEqual([]);
  });

  it("signed out: sign-in banner, account tab, only the token read", async () => {
    bridge.on("auth_get_token", null);
    await startSession("captions");
    expect(st().banner).toEqual({ kind: "info", key: "home.signInToStart", signIn: true });
    expect(openedTabs).toEqual(["account"]);
    expect(bridge.commands()).toEqual(["auth_get_token"]);
    expect(settingsStore.get().lastSessionSourceLanguage).toBe("en");
  });

  it.each([
    ["denied", undefined, false],
    ["undetermined", false, false],
    ["undetermined", true, true],
    ["granted", undefined, true],
  ])("microphone captions with permission %s (prompt answers %s) start: %s", async (perm, prompt, starts) => {
    settingsStore.set({ captionInput: "microphone" });
    bridge.on("mic_permission_status", perm).on("request_mic_permission", prompt);
    await startSession("captions");
    expect(bridge.commands().includes("start_session")).toBe(starts);
    if (!starts) expect(st().banner).toEqual({ kind: "info", key: "home.micAccessDenied", privacy: "microphone" });
  });
});

describe("start and stop", () => {
  it("captions start sends the config, mutes the monitor and becomes running", async () => {
    await startSession("captions");
    expect(st().status).toBe("running");
    const args = bridge.argsOf("start_session")!;
    expect(args.kind).toBe("captions");
    expect(args.relayUrl).toBe("wss://relay.tolvex.im/ws");
    expect("voiceOut" in args).toBe(false);
    const config = args.config as Record<string, unknown>;
    expect(config).toMatchObject({
      sourceLanguage: "en",
      targetLanguage: "zh-CN",
      audio: { codec: "opus", source: "system-loopback" },
      preprocessing: { noiseCleanup: "deepfilternet3" },
      appVersion: "1.4.0",
      installationId: "inst-1",
    });
    expect(bridge.argsOf("set_voice_monitor_gain")).toEqual({ gain: 0 });
    expect(bridge.logs.map((l) => l.message)).toEqual([
      "ui: start_session (captions, source=system-loopback, relay=wss://relay.tolvex.im/ws)",
      "ui: start_session ok",
    ]);
    const startEvent = bridge.calls.find((c) => c.cmd === "record_client_event" && c.args.event === "session_start");
    expect(startEvent?.args.sessionId).toBe(config.sessionId);
  });

  it.each([
    [true, 30, 30, false],
    [false, 30, 0, true],
    [false, 0, 0, false],
  ])("interpreter with headphones %s and gain %s sets gain %s, muted %s", async (headphones, setting, gain, muted) => {
    settingsStore.set({ micMode: "voiceOut", voiceMonitorGain: setting, selfMicDeviceId: "mic-7", voiceOutVoice: "female" });
    await startSession("interpreter", { headphones });
    expect(bridge.argsOf("set_voice_monitor_gain")).toEqual({ gain });
    expect(st().monitorMutedNoHeadphones).toBe(muted);
    const args = bridge.argsOf("start_session")!;
    expect(args.voiceOut).toEqual({ voice: "female", micDeviceId: "mic-7" });
    const config = args.config as Record<string, unknown>;
    expect(config.interpreterSessionId).toBe(config.sessionId);
  });

  it.each<[string, string, Record<string, unknown> | null, string | null]>([
    ["session start already in progress (duplicate invoke)", "connecting", null, null],
    [
      "auth_required: the relay rejected this connection (401); sign in and try again",
      "error",
      { kind: "error", code: "auth_required", signIn: true },
      "account",
    ],
    ["session_active_elsewhere: busy", "error", { kind: "error", code: "session_active_elsewhere", takeover: true }, null],
    ["session already running; stop it first", "error", { kind: "error", raw: "session already running; stop it first" }, null],
  ])("start_session refusing %j", async (message, status, banner, tab) => {
    bridge.on("start_session", () => Promise.reject(message));
    await startSession("captions");
    expect(st().status).toBe(status);
    expect(st().banner).toEqual(banner);
    expect(openedTabs).toEqual(tab ? [tab] : []);
    expect(bridge.logs.at(-1)).toEqual({ level: "error", message: `ui: start_session failed: ${message}` });
  });

  it("a start that does not answer within 60 s shows the timeout and stops the core's half-started session", async () => {
    vi.useFakeTimers();
    bridge.on("start_session", () => new Promise(() => {}));
    const p = startSession("captions");
    await vi.advanceTimersByTimeAsync(60_000);
    await p;
    expect(st().status).toBe("error");
    expect(st().banner).toEqual({ kind: "error", raw: "start_session did not respond within 60s (see the log file)" });
    expect(bridge.commands().at(-1)).toBe("stop_session");
  });

  it("a stop during the start wins: the late success does not set running", async () => {
    let finish!: () => void;
    bridge.on("start_session", () => new Promise<void>((r) => (finish = r)));
    const p = startSession("captions");
    await flush(30);
    await stopSession();
    expect(st().status).toBe("idle");
    finish();
    await p;
    expect(st().status).toBe("idle");
  });

  it("a failed stop shows its message", async () => {
    bridge.on("stop_session", () => Promise.reject("boom"));
    await stopSession();
    expect(st()).toMatchObject({ status: "error", banner: { kind: "error", raw: "boom" } });
  });
});

describe("session events", () => {
  beforeEach(async () => {
    await startSession("captions");
  });
  const sid = () => trackingForTests().sessionId!;

  it.each<[string, Record<string, unknown>, Record<string, unknown> | null]>([
    ["silence", { type: "session.silence" }, { kind: "info", key: "home.stillInMeeting", stop: true }],
    ["quiet with volume", { type: "session.micQuiet", osVolumePercent: 40 }, { kind: "info", key: "home.micQuietRaiseVolume", params: { n: 40 }, micQuiet: true }],
    ["quiet at full volume", { type: "session.micQuiet", osVolumePercent: 95 }, { kind: "info", key: "home.micQuietMoveCloser" }],
    ["mic lost", { type: "session.status", state: "warning", message: "mic_lost" }, { kind: "info", key: "home.micLost" }],
    ["system audio silent", { type: "session.status", state: "warning", message: "system_audio_silent" }, { kind: "info", key: "home.systemAudioDenied", privacy: "systemAudio" }],
    ["error update_required", { type: "session.status", state: "error", code: "update_required" }, { kind: "error", code: "update_required", update: true }],
    ["idle auto pause", { type: "session.status", state: "stopped", reason: "idle_auto_pause" }, { kind: "info", key: "home.idleStopped" }],
    ["voice-out auth", { type: "voiceout.status", state: "error", code: "auth_required" }, { kind: "error", code: "auth_required", signIn: true }],
    ["voice-out warning", { type: "voiceout.status", state: "warning" }, { kind: "info", key: "home.interpreterIssue" }],
    ["unknown type", { type: "something.else" }, null],
    ["no type", { state: "error" }, null],
  ])("%s", (_n, event, banner) => {
    handleSessionEvent({ sessionId: sid(), ...event });
    expect(st().banner).toEqual(banner);
  });

  it("mic_silent leaves the mic_lost banner; mic_restored clears it", () => {
    const ev = (message: string) => handleSessionEvent({ type: "session.status", sessionId: sid(), state: "warning", message });
    ev("mic_lost");
    ev("mic_silent");
    expect(st().banner?.key).toBe("home.micLost");
    ev("mic_restored");
    expect(st().banner).toBeNull();
    ev("mic_silent");
    expect(st().banner?.key).toBe("home.micSilent");
    ev("mic_audible");
    expect(st().banner).toBeNull();
  });

  it("events of another session are ignored until it reports running (takeover)", () => {
    handleSessionEvent({ type: "session.status", sessionId: "other", state: "reconnecting" });
    expect(st().status).toBe("running");
    handleSessionEvent({ type: "session.status", sessionId: "other", state: "running" });
    expect(trackingForTests().sessionId).toBe("other");
    handleSessionEvent({ type: "session.status", sessionId: "other", state: "reconnecting" });
    expect(st().status).toBe("reconnecting");
  });

  it("captions build the transcript; latency samples are taken once per segment and flushed on stop", () => {
    const lane = (f: string, p = "") => ({ finalText: f, pendingText: p });
    const now = Date.now();
    const cap = (type: string, seg: string, end?: number) =>
      handleSessionEvent({
        type,
        sessionId: sid(),
        payload: { segmentId: seg, source: lane("hel", "lo"), translation: lane("你"), speakerLabel: "1", direction: "in", speechEndCaptureMs: end },
      });
    cap("caption.update", "s1");
    cap("caption.close", "s1", now - 100);
    cap("caption.close", "s1", now - 5000);
    handleSessionEvent({ type: "caption.update", sessionId: sid(), payload: { segmentId: "own", direction: "out" } });
    expect(st().transcript).toHaveLength(1);
    expect(st().transcript[0]).toMatchObject({ id: "s1", source: "hello", translated: "你", pending: false, speakerLabel: "1" });
    expect(trackingForTests().latency).toHaveLength(1);
    expect(bridge.calls.filter((c) => c.args.event === "first_caption")).toHaveLength(1);
    handleSessionEvent({ type: "session.status", sessionId: sid(), state: "stopped" });
    expect(st().status).toBe("idle");
    const lat = bridge.argsOf("record_caption_latency")!;
    expect(lat.sessionId).toBe(sid());
    expect((lat.data as { samples: number }).samples).toBe(1);
  });

  it("keeps at most the last 50 transcript entries", () => {
    for (let i = 0; i < 55; i++)
      handleSessionEvent({ type: "caption.close", sessionId: sid(), payload: { segmentId: `s${i}`, direction: "in" } });
    expect(st().transcript).toHaveLength(50);
    expect(st().transcript[0].id).toBe("s5");
  });
});

describe("own speech", () => {
  beforeEach(async () => {
    settingsStore.set({ micMode: "voiceOut" });
    await startSession("interpreter");
  });
  const utt = (extra: Record<string, unknown>) =>
    handleSessionEvent({ type: "voice.utterance", sessionId: trackingForTests().sessionId, utteranceId: 3, epoch: 2, ...extra });
  const entry = () => st().transcript.find((e) => e.id === "voice-2-3");

  it("follows the utterance through playback and keeps speaking until playback is done", () => {
    utt({ status: "speaking" });
    expect(entry()).toBeUndefined();
    utt({ status: "translating", sourceText: "hola" });
    expect(entry()).toMatchObject({ status: "translating", pending: true, source: "hola", speaker: "self", direction: "out" });
    handlePlaybackEvent({ state: "started", utteranceId: 3, epoch: 2 });
    expect(entry()?.status).toBe("speaking");
    utt({ status: "done", translatedText: "hello" });
    expect(entry()).toMatchObject({ status: "speaking", translated: "hello" });
    handlePlaybackEvent({ state: "done", utteranceId: 3, epoch: 2 });
    expect(entry()).toMatchObject({ status: "done", pending: false });
    handlePlaybackEvent({ state: "progress", queueDepthMs: 3200 });
    expect(st().playbackBehindMs).toBe(3200);
  });

  it("a stop drops speech still in flight and records the interpreter summary", () => {
    utt({ status: "translating", sourceText: "x" });
    handleSessionEvent({ type: "session.status", sessionId: trackingForTests().sessionId, state: "stopped" });
    expect(entry()?.status).toBe("dropped");
    const summary = bridge.calls.find((c) => c.args.event === "interpreter_summary");
    expect(summary?.args.data).toMatchObject({ drops: 0, directToggles: 0, firstTtsMs: null });
  });

  it("a dropped utterance counts and marks the epoch-0 entry", async () => {
    handleSessionEvent({ type: "voice.utterance", sessionId: trackingForTests().sessionId, utteranceId: 9, status: "speaking", sourceText: "a" });
    bridge.on("drop_voice_utterance", 9);
    await dropUtterance(9);
    expect(st().transcript.find((e) => e.id === "voice-0-9")?.status).toBe("dropped");
    expect(trackingForTests().drops).toBe(1);
  });
});

describe("live controls", () => {
  it("patch the snapshot first and re-read it when the core refuses", async () => {
    sessionStore.set({ snapshot: { status: "running", laneMode: "interpret" } });
    bridge.on("set_lane_mode", () => Promise.reject("Direct needs the raw-voice lane, which is not armed"));
    bridge.on("get_session_state", { status: "running", laneMode: "interpret" });
    const p = setLaneMode("direct");
    expect(st().snapshot?.laneMode).toBe("direct");
    await p;
    expect(st().snapshot?.laneMode).toBe("interpret");
    expect(bridge.logs.at(-1)?.message).toBe(
      "ui: set_lane_mode failed: Direct needs the raw-voice lane, which is not armed",
    );
  });

  it("without a snapshot the patch changes nothing but the command is still sent", async () => {
    await setLaneMode("direct");
    expect(st().snapshot).toBeNull();
    expect(bridge.argsOf("set_lane_mode")).toEqual({ mode: "direct" });
  });
});

describe("latency and config", () => {
  it("percentiles round halves up", () => {
    const s = [100, 200, 300, 400];
    expect([percentile(s, 0.5), percentile(s, 0.95)]).toEqual([300, 400]);
  });

  it("glossary text reaches the relay as one line and terms are cleaned", () => {
    const settings = {
      ...defaultSettings("en"),
      glossaries: [{ id: "g", name: "G", text: " line one\r\nline\u200B two\u2028 ", terms: [" a ", "a", "b\u0007c", ""] }],
      selectedGlossaryId: "g",
      captionMode: "source" as const,
      captionInput: "microphone" as const,
      selfMicDeviceId: "dev",
    };
    const r = validateConfig(buildRawConfig({ kind: "captions", takeover: true, settings, nowMs: 5 }));
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect(r.config.glossary).toEqual({ text: "line one line two", terms: ["a", "b c"] });
    expect(r.config).toMatchObject({
      sessionId: "desktop-5",
      translation: "off",
      idleAutoStopMs: 3600000,
      takeover: true,
      audio: { source: "microphone", continuous: true, captureDeviceId: "dev" },
      preprocessing: { noiseCleanup: "off" },
    });
    expect(Object.keys(r.config)).toEqual([
      "sessionId", "sourceLanguage", "targetLanguage", "gameProfile", "idleAutoStopMs", "audio", "preprocessing",
      "overlay", "translation", "speakerDiarization", "glossary", "takeover",
    ]);
  });

  it("a config that fails the schema names the field path", () => {
    const raw = buildRawConfig({ kind: "captions", takeover: false, settings: defaultSettings("en"), nowMs: 1 });
    raw.glossary = { text: "", terms: ["ok", "ok2", "ok3", "x".repeat(65)] };
    raw.targetLanguage = "xx";
    const r = validateConfig(raw);
    expect(r.ok).toBe(false);
    if (r.ok) return;
    expect(r.error.startsWith("session config failed schema validation: ")).toBe(true);
    expect(r.error).toContain("targetLanguage: ");
    expect(r.error).toContain("; glossary.terms.3: must be at most 64 characters");
  });
});

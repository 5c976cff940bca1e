// The main window's half of a session: start and stop, the session event stream, telemetry and live controls.
import {
  appVersion,
  hasDesktopBridge,
  installationIds,
  invokeCommand,
  listenEvent,
  logCommandFailure,
  logToCore,
  messageOf,
  recordClientEvent,
} from "../bridge/bridge";
import { errorCodeOf, errorText } from "../state/errors";
import { DEFAULT_RELAY_HOST } from "../settings/model";
import { settingsStore } from "../settings/store";
import { buildRawConfig, validateConfig, type SessionKind } from "./config";
import {
  patchSnapshot,
  resyncSnapshot,
  sessionStore,
  syncSnapshot,
  type Banner,
  type TranscriptEntry,
} from "./store";

export const START_TIMEOUT_MS = 60_000;
export const STOP_TIMEOUT_MS = 10_000;
const TRANSCRIPT_LIMIT = 50;
const LATENCY_SAMPLE_LIMIT = 4096;

/** What the controller asks of the main view (set by the view at mount). */
export const controllerHooks: {
  openSettings: (tab: "general" | "account") => void;
  runBannerUpdate: () => void;
} = {
  openSettings: () => {},
  runBannerUpdate: () => {},
};

interface Tracking {
  sessionId: string | null;
  startMs: number;
  kind: SessionKind;
  runningMs: number;
  firstCaptionReported: boolean;
  drops: number;
  directToggles: number;
  firstSpeechMs: number | null;
  latency: number[];
  sampled: Set<string>;
  token: number;
  lastMicTestMs: number;
}

const freshTracking = (): Tracking => ({
  sessionId: null,
  startMs: 0,
  kind: "captions",
  runningMs: 0,
  firstCaptionReported: false,
  drops: 0,
  directToggles: 0,
  firstSpeechMs: null,
  latency: [],
  sampled: new Set(),
  token: 0,
  lastMicTestMs: 0,
});

let tracking = freshTracking();

export function resetControllerForTests(): void {
  tracking = freshTracking();
}

export function trackingForTests(): Readonly<Tracking> {
  return tracking;
}

const now = () => Date.now();

export function showBanner(banner: Banner | null): void {
  sessionStore.set({ banner });
}

export function clearBannerIf(keys: readonly string[]): void {
  const b = sessionStore.get().banner;
  if (b?.key && keys.includes(b.key)) sessionStore.set({ banner: null });
}

function withTimeout<T>(p: Promise<T>, ms: number, message: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(message)), ms);
    p.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

export function markMicTest(): void {
  tracking.lastMicTestMs = now();
}

// ---------------------------------------------------------------------------------------------------------------
// Start and stop.

export interface StartOptions {
  takeover?: boolean;
  headphones?: boolean;
}

export async function startSession(kind: SessionKind, options: StartOptions = {}): Promise<void> {
  const settings = settingsStore.get();
  if (!hasDesktopBridge()) {
    sessionStore.set({ status: "error", banner: { kind: "error", key: "errors.desktopRuntimeRequired" } });
    return;
  }
  if (kind === "interpreter" && settings.micMode !== "voiceOut") return;
  if (kind === "interpreter" && settings.sourceLanguage === "auto") {
    showBanner({ kind: "info", key: "home.interpreterNeedsLanguage" });
    return;
  }
  if (settings.sourceLanguage !== "auto") settingsStore.set({ lastSessionSourceLanguage: settings.sourceLanguage });

  if (settings.relayUrl.includes(DEFAULT_RELAY_HOST)) {
    let token: unknown;
    try {
      token = await invokeCommand("auth_get_token");
    } catch {
      token = undefined;
    }
    if (typeof token !== "string" || token === "") {
      showBanner({ kind: "info", key: "home.signInToStart", signIn: true });
      controllerHooks.openSettings("account");
      return;
    }
  }

  const mic = kind === "captions" && settings.captionInput === "microphone";
  if (mic) {
    let status: unknown;
    try {
      status = await invokeCommand("mic_permission_status");
    } catch {
      status = "granted";
    }
    let allowed = status === "granted";
    if (status === "undetermined") {
      try {
        allowed = (await invokeCommand("request_mic_permission")) === true;
      } catch {
        allowed = false;
      }
    }
    if (!allowed) {
      showBanner({ kind: "info", key: "home.micAccessDenied", privacy: "microphone" });
      return;
    }
  }

  await setEditing(false);
  const token = ++tracking.token;
  sessionStore.set({ status: "connecting", banner: null });

  try {
    const version = await appVersion();
    let ids: { installationId?: string; legacyInstallationId?: string } | null | undefined;
    try {
      ids = await installationIds();
    } catch {
      ids = null;
    }
    const raw = buildRawConfig({
      kind,
      takeover: options.takeover === true,
      settings,
      nowMs: now(),
      appVersion: version,
      installationId: typeof ids?.installationId === "string" ? ids.installationId : undefined,
      legacyInstallationId: typeof ids?.legacyInstallationId === "string" ? ids.legacyInstallationId : undefined,
    });
    const validated = validateConfig(raw);
    if (!validated.ok) throw new Error(validated.error);
    const config = validated.config;

    tracking = {
      ...tracking,
      sessionId: config.sessionId,
      startMs: now(),
      kind,
      runningMs: 0,
      firstCaptionReported: false,
      drops: 0,
      directToggles: 0,
      firstSpeechMs: null,
      latency: [],
      sampled: new Set(),
    };
    sessionStore.set({ status: "connecting", banner: null, transcript: [], playbackBehindMs: null });

    recordClientEvent(
      "session_start",
      {
        kind,
        source: config.audio.source,
        sourceLanguage: config.sourceLanguage,
        targetLanguage: config.targetLanguage,
        captionMode: settings.captionMode,
        micMode: settings.micMode,
        takeover: options.takeover === true,
        sinceMicCheckMs: tracking.lastMicTestMs > 0 ? now() - tracking.lastMicTestMs : null,
      },
      config.sessionId,
    );

    let gain = 0;
    let muted = false;
    if (kind === "interpreter") {
      if (options.headphones) gain = settings.voiceMonitorGain;
      else muted = settings.voiceMonitorGain > 0;
    }
    sessionStore.set({ monitorMutedNoHeadphones: muted });
    try {
      await invokeCommand("set_voice_monitor_gain", { gain });
    } catch {
      // The start goes on with whatever gain the core has.
    }

    logToCore("info", `ui: start_session (${kind}, source=${config.audio.source}, relay=${settings.relayUrl})`);
    const args: Record<string, unknown> = { config, relayUrl: settings.relayUrl, kind };
    if (config.audio.source === "wav") args.wavPath = settings.wavPath;
    if (kind === "interpreter") {
      const voiceOut: Record<string, unknown> = { voice: settings.voiceOutVoice };
      if (settings.selfMicDeviceId) voiceOut.micDeviceId = settings.selfMicDeviceId;
      args.voiceOut = voiceOut;
    }
    await withTimeout(
      invokeCommand("start_session", args),
      START_TIMEOUT_MS,
      "start_session did not respond within 60s (see the log file)",
    );
    if (token !== tracking.token) return;
    sessionStore.set({ status: "running" });
    logToCore("info", "ui: start_session ok");
  } catch (e) {
    const m = messageOf(e);
    logToCore("error", `ui: start_session failed: ${m}`);
    if (token !== tracking.token) return;
    if (m.includes("already in progress")) return;
    if (m.includes("did not respond") && sessionStore.get().status !== "connecting") return;
    const code = errorCodeOf(m);
    const banner: Banner = code ? { kind: "error", code } : { kind: "error", raw: errorText(m) };
    if (code === "auth_required") banner.signIn = true;
    if (code === "session_active_elsewhere") banner.takeover = true;
    sessionStore.set({ status: "error", banner });
    if (code === "auth_required") controllerHooks.openSettings("account");
    if (m.includes("did not respond")) invokeCommand("stop_session").catch(() => {});
  }
}

export async function stopSession(): Promise<void> {
  ++tracking.token;
  try {
    await withTimeout(
      invokeCommand("stop_session"),
      STOP_TIMEOUT_MS,
      "stop_session did not respond within 10s (see the log file)",
    );
    sessionStore.set({ status: "idle" });
  } catch (e) {
    const m = messageOf(e);
    logToCore("error", `ui: stop_session failed: ${m}`);
    sessionStore.set({ status: "error", banner: { kind: "error", raw: m } });
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Session events.

type Payload = Record<string, unknown>;

const isObj = (v: unknown): v is Payload => !!v && typeof v === "object" && !Array.isArray(v);
const str = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

export function voiceEntryId(epoch: unknown, utteranceId: number): string {
  return `voice-${num(epoch) ?? 0}-${utteranceId}`;
}

function setTranscript(update: (list: TranscriptEntry[]) => TranscriptEntry[]): void {
  sessionStore.set((s) => {
    const next = update(s.transcript);
    if (next === s.transcript) return {};
    return { transcript: next.length > TRANSCRIPT_LIMIT ? next.slice(next.length - TRANSCRIPT_LIMIT) : next };
  });
}

function upsertEntry(list: TranscriptEntry[], entry: TranscriptEntry): TranscriptEntry[] {
  const i = list.findIndex((e) => e.id === entry.id);
  if (i < 0) return [...list, entry];
  const next = list.slice();
  next[i] = entry;
  return next;
}

function dropInFlightSpeech(): void {
  setTranscript((list) => {
    let changed = false;
    const next = list.map((e) => {
      if (e.direction === "out" && (e.status === "translating" || e.status === "speaking")) {
        changed = true;
        return { ...e, status: "dropped" as const, pending: false };
      }
      return e;
    });
    return changed ? next : list;
  });
}

function laneText(lane: unknown): string {
  if (!isObj(lane)) return "";
  return (str(lane.finalText) ?? "") + (str(lane.pendingText) ?? "");
}

function applyUtterance(p: Payload): void {
  const uid = num(p.utteranceId);
  const status = str(p.status);
  if (uid === undefined || !status) return;
  const id = voiceEntryId(p.epoch, uid);
  setTranscript((list) => {
    const prior = list.find((e) => e.id === id);
    const sourceText = str(p.sourceText);
    const translatedText = str(p.translatedText);
    if (!prior && sourceText === undefined && translatedText === undefined) return list;
    let next: TranscriptEntry["status"];
    if (prior?.status === "error" || prior?.status === "dropped") next = prior.status;
    else if (status === "done" && prior?.status === "speaking") next = "speaking";
    else next = status as TranscriptEntry["status"];
    const entry: TranscriptEntry = {
      id,
      source: sourceText ?? prior?.source ?? "",
      translated: translatedText ?? prior?.translated ?? "",
      pending: next === "translating" || next === "speaking",
      at: prior?.at ?? now(),
      speaker: "self",
      direction: "out",
      utteranceId: uid,
      status: next,
      errorCode: next === "error" ? (str(p.errorCode) ?? prior?.errorCode) : prior?.errorCode,
      sourceSegmentId: str(p.segmentId) ?? prior?.sourceSegmentId,
    };
    return upsertEntry(list, entry);
  });
}

function applyCaption(type: string, payload: unknown): void {
  if (!isObj(payload)) return;
  const segmentId = str(payload.segmentId);
  if (!segmentId || payload.direction === "out") return;
  setTranscript((list) => {
    const prior = list.find((e) => e.id === segmentId);
    const entry: TranscriptEntry = {
      id: segmentId,
      source: laneText(payload.source),
      translated: laneText(payload.translation),
      pending: type === "caption.update",
      at: prior?.at ?? now(),
      speaker: str(payload.speaker),
      speakerLabel: str(payload.speakerLabel),
      direction: str(payload.direction),
    };
    return upsertEntry(list, entry);
  });
}

/** The sample at index min(n − 1, round((n − 1) × q)) of the sorted samples. */
export function percentile(sorted: readonly number[], q: number): number {
  const n = sorted.length;
  return sorted[Math.min(n - 1, Math.round((n - 1) * q))];
}

function flushLatency(): void {
  const samples = tracking.latency.slice().sort((a, b) => a - b);
  tracking.latency = [];
  tracking.sampled = new Set();
  if (samples.length === 0 || !hasDesktopBridge()) return;
  invokeCommand("record_caption_latency", {
    sessionId: tracking.sessionId,
    data: {
      p50Ms: percentile(samples, 0.5),
      p95Ms: percentile(samples, 0.95),
      maxMs: samples[samples.length - 1],
      samples: samples.length,
      captionMode: settingsStore.get().captionMode,
    },
  }).catch(() => {});
}

function recordInterpreterSummary(): void {
  if (tracking.kind !== "interpreter") return;
  recordClientEvent(
    "interpreter_summary",
    {
      durationMs: now() - tracking.startMs,
      firstTtsMs: tracking.firstSpeechMs === null ? null : tracking.firstSpeechMs - tracking.startMs,
      drops: tracking.drops,
      directToggles: tracking.directToggles,
    },
    tracking.sessionId,
  );
}

function errorBanner(code: string | undefined): Banner {
  const b: Banner = { kind: "error", code };
  if (code === "auth_required") b.signIn = true;
  if (code === "session_active_elsewhere") b.takeover = true;
  if (code === "update_required") b.update = true;
  return b;
}

function handleStatus(p: Payload): void {
  const state = str(p.state);
  switch (state) {
    case "running":
      if (tracking.runningMs === 0) tracking.runningMs = now();
      sessionStore.set({ status: "running", banner: null });
      return;
    case "reconnecting":
      sessionStore.set({ status: "reconnecting" });
      return;
    case "stopped":
      sessionStore.set({ status: "idle" });
      flushLatency();
      recordInterpreterSummary();
      dropInFlightSpeech();
      if (p.reason === "idle_auto_pause") showBanner({ kind: "info", key: "home.idleStopped" });
      return;
    case "warning": {
      const banner = sessionStore.get().banner;
      switch (p.message) {
        case "mic_lost":
          showBanner({ kind: "info", key: "home.micLost" });
          break;
        case "mic_restored":
          clearBannerIf(["home.micLost"]);
          break;
        case "mic_silent":
          if (banner?.key !== "home.micLost") showBanner({ kind: "info", key: "home.micSilent" });
          break;
        case "mic_audible":
          clearBannerIf(["home.micSilent"]);
          break;
        case "system_audio_silent":
          showBanner({ kind: "info", key: "home.systemAudioDenied", privacy: "systemAudio" });
          break;
      }
      return;
    }
    case "error":
      sessionStore.set({ status: "error" });
      flushLatency();
      recordInterpreterSummary();
      dropInFlightSpeech();
      showBanner(errorBanner(str(p.code)));
      return;
  }
}

export function handleSessionEvent(payload: unknown): void {
  if (!isObj(payload) || typeof payload.type !== "string") return;
  const type = payload.type;

  if (type === "voiceout.status") {
    const state = str(payload.state);
    if (state === "stopped" || state === "error") dropInFlightSpeech();
    if (state === "error" && payload.code === "auth_required")
      showBanner({ kind: "error", code: "auth_required", signIn: true });
    else if (state === "error" || state === "warning") showBanner({ kind: "info", key: "home.interpreterIssue" });
    return;
  }
  if (type === "session.silence") {
    showBanner({ kind: "info", key: "home.stillInMeeting", stop: true });
    return;
  }

  const sid = str(payload.sessionId);
  if (type === "session.status" && payload.state === "running" && sid !== undefined && sid !== tracking.sessionId) {
    tracking.sessionId = sid;
    tracking.latency = [];
    tracking.sampled = new Set();
  }
  if (sid !== undefined && tracking.sessionId !== null && sid !== tracking.sessionId) return;

  switch (type) {
    case "session.micQuiet": {
      const vol = num(payload.osVolumePercent);
      if (vol !== undefined && vol < 90)
        showBanner({ kind: "info", key: "home.micQuietRaiseVolume", params: { n: vol }, micQuiet: true });
      else showBanner({ kind: "info", key: "home.micQuietMoveCloser" });
      return;
    }
    case "voice.utterance":
      applyUtterance(payload);
      return;
    case "caption.update":
    case "caption.close": {
      const t = now();
      if (!tracking.firstCaptionReported) {
        tracking.firstCaptionReported = true;
        recordClientEvent(
          "first_caption",
          {
            kind: tracking.kind,
            sinceStartMs: t - tracking.startMs,
            sinceRunningMs: tracking.runningMs === 0 ? null : t - tracking.runningMs,
          },
          tracking.sessionId,
        );
      }
      const cap = payload.payload;
      if (type === "caption.close" && isObj(cap)) {
        const seg = str(cap.segmentId);
        const end = num(cap.speechEndCaptureMs);
        if (seg && end !== undefined && !tracking.sampled.has(seg) && tracking.latency.length < LATENCY_SAMPLE_LIMIT) {
          tracking.sampled.add(seg);
          tracking.latency.push(Math.max(0, t - end));
        }
      }
      applyCaption(type, cap);
      return;
    }
    case "session.status":
      handleStatus(payload);
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Playback events.

function applyPlaybackChange(state: string, utteranceId: number, epoch: unknown): void {
  const id = voiceEntryId(epoch, utteranceId);
  setTranscript((list) => {
    const i = list.findIndex((e) => e.id === id);
    if (i < 0) return list;
    const e = list[i];
    if (e.status === "error" || e.status === "dropped") return list;
    const status: TranscriptEntry["status"] =
      state === "started" ? "speaking" : state === "done" ? "done" : state === "error" ? "error" : "dropped";
    if (status === e.status) return list;
    const next = list.slice();
    next[i] = { ...e, status, pending: status === "speaking" };
    return next;
  });
}

export function handlePlaybackEvent(payload: unknown): void {
  if (!isObj(payload)) return;
  const state = str(payload.state);
  if (state === "progress") {
    const depth = num(payload.queueDepthMs);
    if (depth !== undefined) sessionStore.set({ playbackBehindMs: depth });
    return;
  }
  if (state === "started" && tracking.firstSpeechMs === null) tracking.firstSpeechMs = now();
  const uid = num(payload.utteranceId);
  if (uid === undefined || !state) return;
  applyPlaybackChange(state, uid, payload.epoch);
}

// ---------------------------------------------------------------------------------------------------------------
// Microphone fallback banners.

export function handleMicFallback(payload: unknown): void {
  const p = isObj(payload) ? payload : {};
  const name = str(p.deviceName);
  if (name && p.kind === "switched") showBanner({ kind: "info", key: "home.micSwitched", params: { name } });
  else if (name) showBanner({ kind: "info", key: "home.micFallbackTo", params: { name } });
  else showBanner({ kind: "info", key: "home.micFallback" });
}

export function handleMicRestored(): void {
  clearBannerIf(["home.micSwitched", "home.micFallbackTo", "home.micFallback"]);
}

function subscribe(event: string, handler: (p: unknown) => void, offs: Array<() => void>, alive: () => boolean): void {
  void listenEvent(event, handler).then((off) => {
    if (!off) return;
    if (!alive()) off();
    else offs.push(off);
  });
}

export function subscribeSessionEvents(): () => void {
  let alive = true;
  const offs: Array<() => void> = [];
  const endSync = syncSnapshot();
  subscribe("session-event", handleSessionEvent, offs, () => alive);
  subscribe("voice-playback", handlePlaybackEvent, offs, () => alive);
  return () => {
    alive = false;
    endSync();
    for (const off of offs) off();
  };
}

export function subscribeMicFallback(): () => void {
  let alive = true;
  const offs: Array<() => void> = [];
  subscribe("mic-capture-fallback", handleMicFallback, offs, () => alive);
  subscribe("mic-capture-restored", handleMicRestored, offs, () => alive);
  return () => {
    alive = false;
    for (const off of offs) off();
  };
}

// ---------------------------------------------------------------------------------------------------------------
// Live controls.

function liveControl(command: string, args: Record<string, unknown>): Promise<void> {
  return invokeCommand(command, args).then(
    () => {},
    (e) => resyncSnapshot(command, e),
  );
}

export function setMonitorGain(gain: number): Promise<void> {
  patchSnapshot({ monitorGain: gain });
  return liveControl("set_voice_monitor_gain", { gain });
}

export function setLaneMode(mode: "interpret" | "direct"): Promise<void> {
  patchSnapshot({ laneMode: mode, directSinceMs: mode === "direct" ? now() : null });
  if (mode === "direct") tracking.directToggles += 1;
  return liveControl("set_lane_mode", { mode });
}

export function resumeVoiceLane(): Promise<void> {
  patchSnapshot({ voiceLane: "starting" });
  return liveControl("resume_voice_lane", {});
}

export function setOverlayHidden(hidden: boolean): Promise<void> {
  patchSnapshot({ overlayHidden: hidden });
  return liveControl("set_overlay_hidden", { hidden });
}

export function setCardVisible(visible: boolean): Promise<void> {
  patchSnapshot({ cardVisible: visible });
  return liveControl("set_card_visible", { visible });
}

export function setCardCollapsed(collapsed: boolean): Promise<void> {
  patchSnapshot({ cardCollapsed: collapsed });
  return liveControl("set_card_collapsed", { collapsed });
}

export async function dropUtterance(utteranceId?: number): Promise<void> {
  let result: unknown;
  try {
    result = await invokeCommand("drop_voice_utterance", { utteranceId: utteranceId ?? null });
  } catch (e) {
    logCommandFailure("drop_voice_utterance", e);
    return;
  }
  if (typeof result === "number") {
    tracking.drops += 1;
    applyPlaybackChange("interrupted", result, undefined);
  }
}

export async function setEditing(on: boolean): Promise<void> {
  if (sessionStore.get().editing === on) return;
  sessionStore.set({ editing: on });
  try {
    await invokeCommand("set_overlay_editing", { on });
  } catch (e) {
    logCommandFailure("set_overlay_editing", e);
  }
}

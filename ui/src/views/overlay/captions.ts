// The overlay's caption list: pure reducers over caption and playback events, expiry, and the token split that
// lets text grow word by word. Every reducer returns the same state object when nothing changed.

export interface Lane {
  finalText: string;
  pendingText: string;
}

export type TtsStatus = "translating" | "speaking" | "done" | "error";

export interface OverlayCaption {
  segmentId: string;
  source: Lane;
  translation: Lane;
  fullSource?: Lane;
  targetLanguage: string;
  startMs: number;
  endMs: number;
  status: "open" | "closed";
  expiresAt: number;
  settledAt?: number;
  retained?: boolean;
  speaker?: string;
  speakerLabel?: string;
  direction?: string;
  sameLanguage?: boolean;
  sourceSegmentId?: string;
  ttsStatus?: TtsStatus;
  errorCode?: string;
  playing?: boolean;
}

export interface VoicedRanges {
  voicedTo: Map<string, number>;
  byRange: boolean;
}

export interface OverlayState {
  captions: OverlayCaption[];
  phrases: VoicedRanges;
}

export const MAX_CAPTIONS = 6;
export const SETTLE_GRACE_MS = 1500;
export const OWN_SPEECH_MS = 15_000;
export const OWN_STILL_SPEAKING_MS = 30_000;
export const KEEP_FAINT = 2;
const MAX_VOICED_SEGMENTS = 200;

export const emptyOverlayState = (): OverlayState => ({ captions: [], phrases: { voicedTo: new Map(), byRange: false } });

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => !!v && typeof v === "object" && !Array.isArray(v);
const str = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

export const voiceId = (epoch: unknown, utteranceId: unknown) => `voice-${num(epoch) ?? 0}-${utteranceId}`;

const stripWs = (s: string) => s.replace(/\s+/g, "");
export function overlap(a: string, b: string): boolean {
  const x = stripWs(a);
  const y = stripWs(b);
  return x !== "" && y !== "" && (x.includes(y) || y.includes(x));
}

const laneText = (l: Lane | undefined) => (l ? l.finalText + l.pendingText : "");
const isBlank = (l: Lane | undefined) => laneText(l).trim() === "";

function toLane(v: unknown): Lane {
  if (!isObj(v)) return { finalText: "", pendingText: "" };
  return { finalText: str(v.finalText) ?? "", pendingText: str(v.pendingText) ?? "" };
}

/** The part of an own-speech source not yet voiced, or nothing when no letter or digit remains. */
export function remainder(lane: Lane, offset: number): Lane | undefined {
  const fChars = Array.from(lane.finalText);
  const f = fChars.slice(offset).join("").replace(/^\s+/, "");
  let p = Array.from(lane.pendingText).slice(Math.max(0, offset - fChars.length)).join("");
  if (f === "") p = p.replace(/^\s+/, "");
  return /[\p{L}\p{N}]/u.test(f + p) ? { finalText: f, pendingText: p } : undefined;
}

const isOwnStream = (c: OverlayCaption) => c.direction === "out" && c.ttsStatus === undefined;

export function trimCaptions(list: OverlayCaption[], now: number): OverlayCaption[] {
  const alive = list.filter((c) => c.expiresAt > now);
  if (alive.length <= MAX_CAPTIONS) return alive.length === list.length ? list : alive;
  const older = alive.slice(0, alive.length - MAX_CAPTIONS);
  const keep = [...older]
    .reverse()
    .find((c) => c.status === "open" || (c.settledAt !== undefined && now - c.settledAt < SETTLE_GRACE_MS));
  const last = alive.slice(alive.length - MAX_CAPTIONS);
  return keep ? [keep, ...last] : last;
}

export function upsertCaption(list: OverlayCaption[], c: OverlayCaption, now: number): OverlayCaption[] {
  const i = list.findIndex((x) => x.segmentId === c.segmentId);
  const next = i < 0 ? [...list, c] : list.map((x, j) => (j === i ? c : x));
  return trimCaptions(next, now);
}

function ownUtteranceCaption(ev: Obj, list: OverlayCaption[], now: number, dwell: number): OverlayCaption | undefined {
  const id = voiceId(ev.epoch, ev.utteranceId);
  const prior = list.find((c) => c.segmentId === id);
  const status = str(ev.status);
  if (!prior && (status === "speaking" || status === "done")) return undefined;
  const stillSpeaking = status === "done" && prior?.ttsStatus === "speaking";
  const tts = (prior?.ttsStatus === "error" ? "error" : stillSpeaking ? "speaking" : status) as TtsStatus;
  const closed = tts === "done" || tts === "error";
  const c: OverlayCaption = {
    segmentId: id,
    source: { finalText: str(ev.sourceText) ?? prior?.source.finalText ?? "", pendingText: "" },
    translation: { finalText: str(ev.translatedText) ?? prior?.translation.finalText ?? "", pendingText: "" },
    targetLanguage: str(ev.targetLanguage) ?? prior?.targetLanguage ?? "",
    startMs: 0,
    endMs: 0,
    speaker: "self",
    direction: "out",
    ttsStatus: tts,
    playing: prior?.playing === true && tts !== "error",
    status: closed ? "closed" : "open",
    expiresAt: now + (closed ? dwell : stillSpeaking ? OWN_STILL_SPEAKING_MS : OWN_SPEECH_MS),
    sourceSegmentId: str(ev.segmentId) ?? prior?.sourceSegmentId,
  };
  if (closed) c.settledAt = now;
  if (tts === "error") c.errorCode = prior?.ttsStatus === "error" ? prior.errorCode : str(ev.errorCode);
  return c;
}

function captionFromPayload(p: Obj, close: boolean, now: number, dwell: number): OverlayCaption | undefined {
  const segmentId = str(p.segmentId);
  if (!segmentId) return undefined;
  const translation = toLane(p.translation);
  const c: OverlayCaption = {
    segmentId,
    source: toLane(p.source),
    translation,
    targetLanguage: str(p.targetLanguage) ?? "",
    startMs: num(p.startMs) ?? 0,
    endMs: num(p.endMs) ?? 0,
    status: close ? "closed" : "open",
    expiresAt: now + dwell,
  };
  for (const k of ["speaker", "speakerLabel", "direction", "sourceSegmentId"] as const) {
    const v = str(p[k]);
    if (v !== undefined) c[k] = v;
  }
  if (typeof p.sameLanguage === "boolean") c.sameLanguage = p.sameLanguage;
  if (close && !isBlank(translation)) c.settledAt = now;
  return c;
}

export function applyCaptionEvent(state: OverlayState, ev: unknown, now: number, dwell: number): OverlayState {
  if (!isObj(ev)) return state;
  const type = ev.type;
  let phrases = state.phrases;

  if (type === "voice.utterance") {
    const seg = str(ev.segmentId);
    if (!seg) {
      if (phrases.byRange) phrases = { voicedTo: phrases.voicedTo, byRange: false };
    } else {
      const voicedTo = new Map(phrases.voicedTo);
      const prev = voicedTo.get(seg) ?? 0;
      voicedTo.delete(seg);
      voicedTo.set(seg, Math.max(prev, num(ev.sourceEnd) ?? 0));
      while (voicedTo.size > MAX_VOICED_SEGMENTS) voicedTo.delete(voicedTo.keys().next().value as string);
      phrases = { voicedTo, byRange: true };
    }
  }

  let captions = state.captions;
  if (type === "caption.clear") {
    captions = captions.length ? [] : captions;
  } else if (type === "voice.utterance") {
    const built = ownUtteranceCaption(ev, captions, now, dwell);
    const seg = str(ev.segmentId);
    if (seg) {
      if (built) {
        const at = captions.findIndex((c) => c.segmentId === built.segmentId);
        if (at >= 0) captions = captions.map((c, i) => (i === at ? built : c));
        else {
          const streamAt = captions.findIndex((c) => isOwnStream(c) && c.segmentId === seg);
          captions = streamAt >= 0 ? [...captions.slice(0, streamAt), built, ...captions.slice(streamAt)] : [...captions, built];
        }
      }
      const streamAt = captions.findIndex((c) => isOwnStream(c) && c.segmentId === seg);
      if (streamAt >= 0) {
        const stream = captions[streamAt];
        const full = stream.fullSource ?? stream.source;
        const rest = remainder(full, phrases.voicedTo.get(seg) ?? 0);
        captions = rest
          ? captions.map((c, i) => (i === streamAt ? { ...c, source: rest, fullSource: full } : c))
          : captions.filter((_, i) => i !== streamAt);
      }
      if (built) captions = trimCaptions(captions, now);
    } else if (built) {
      const src = built.source.finalText;
      const onScreen = captions.some((c) => c.segmentId === built.segmentId);
      if (onScreen) {
        captions = captions.filter((c) => !(isOwnStream(c) && c.status === "closed" && overlap(laneText(c.source), src)));
      } else {
        const i = captions.findIndex((c) => isOwnStream(c) && c.status === "closed" && overlap(laneText(c.source), src));
        if (i >= 0) captions = captions.map((c, j) => (j === i ? built : c));
      }
      captions = upsertCaption(captions, built, now);
    }
  } else if (type === "caption.update" || type === "caption.close") {
    const close = type === "caption.close";
    const p = ev.payload;
    if (isObj(p)) {
      const base = captionFromPayload(p, close, now, dwell);
      if (base) {
        if (base.direction === "out" && phrases.byRange) {
          const full = base.source;
          const rest = remainder(full, phrases.voicedTo.get(base.segmentId) ?? 0);
          if (!rest) {
            const next = captions.filter((c) => c.segmentId !== base.segmentId);
            if (next.length !== captions.length) captions = next;
          } else {
            captions = upsertCaption(captions, { ...base, source: rest, fullSource: full }, now);
          }
        } else if (
          close &&
          base.direction === "out" &&
          captions.some((c) => c.ttsStatus === "translating" && overlap(laneText(c.source), laneText(base.source)))
        ) {
          const next = captions.filter((c) => c.segmentId !== base.segmentId);
          if (next.length !== captions.length) captions = next;
        } else {
          captions = upsertCaption(captions, base, now);
        }
      }
    }
  } else {
    return state;
  }

  if (captions === state.captions && phrases === state.phrases) return state;
  return { captions, phrases };
}

export function applyPlaybackEvent(state: OverlayState, ev: unknown, now: number, dwell: number): OverlayState {
  if (!isObj(ev)) return state;
  const st = str(ev.state);
  const hasId = ev.utteranceId !== undefined && ev.utteranceId !== null;
  if (st === "interrupted") {
    const id = hasId ? voiceId(ev.epoch, ev.utteranceId) : undefined;
    const prefix = `voice-${num(ev.epoch) ?? 0}-`;
    const next = state.captions.filter((c) => {
      if (id !== undefined && c.segmentId === id) return false;
      if (ev.reason !== "dropped" && c.ttsStatus === "speaking" && c.segmentId.startsWith(prefix)) return false;
      return true;
    });
    return next.length === state.captions.length ? state : { ...state, captions: next };
  }
  if (!hasId) return state;
  const id = voiceId(ev.epoch, ev.utteranceId);
  const i = state.captions.findIndex((c) => c.segmentId === id);
  if (i < 0) return state;
  const c = state.captions[i];
  if (c.ttsStatus === "error") return state;
  let updated: OverlayCaption;
  if (st === "started") {
    updated = { ...c, ttsStatus: "speaking", playing: true, status: "open", expiresAt: now + OWN_SPEECH_MS, retained: false };
    delete updated.settledAt;
  } else if (st === "done" || st === "error") {
    updated = { ...c, ttsStatus: st, playing: false, status: "closed" };
    if (!c.retained) {
      updated.expiresAt = now + dwell;
      updated.settledAt = now;
    }
  } else {
    return state;
  }
  return { ...state, captions: state.captions.map((x, j) => (j === i ? updated : x)) };
}

export function expireCaptions(state: OverlayState, now: number, dwell: number, sessionActive: boolean): OverlayState {
  const keep = sessionActive ? KEEP_FAINT : 0;
  const list = state.captions;
  if (!list.some((c) => c.expiresAt <= now)) return state;
  const alive = list.filter((c) => c.expiresAt > now);
  if (alive.length > 0 || keep === 0) return { ...state, captions: alive };
  const window = Math.max(30_000, 3 * dwell);
  const faint = list
    .slice(-keep)
    .filter((c) => now - c.expiresAt < window)
    .map((c) => (c.retained && !c.playing ? c : { ...c, retained: true, playing: false }));
  if (faint.length === list.length && faint.every((c, i) => c === list[i])) return state;
  return { ...state, captions: faint };
}

// ---------------------------------------------------------------------------------------------------------------
// Tokens.

const isThaiMark = (ch: string) => {
  const c = ch.codePointAt(0)!;
  return c === 0x0e31 || (c >= 0x0e33 && c <= 0x0e3a) || (c >= 0x0e47 && c <= 0x0e4e);
};
const isSingle = (ch: string) => {
  const c = ch.codePointAt(0)!;
  return (
    /\s/.test(ch) ||
    (c >= 0x3000 && c <= 0x30ff) ||
    (c >= 0x3400 && c <= 0x9fff) ||
    (c >= 0xac00 && c <= 0xd7af) ||
    (c >= 0xf900 && c <= 0xfaff) ||
    (c >= 0xff00 && c <= 0xffef) ||
    (c >= 0x0e00 && c <= 0x0e7f)
  );
};

function split(text: string): string[] {
  const tokens: string[] = [];
  let word = "";
  for (const ch of Array.from(text)) {
    if (isThaiMark(ch)) {
      if (word) word += ch;
      else if (tokens.length) tokens[tokens.length - 1] += ch;
      else word = ch;
      continue;
    }
    if (isSingle(ch)) {
      if (word) tokens.push(word);
      word = "";
      tokens.push(ch);
      continue;
    }
    word += ch;
  }
  if (word) tokens.push(word);
  return tokens;
}

export interface Token {
  key: number;
  text: string;
  pending: boolean;
}

/** The lane as tokens, final first; keys count from the end of the full lane so a cut start keeps later keys. */
export function tokenize(lane: Lane, full?: Lane): Token[] {
  let f = lane.finalText;
  let p = lane.pendingText;
  if (f !== "") {
    let moved = "";
    const chars = Array.from(p);
    while (chars.length && isThaiMark(chars[0])) moved += chars.shift();
    if (moved) {
      f += moved;
      p = chars.join("");
    }
  }
  const ft = split(f).map((text) => ({ text, pending: false }));
  const pt = split(p).map((text) => ({ text, pending: true }));
  const all = [...ft, ...pt];
  const fullCount = full ? split(full.finalText).length + split(full.pendingText).length : all.length;
  const base = Math.max(fullCount, all.length);
  return all.map((t, i) => ({ ...t, key: base - all.length + i }));
}

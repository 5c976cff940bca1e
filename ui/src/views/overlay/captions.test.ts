import { describe, expect, it } from "vitest";
import {
  applyCaptionEvent,
  applyPlaybackEvent,
  emptyOverlayState,
  expireCaptions,
  remainder,
  tokenize,
  type OverlayState,
} from "./captions";
import { placeholderCaptions, placeholderLanguages } from "./placeholders";
import { captionFontLangs } from "./fonts";
import { TARGET_LANGUAGES } from "../../settings/model";

const DWELL = 6000;
const lane = (f: string, p = "") => ({ finalText: f, pendingText: p });
const cap = (type: string, segmentId: string, extra: Record<string, unknown> = {}) => ({
  type,
  sessionId: "s",
  payload: { segmentId, source: lane("src " + segmentId), translation: lane("tr"), targetLanguage: "zh-CN", ...extra },
});
const ids = (s: OverlayState) => s.captions.map((c) => c.segmentId);

function run(events: Array<[number, unknown]>, start = emptyOverlayState()) {
  return events.reduce((s, [now, ev]) => applyCaptionEvent(s, ev, now, DWELL), start);
}

describe("caption events", () => {
  it("an update then a close replace one caption in place; settled only with a translation", () => {
    let s = run([[0, cap("caption.update", "a")], [10, cap("caption.close", "a")]]);
    expect(s.captions).toHaveLength(1);
    expect(s.captions[0]).toMatchObject({ status: "closed", settledAt: 10, expiresAt: 10 + DWELL });
    s = run([[20, cap("caption.close", "b", { translation: lane("  ") })]], s);
    expect(s.captions[1].settledAt).toBeUndefined();
  });

  it.each([
    ["an old caption settled just now survives a burst", 1000, ["c0", "c1", "c2", "c3", "c4", "c5", "c6"]],
    ["a long-settled one is cut", 2000, ["c1", "c2", "c3", "c4", "c5", "c6"]],
  ])("seven closes: %s", (_n, burstAt, expected) => {
    let s = run([[0, cap("caption.close", "c0")]]);
    for (let i = 1; i <= 6; i++) s = applyCaptionEvent(s, cap("caption.close", `c${i}`), burstAt - 100 + i, DWELL);
    expect(ids(s)).toEqual(expected);
  });

  it("unknown types leave the same state object; clear empties", () => {
    const s = run([[0, cap("caption.close", "a")]]);
    expect(applyCaptionEvent(s, { type: "nope" }, 1, DWELL)).toBe(s);
    expect(applyCaptionEvent(s, { type: "caption.clear" }, 1, DWELL).captions).toEqual([]);
  });

  it("own utterances voice a segment: the stream caption keeps only the unvoiced rest", () => {
    let s = run([[0, { type: "caption.update", payload: { segmentId: "g", direction: "out", source: lane("Hello there. How are"), translation: lane("") } }]]);
    s = run([[1, { type: "voice.utterance", epoch: 1, utteranceId: 4, status: "translating", sourceText: "Hello there.", segmentId: "g", sourceEnd: 12 }]], s);
    expect(ids(s)).toEqual(["voice-1-4", "g"]);
    expect(s.captions[1].source).toEqual(lane("How are"));
    expect(s.captions[1].fullSource).toEqual(lane("Hello there. How are"));
    s = run([[2, { type: "caption.close", payload: { segmentId: "g", direction: "out", source: lane("Hello there."), translation: lane("") } }]], s);
    expect(ids(s)).toEqual(["voice-1-4"]);
  });

  it("a late status of an utterance never shown adds nothing; done while speaking stays speaking for 30 s", () => {
    let s = run([[0, { type: "voice.utterance", utteranceId: 1, status: "done", sourceText: "x" }]]);
    expect(s.captions).toEqual([]);
    s = run([[0, { type: "voice.utterance", utteranceId: 1, status: "translating", sourceText: "x" }]], s);
    s = applyPlaybackEvent(s, { state: "started", utteranceId: 1 }, 5, DWELL);
    expect(s.captions[0]).toMatchObject({ ttsStatus: "speaking", playing: true });
    s = run([[10, { type: "voice.utterance", utteranceId: 1, status: "done", translatedText: "y" }]], s);
    expect(s.captions[0]).toMatchObject({ ttsStatus: "speaking", expiresAt: 30_010, status: "open" });
    s = applyPlaybackEvent(s, { state: "done", utteranceId: 1 }, 20, DWELL);
    expect(s.captions[0]).toMatchObject({ ttsStatus: "done", playing: false, status: "closed", expiresAt: 20 + DWELL });
  });

  it.each([
    ["dropped", ["voice-0-2"]],
    ["user", []],
  ])("interrupted with reason %s", (reason, left) => {
    let s = emptyOverlayState();
    for (const id of [1, 2]) {
      s = run([[0, { type: "voice.utterance", utteranceId: id, status: "translating", sourceText: `u${id}` }]], s);
      s = applyPlaybackEvent(s, { state: "started", utteranceId: id }, 1, DWELL);
    }
    s = applyPlaybackEvent(s, { state: "interrupted", utteranceId: 1, reason }, 2, DWELL);
    expect(ids(s)).toEqual(left);
  });
});

describe("expiry", () => {
  it("all expired during a session: the last two stay faint until max(30 s, 3 × dwell); none without a session", () => {
    const s = run([0, 1, 2].map((i) => [i, cap("caption.close", `c${i}`)] as [number, unknown]));
    const t = DWELL + 10;
    expect(expireCaptions(s, 1, DWELL, true)).toBe(s);
    const faint = expireCaptions(s, t, DWELL, true);
    expect(ids(faint)).toEqual(["c1", "c2"]);
    expect(faint.captions.every((c) => c.retained)).toBe(true);
    expect(expireCaptions(faint, t + 1, DWELL, true)).toBe(faint);
    expect(ids(expireCaptions(faint, DWELL + 30_002, DWELL, true))).toEqual([]);
    expect(ids(expireCaptions(s, t, DWELL, false))).toEqual([]);
  });

  it("dwell 0 never expires", () => {
    const s = [0, 1].reduce((st, i) => applyCaptionEvent(st, cap("caption.close", `c${i}`), i, Infinity), emptyOverlayState());
    expect(expireCaptions(s, 1e12, Infinity, true)).toBe(s);
  });
});

describe("tokens and remainders", () => {
  it.each([
    [lane("你好 world"), ["你", "好", " ", "world"]],
    [lane("ก", "\u0E31\u0E48น"), ["ก\u0E31\u0E48", "น"]],
    [lane("a b", "c"), ["a", " ", "b", "c"]],
  ])("tokenize %j", (l, texts) => {
    expect(tokenize(l).map((t) => t.text)).toEqual(texts);
  });

  it("keys count from the end of the full lane", () => {
    const full = lane("one two three");
    const cut = lane("three");
    expect(tokenize(cut, full).map((t) => t.key)).toEqual(tokenize(full).slice(-1).map((t) => t.key));
  });

  it.each([
    [lane("Hello there.", " How"), 6, lane("there.", " How")],
    [lane("Hello", " there"), 7, lane("", "here")],
    [lane("Hi!", " ..."), 2, undefined],
  ])("remainder(%j, %i)", (l, off, out) => {
    expect(remainder(l, off)).toEqual(out);
  });
});

describe("placeholders and fonts", () => {
  it("every target language has its two lines", () => {
    expect(placeholderLanguages().sort()).toEqual([...TARGET_LANGUAGES].sort());
  });

  it.each([
    ["auto", "en", "最新字幕始终贴在底部。", "Newest captions stay at the bottom."],
    ["auto", "zh-CN", "Newest captions stay at the bottom.", "最新字幕始终贴在底部。"],
    ["en", "en", "Newest captions stay at the bottom.", ""],
  ])("source %s target %s", (src, tgt, source, translation) => {
    expect(placeholderCaptions(src, tgt)[0]).toMatchObject({ id: "placeholder-0", source, translation, targetLanguage: tgt });
  });

  it.each([
    ["zh", "ja", ["zh-CN", "ja"]],
    ["zh", "zh-CN", ["zh-CN"]],
    ["en", "de", []],
  ])("caption fonts for %s → %s", (s, t, langs) => {
    expect(captionFontLangs(s, t)).toEqual(langs);
  });
});

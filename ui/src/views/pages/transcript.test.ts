import { describe, expect, it } from "vitest";
import { copyDuration, joinPieces, rowToEntry, transcriptCopyText } from "./transcript";

const labels = { interpreter: "Interpreter", me: "Me", speaker: (n: string) => `Speaker ${n}` };

describe("transcript copy", () => {
  it("merges own-speech continuations, without spaces in Chinese", () => {
    const rows = [
      { segmentId: "v1", direction: "out", sourceSegmentId: "g", sourceText: "Hello there", translatedText: "你好" },
      { segmentId: "v2", direction: "out", sourceSegmentId: "g", sourceText: "my friend", translatedText: "朋友" },
      { segmentId: "c", speakerLabel: "2", sourceText: "src", translatedText: "tr" },
      { segmentId: "m", speaker: "self", sourceText: "", translatedText: "mine" },
      { segmentId: "e", sourceText: "", translatedText: "" },
    ].map(rowToEntry);
    expect(transcriptCopyText("Tolvex", rows, labels)).toBe(
      "Tolvex\n\n[Interpreter]\n你好朋友\nHello there my friend\n\nSpeaker 2: tr\nsrc\n\n[Me]\nmine",
    );
  });

  it.each([
    [["a", "", "b"], "a b"],
    [["中", "b"], "中b"],
    [["a", "。"], "a。"],
  ])("joinPieces(%j)", (pieces, out) => {
    expect(joinPieces(pieces)).toBe(out);
  });

  it("rows without id or time get their position and no time; own status keeps only error and dropped", () => {
    expect(rowToEntry({ sourceText: "x" }, 3)).toMatchObject({ id: "row-3", at: 0 });
    expect(rowToEntry({ direction: "out", status: "speaking" }, 0).status).toBe("done");
    expect(rowToEntry({ direction: "out", status: "dropped" }, 0).status).toBe("dropped");
  });

  it.each([
    [59_600, { m: 1, s: 0 }],
    [59_400, { m: 0, s: 59 }],
    [-10, { m: 0, s: 0 }],
  ])("%i ms lasts %j", (ms, d) => {
    expect(copyDuration(0, ms)).toEqual(d);
  });
});

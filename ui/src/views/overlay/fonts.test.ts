import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setBridge } from "../../bridge/bridge";
import { FakeBridge } from "../../test/fakeBridge";
import { ensureCaptionFonts } from "./fonts";

let bridge: FakeBridge;
const added: Array<{ family: string; weight: string }> = [];

beforeEach(() => {
  bridge = new FakeBridge();
  setBridge(bridge);
  added.length = 0;
  class FakeFace {
    constructor(public family: string, _bytes: unknown, public desc: { weight: string }) {}
    load() {
      return Promise.resolve(this);
    }
  }
  vi.stubGlobal("FontFace", FakeFace);
  vi.stubGlobal("document", { fonts: { add: (f: FakeFace) => added.push({ family: f.family, weight: f.desc.weight }) } });
});
afterEach(() => {
  setBridge(null);
  vi.unstubAllGlobals();
});

describe("caption fonts", () => {
  it("retries once with force and logs both failures", async () => {
    bridge.on("ensure_caption_font", (a: Record<string, unknown>) => (a.force ? Promise.reject("disk full") : null));
    bridge.on("read_caption_font", new Uint8Array(0));
    await ensureCaptionFonts(["ko"]);
    expect(bridge.calls.filter((c) => c.cmd === "ensure_caption_font").map((c) => c.args)).toEqual([
      { lang: "ko", force: false },
      { lang: "ko", force: true },
    ]);
    expect(bridge.logs).toEqual([{ level: "error", message: "caption font ko failed: disk full (first attempt: empty font payload)" }]);
    expect(added).toEqual([]);
  });

  it("loads each language once, joining a load already running", async () => {
    bridge.on("read_caption_font", new Uint8Array([1, 2, 3]));
    await Promise.all([ensureCaptionFonts(["ja", "zh-CN"]), ensureCaptionFonts(["ja"])]);
    await ensureCaptionFonts(["ja"]);
    expect(added).toEqual([
      { family: "Source Han Sans JP", weight: "250 900" },
      { family: "Source Han Sans CN", weight: "250 900" },
    ]);
    await ensureCaptionFonts(["zh-TW"], false);
    expect(bridge.calls.filter((c) => c.cmd === "read_caption_font")).toHaveLength(2);
  });
});

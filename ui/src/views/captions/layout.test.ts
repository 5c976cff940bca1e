import { describe, expect, it } from "vitest";
import type { DisplayInfo } from "../../bridge/bridge";
import { boxHeight, boxWidth, captionHeight, captionsThatFit, linesPerCaption, pickDisplay, presetLayout } from "./layout";

const disp = (name: string, primary: boolean, w = 1920, h = 1080): DisplayInfo => ({
  name, width: w, height: h, scaleFactor: 1, workArea: { top: 0, height: h }, primary,
});

describe("caption box model", () => {
  it("50 × 34 percent of 1920 × 1080 at scale 1 fits two bilingual captions", () => {
    expect([boxWidth(50, 1920), boxHeight(34, 1080)]).toEqual([960, 367.2]);
    const lines = linesPerCaption(960, 1);
    expect(lines).toEqual({ main: 2, secondary: 2 });
    expect(Math.round(captionHeight(1, "both", lines))).toBe(154);
    expect(captionsThatFit({ widthPct: 50, heightPct: 34, fontScale: 1, captionMode: "both" }, { width: 1920, height: 1080 })).toBe(2);
  });

  it("stage on a 1117-point display uses font scale 2", () => {
    expect(presetLayout("stage", { width: 1728, height: 1117 }).fontScale).toBe(2);
  });

  it.each([
    ["the named one", [disp("A", true), disp("B", false)], "B", "B"],
    ["a missing name picks the only other display", [disp("A", true), disp("B", false)], "Gone", "B"],
    ["no name picks the primary", [disp("B", false), disp("A", true)], "", "A"],
    ["else the first", [disp("B", false), disp("C", false)], "Gone", "B"],
  ])("picks %s", (_n, list, name, picked) => {
    expect(pickDisplay(list, name)?.name).toBe(picked);
  });
});

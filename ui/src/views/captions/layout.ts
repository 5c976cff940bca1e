// The caption box model shared by the captions panel and the overlay: how many captions fit a box, presets, and
// which display the overlay stands on. All sizes are points (CSS pixels at scale 1).
import type { DisplayInfo } from "../../bridge/bridge";
import { FONT_SCALE_STEPS, snapToStep } from "../../settings/model";

const BASE = 32;
const LINE_HEIGHT = 1.18;
const SOURCE_SCALE = 0.88;
const ITEM_PAD = 4;
const GAP = 6;
const TRANSLATION_MARGIN = 4;
const BOTTOM_INSET = 16;
const WINDOW_MARGIN = 40;
const SIDE_PAD = 14;
const MIN_W = 200;
const MIN_H = 120;
const CHARS_PER_CAPTION = 40;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const line = (s: number) => BASE * LINE_HEIGHT * s;

export type CaptionMode = "both" | "translation" | "source";

export interface Lines {
  main: number;
  secondary: number;
}

export function boxWidth(widthPct: number, W: number): number {
  return Math.min(W, Math.max(MIN_W, (W * clamp(widthPct, 10, 100)) / 100));
}

export function boxHeight(heightPct: number, H: number): number {
  return Math.min(H, Math.max(MIN_H, (H * clamp(heightPct, 5, 80)) / 100));
}

export function linesPerCaption(width: number, s: number): Lines {
  const usable = Math.max(1, width - WINDOW_MARGIN - 2 * SIDE_PAD * s);
  return {
    main: Math.ceil((CHARS_PER_CAPTION * BASE * s) / usable),
    secondary: Math.ceil((CHARS_PER_CAPTION * BASE * SOURCE_SCALE * s) / usable),
  };
}

export function captionHeight(s: number, mode: CaptionMode, lines: Lines): number {
  const L = line(s);
  let h: number;
  if (mode === "both") h = SOURCE_SCALE * L * lines.secondary + TRANSLATION_MARGIN + L * lines.main;
  else if (mode === "translation") h = TRANSLATION_MARGIN + L * lines.main;
  else h = L * lines.main;
  return h + 2 * ITEM_PAD * s;
}

const topFade = (s: number) => 0.5 * line(s);

export function stackHeight(n: number, s: number, mode: CaptionMode, lines: Lines): number {
  return BOTTOM_INSET + topFade(s) + n * captionHeight(s, mode, lines) + (n - 1) * GAP * s;
}

export function captionRows(height: number, s: number, mode: CaptionMode, lines: Lines): number {
  const per = captionHeight(s, mode, lines) + GAP * s;
  return Math.max(0, Math.floor((height - BOTTOM_INSET - topFade(s) + GAP * s) / per + 1e-9));
}

export interface DisplayPoints {
  width: number;
  height: number;
  workTop?: number;
  workBottom?: number;
}

export function displayPoints(d: DisplayInfo | undefined): DisplayPoints {
  if (!d) return { width: 1920, height: 1080 };
  const scale = d.scaleFactor || 1;
  const p: DisplayPoints = { width: d.width / scale, height: d.height / scale };
  if (d.workArea.height > 0) {
    p.workTop = d.workArea.top / scale;
    p.workBottom = (d.workArea.top + d.workArea.height) / scale;
  }
  return p;
}

export function pickDisplay(displays: readonly DisplayInfo[], name: string): DisplayInfo | undefined {
  if (name) {
    const named = displays.find((d) => d.name === name);
    if (named) return named;
    const others = displays.filter((d) => !d.primary);
    if (others.length === 1) return others[0];
  }
  return displays.find((d) => d.primary) ?? displays[0];
}

export function fitBox(n: number, s: number, widthPct: number, bottomPct: number, D: DisplayPoints): { yPct: number; heightPct: number } {
  const top = D.workTop ?? 0;
  const bottom = D.workBottom ?? D.height;
  const f = bottom - ((100 - bottomPct) / 100) * D.height;
  const need = (100 * stackHeight(n, s, "both", linesPerCaption(boxWidth(widthPct, D.width), s))) / D.height;
  const room = (100 * (f - top)) / D.height;
  return {
    yPct: Math.floor((100000 * f) / D.height + 1e-6) / 1000,
    heightPct: Math.min(80, Math.max(5, Math.min(Math.ceil(need), Math.floor(room)))),
  };
}

export type Preset = "meeting" | "lowerThird" | "stage";

export interface PresetLayout {
  xPct: number;
  yPct: number;
  widthPct: number;
  heightPct: number;
  fontScale: number;
  plateOpacity: number;
  captionAlign: "left";
  captionDwellSecs: number;
}

export function presetLayout(preset: Preset, D: DisplayPoints): PresetLayout {
  if (preset === "meeting")
    return { xPct: 50, yPct: 78, widthPct: 50, heightPct: 34, fontScale: 1, plateOpacity: 0.6, captionAlign: "left", captionDwellSecs: 6 };
  if (preset === "lowerThird")
    return { xPct: 50, widthPct: 90, fontScale: 1.5, plateOpacity: 0.8, captionAlign: "left", captionDwellSecs: 6, ...fitBox(1, 1.5, 90, 96, D) };
  const s = snapToStep((0.06 * D.height) / BASE, FONT_SCALE_STEPS);
  return { xPct: 50, widthPct: 96, fontScale: s, plateOpacity: 0.8, captionAlign: "left", captionDwellSecs: 10, ...fitBox(1, s, 96, 97, D) };
}

/** How many captions fit the saved box on the picked display. */
export function captionsThatFit(
  settings: { widthPct: number; heightPct: number; fontScale: number; captionMode: CaptionMode },
  D: DisplayPoints,
): number {
  const lines = linesPerCaption(boxWidth(settings.widthPct, D.width), settings.fontScale);
  return captionRows(boxHeight(settings.heightPct, D.height), settings.fontScale, settings.captionMode, lines);
}

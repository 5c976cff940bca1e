import { describe, expect, it } from "vitest";
import { languageFromPreferences } from "../i18n/i18n";
import {
  changedKeys,
  defaultSettings,
  savedForm,
  settingsFromStored,
  snapToStep,
  stepFontScale,
  FONT_SCALE_STEPS,
  PLATE_OPACITY_STEPS,
  SAVED_KEYS,
} from "./model";

describe("settings load", () => {
  it.each<[string, unknown, Record<string, unknown>]>([
    ["absent value", undefined, { lastSeenVersion: "1.2.3" }],
    ["empty object", {}, { lastSeenVersion: "1.2.3" }],
    ["not an object", [1], { lastSeenVersion: "1.2.3" }],
    ["font 1.1 snaps to 1", { schemaVersion: 2, fontScale: 1.1 }, { fontScale: 1 }],
    ["font 1.125 tie goes down", { schemaVersion: 2, fontScale: 1.125 }, { fontScale: 1 }],
    ["font 7 out of range", { schemaVersion: 2, fontScale: 7 }, {}],
    ["opacity 0.5 tie goes down", { schemaVersion: 2, plateOpacity: 0.5 }, { plateOpacity: 0.4 }],
    ["colour must be #rrggbb", { schemaVersion: 2, fontColor: "#FFF" }, {}],
    ["old hide-source flag", { schemaVersion: 2, captionHideSource: true }, { captionMode: "translation" }],
    [
      "old anchor top-left with offset",
      { schemaVersion: 2, anchor: "top-left", offsetXPct: 5, widthPct: 40 },
      { widthPct: 40, xPct: 25, yPct: 30 },
    ],
    ["bottom-centre anchor without offsets", { schemaVersion: 2, anchor: "bottom-center" }, { xPct: 50, yPct: 100 }],
    ["old maxLines 3", { schemaVersion: 2, maxLines: 3 }, { heightPct: 34.3 }],
    ["old maxLines 5", { schemaVersion: 2, maxLines: 5 }, { heightPct: 54.6 }],
    ["no schema version, no tab", { theme: "dark" }, { theme: "dark", launcherTab: "captions" }],
    ["schema 2 keeps the tab unset", { schemaVersion: 2, theme: "dark" }, { theme: "dark" }],
    ["multi becomes auto", { schemaVersion: 2, sourceLanguage: "multi" }, { sourceLanguage: "auto" }],
    ["last source auto is dropped", { schemaVersion: 2, lastSessionSourceLanguage: "auto" }, {}],
    ["passthrough key vk 255 dropped", { schemaVersion: 2, voicePassthroughKey: { vk: 255, name: "F13" } }, {}],
    [
      "passthrough key kept",
      { schemaVersion: 2, voicePassthroughKey: { vk: 105, name: "F13", extra: 1 } },
      { voicePassthroughKey: { vk: 105, name: "F13" } },
    ],
    ["old monitor switch off", { schemaVersion: 2, voiceMonitor: false }, { voiceMonitorGain: 0 }],
    ["gain must be an integer", { schemaVersion: 2, voiceMonitorGain: 2.5 }, {}],
    ["empty strings are not taken", { schemaVersion: 2, monitorName: "", wavPath: "", lastSeenVersion: "" }, {}],
    ["target must be a target language", { schemaVersion: 2, targetLanguage: "zh" }, {}],
    ["ui language", { schemaVersion: 2, uiLanguage: "ko", idleAutoStopMinutes: 7 }, { uiLanguage: "ko" }],
  ])("%s", (_name, stored, expected) => {
    expect(settingsFromStored(stored, "1.2.3")).toEqual(expected);
  });

  it("cleans glossaries: first of duplicate ids, cut texts, at most 200 valid terms", () => {
    const terms = ["  a  ", "a", "", 7, "x".repeat(65), ...Array.from({ length: 250 }, (_, i) => `t${i}`)];
    const out = settingsFromStored(
      {
        schemaVersion: 2,
        glossaries: [
          { id: "g1", name: "n".repeat(70), text: 5, terms },
          { id: "g1", name: "dup" },
          { id: "", name: "no id" },
          "junk",
          { id: "g2" },
        ],
      },
      undefined,
    );
    expect(out.glossaries!.map((g) => g.id)).toEqual(["g1", "g2"]);
    const g1 = out.glossaries![0];
    expect(g1.name).toHaveLength(60);
    expect(g1.text).toBe("");
    expect(g1.terms).toHaveLength(200);
    expect(g1.terms.slice(0, 3)).toEqual(["a", "t0", "t1"]);
    expect(out.glossaries![1]).toEqual({ id: "g2", name: "", text: "", terms: [] });
  });
});

describe("saved form", () => {
  it("writes schema 2 with the keys in order and leaves out nulls and empty names", () => {
    const form = savedForm(defaultSettings("en"));
    const keys = Object.keys(form);
    expect(keys[0]).toBe("schemaVersion");
    expect(form.schemaVersion).toBe(2);
    for (const k of ["selectedGlossaryId", "voicePassthroughKey", "launcherTab", "lastSessionSourceLanguage", "lastSeenVersion", "monitorName", "selfMicDeviceId"])
      expect(keys).not.toContain(k);
    expect(keys.slice(1)).toEqual(SAVED_KEYS.filter((k) => keys.includes(k)));
    expect(keys.slice(-3)).toEqual(["voiceMicGateEnabled", "voiceMonitorGain", "voiceModeHotkey"]);
    const round = settingsFromStored(JSON.parse(JSON.stringify(form)), "9.9.9");
    expect({ ...defaultSettings("en"), ...round }).toEqual(defaultSettings("en"));
  });

  it("compares the passthrough key by its fields", () => {
    const a = { voicePassthroughKey: { vk: 1, name: "A" }, theme: "light" };
    expect(changedKeys(a, { voicePassthroughKey: { vk: 1, name: "A" }, theme: "light" })).toEqual([]);
    expect(changedKeys(a, { voicePassthroughKey: { vk: 2, name: "A" }, theme: "dark" })).toEqual(["voicePassthroughKey", "theme"]);
  });
});

describe("steps and languages", () => {
  it.each([
    [1.1, 1, 0.9, 1.25],
    [0.5, 0.5, 0.5, 0.6],
    [6, 6, 5, 6],
    [2.2, 2, 1.75, 2.5],
  ])("font scale %s snaps to %s, steps down to %s and up to %s", (v, snapped, down, up) => {
    expect(snapToStep(v, FONT_SCALE_STEPS)).toBe(snapped);
    expect(stepFontScale(v, -1)).toBe(down);
    expect(stepFontScale(v, 1)).toBe(up);
  });

  it("snaps opacity with ties to the smaller step", () => {
    expect(snapToStep(0.7, PLATE_OPACITY_STEPS)).toBe(0.6);
    expect(snapToStep(0.2, PLATE_OPACITY_STEPS)).toBe(0);
  });

  it.each([
    [["de-DE", "pt-BR"], "pt"],
    [["zh-HK"], "zh-TW"],
    [["zh-SG"], "zh-CN"],
    [["zh-Hant-SG"], "zh-TW"],
    [["zh-Hans-HK"], "zh-CN"],
    [["fr-FR"], "en"],
    [[], "en"],
    [["RU"], "ru"],
  ])("preferred %j gives %s", (prefs, lang) => {
    expect(languageFromPreferences(prefs)).toBe(lang);
  });
});

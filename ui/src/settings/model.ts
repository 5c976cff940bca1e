// The user's settings: defaults, the rules a stored value must pass to be taken, migration of old keys, and the
// saved form (schema version 2). Everything here is pure so the main window and the tests share it.
import { defaultLanguage, isUiLanguage, type UiLanguage } from "../i18n/i18n";

export const DEFAULT_RELAY_HOST = "relay.tolvex.im";
// The relay the pages use is a setting of the build: a local build may point it at the test relay.
export const DEFAULT_RELAY_URL: string = import.meta.env?.VITE_TOLVEX_RELAY_URL || `wss://${DEFAULT_RELAY_HOST}/ws`;
export const SCHEMA_VERSION = 2;

export const FONT_SCALE_STEPS = [0.5, 0.6, 0.7, 0.8, 0.9, 1, 1.25, 1.5, 1.75, 2, 2.5, 3, 3.5, 4, 5, 6] as const;
export const PLATE_OPACITY_STEPS = [0, 0.4, 0.6, 0.8, 1] as const;
export const CAPTION_COLORS = ["#f5f8f3", "#ffd54a", "#7fe0dc", "#8fe388", "#ffb86c", "#9ecbff", "#f5a3d0", "#d9b3ff"] as const;
export const CAPTION_ALIGNS = ["left", "center", "right"] as const;
export const DWELL_SECS = [3, 6, 10, 0] as const;
export const CAPTION_MODES = ["both", "translation", "source"] as const;
export const CAPTION_INPUTS = ["system", "microphone"] as const;
export const THEMES = ["light", "dark"] as const;
export const IDLE_MINUTES = [5, 15, 30, 60] as const;
export const MIC_MODES = ["off", "voiceOut"] as const;
export const VOICES = ["male", "female"] as const;
export const LAUNCHER_TABS = ["captions", "interpreter"] as const;

export interface HotkeyPreset {
  id: string;
  accelerator: string;
  keys: readonly string[];
}
export const HOTKEY_PRESETS: readonly HotkeyPreset[] = [
  { id: "cmd-ctrl-i", accelerator: "cmd+ctrl+i", keys: ["⌘", "⌃", "I"] },
  { id: "cmd-alt-m", accelerator: "cmd+alt+m", keys: ["⌘", "⌥", "M"] },
  { id: "alt-shift-space", accelerator: "alt+shift+space", keys: ["⌥", "⇧", "Space"] },
  { id: "cmd-shift-i", accelerator: "cmd+shift+i", keys: ["⌘", "⇧", "I"] },
];
export const HOTKEY_IDS = [...HOTKEY_PRESETS.map((p) => p.id), "none"] as const;

const COMMON_CODES = [
  "af", "az", "be", "bg", "bn", "bs", "ca", "cs", "cy", "da", "de", "el", "et", "eu", "fi", "fr", "gl", "gu", "hi",
  "hr", "hu", "id", "it", "kk", "kn", "lt", "lv", "mk", "ml", "mr", "ms", "nl", "no", "pa", "pl", "ro", "sk", "sl",
  "sq", "sr", "sv", "sw", "ta", "te", "th", "tl", "tr", "uk", "vi",
] as const;
export const SOURCE_LANGUAGES: readonly string[] = ["auto", "en", "zh", "ja", "ko", "es", "pt", "ru", ...COMMON_CODES];
export const TARGET_LANGUAGES: readonly string[] = ["zh-CN", "zh-TW", "en", "ja", "ko", "es", "pt", "ru", ...COMMON_CODES];

export const GLOSSARY_LIMITS = { name: 60, text: 1000, term: 64, terms: 200 } as const;

export interface Glossary {
  id: string;
  name: string;
  text: string;
  terms: string[];
}

export interface PassthroughKey {
  vk: number;
  name: string;
}

export interface UserSettings {
  wavPath: string;
  fontScale: number;
  plateOpacity: number;
  fontColor: string;
  captionAlign: (typeof CAPTION_ALIGNS)[number];
  captionDwellSecs: number;
  captionMode: (typeof CAPTION_MODES)[number];
  speakerLabels: boolean;
  captionInput: (typeof CAPTION_INPUTS)[number];
  glossaries: Glossary[];
  selectedGlossaryId: string | null;
  captionCjkFont: boolean;
  monitorName: string;
  xPct: number;
  yPct: number;
  widthPct: number;
  heightPct: number;
  sourceLanguage: string;
  targetLanguage: string;
  theme: (typeof THEMES)[number];
  uiLanguage: UiLanguage;
  idleAutoStopMinutes: number;
  micMode: (typeof MIC_MODES)[number];
  selfMicDeviceId: string;
  voicePassthroughKey: PassthroughKey | null;
  voiceOutVoice: (typeof VOICES)[number];
  voiceWizardDone: boolean;
  voicePassthroughEnabled: boolean;
  voiceMicGateEnabled: boolean;
  voiceModeHotkey: string;
  voiceMonitorGain: number;
  launcherTab: (typeof LAUNCHER_TABS)[number] | null;
  lastSessionSourceLanguage: string | null;
  lastSeenVersion: string | null;
}

/** Fields the pages keep in memory only. */
export interface MemoryFields {
  ready: boolean;
  relayUrl: string;
  whatsNewDismissed: boolean;
}

export type SettingsState = UserSettings & MemoryFields;

export function defaultSettings(lang: UiLanguage = defaultLanguage): UserSettings {
  return {
    wavPath: "",
    fontScale: 1,
    plateOpacity: 0.6,
    fontColor: "#f5f8f3",
    captionAlign: "left",
    captionDwellSecs: 6,
    captionMode: "both",
    speakerLabels: false,
    captionInput: "system",
    glossaries: [],
    selectedGlossaryId: null,
    captionCjkFont: true,
    monitorName: "",
    xPct: 50,
    yPct: 78,
    widthPct: 50,
    heightPct: 34,
    sourceLanguage: "auto",
    targetLanguage: lang,
    theme: "light",
    uiLanguage: lang,
    idleAutoStopMinutes: 15,
    micMode: "off",
    selfMicDeviceId: "",
    voicePassthroughKey: null,
    voiceOutVoice: "male",
    voiceWizardDone: false,
    voicePassthroughEnabled: true,
    voiceMicGateEnabled: true,
    voiceModeHotkey: "cmd-ctrl-i",
    voiceMonitorGain: 20,
    launcherTab: null,
    lastSessionSourceLanguage: null,
    lastSeenVersion: null,
  };
}

export function initialSettingsState(lang: UiLanguage = defaultLanguage): SettingsState {
  return { ...defaultSettings(lang), ready: false, relayUrl: DEFAULT_RELAY_URL, whatsNewDismissed: false };
}

/** The nearest step by absolute difference; a tie goes to the smaller step. */
export function snapToStep(value: number, steps: readonly number[]): number {
  let best = steps[0];
  let bestDiff = Math.abs(value - best);
  for (const s of steps) {
    const d = Math.abs(value - s);
    if (d < bestDiff || (d === bestDiff && s < best)) {
      best = s;
      bestDiff = d;
    }
  }
  return best;
}

export function stepFontScale(current: number, delta: number): number {
  const steps = FONT_SCALE_STEPS as readonly number[];
  const i = steps.indexOf(snapToStep(current, steps));
  const next = Math.min(steps.length - 1, Math.max(0, i + Math.sign(delta)));
  return steps[next];
}

// ---------------------------------------------------------------------------------------------------------------
// Load: validation and migration.

const isFiniteNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const isNonEmptyString = (v: unknown): v is string => typeof v === "string" && v.length > 0;
const member = <T>(list: readonly T[], v: unknown): v is T => (list as readonly unknown[]).includes(v);
const inRange = (v: unknown, lo: number, hi: number): v is number => isFiniteNumber(v) && v >= lo && v <= hi;

// Cuts to a number of characters (code points), so a cut never splits a surrogate pair.
export function cutChars(s: string, max: number): string {
  const chars = Array.from(s);
  return chars.length <= max ? s : chars.slice(0, max).join("");
}
export function charCount(s: string): number {
  return Array.from(s).length;
}

export function cleanTerms(raw: unknown): string[] {
  if (!Array.isArray(raw)) return [];
  const out: string[] = [];
  for (const v of raw) {
    if (out.length >= GLOSSARY_LIMITS.terms) break;
    if (typeof v !== "string") continue;
    const term = v.trim();
    if (!term || charCount(term) > GLOSSARY_LIMITS.term || out.includes(term)) continue;
    out.push(term);
  }
  return out;
}

export function cleanGlossaries(raw: unknown): Glossary[] | undefined {
  if (!Array.isArray(raw)) return undefined;
  const seen = new Set<string>();
  const out: Glossary[] = [];
  for (const g of raw) {
    if (!g || typeof g !== "object" || Array.isArray(g)) continue;
    const o = g as Record<string, unknown>;
    if (!isNonEmptyString(o.id) || seen.has(o.id)) continue;
    seen.add(o.id);
    out.push({
      id: o.id,
      name: typeof o.name === "string" ? cutChars(o.name, GLOSSARY_LIMITS.name) : "",
      text: typeof o.text === "string" ? cutChars(o.text, GLOSSARY_LIMITS.text) : "",
      terms: cleanTerms(o.terms),
    });
  }
  return out;
}

const ANCHORS = [
  "top-left", "top-center", "top-right", "middle-left", "middle-center", "middle-right", "bottom-left",
  "bottom-center", "bottom-right",
] as const;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/**
 * The validated and migrated values of a stored settings object: only the keys that were taken (a partial
 * object). An absent or empty object yields only `lastSeenVersion` = the running version, so a fresh installation
 * never announces the version it installed.
 */
export function settingsFromStored(stored: unknown, runningVersion: string | undefined): Partial<UserSettings> {
  if (!stored || typeof stored !== "object" || Array.isArray(stored) || Object.keys(stored).length === 0) {
    return runningVersion ? { lastSeenVersion: runningVersion } : {};
  }
  const s = stored as Record<string, unknown>;
  const out: Partial<UserSettings> = {};

  if (isNonEmptyString(s.wavPath)) out.wavPath = s.wavPath;
  if (inRange(s.fontScale, 0.5, 6)) out.fontScale = snapToStep(s.fontScale, FONT_SCALE_STEPS);
  if (inRange(s.plateOpacity, 0, 1)) out.plateOpacity = snapToStep(s.plateOpacity, PLATE_OPACITY_STEPS);
  if (typeof s.fontColor === "string" && /^#[0-9a-fA-F]{6}$/.test(s.fontColor)) out.fontColor = s.fontColor;
  if (member(CAPTION_ALIGNS, s.captionAlign)) out.captionAlign = s.captionAlign;
  if (member(DWELL_SECS, s.captionDwellSecs)) out.captionDwellSecs = s.captionDwellSecs;
  if (member(CAPTION_MODES, s.captionMode)) out.captionMode = s.captionMode;
  else if (s.captionHideSource === true) out.captionMode = "translation";
  if (typeof s.speakerLabels === "boolean") out.speakerLabels = s.speakerLabels;
  if (member(CAPTION_INPUTS, s.captionInput)) out.captionInput = s.captionInput;
  const glossaries = cleanGlossaries(s.glossaries);
  if (glossaries) out.glossaries = glossaries;
  if (isNonEmptyString(s.selectedGlossaryId)) out.selectedGlossaryId = s.selectedGlossaryId;
  if (typeof s.captionCjkFont === "boolean") out.captionCjkFont = s.captionCjkFont;
  if (isNonEmptyString(s.monitorName)) out.monitorName = s.monitorName;
  if (inRange(s.widthPct, 10, 100)) out.widthPct = s.widthPct;

  const xOk = inRange(s.xPct, 0, 100);
  const yOk = inRange(s.yPct, 0, 100);
  if (xOk) out.xPct = s.xPct as number;
  if (yOk) out.yPct = s.yPct as number;
  if (!xOk || !yOk) {
    const anchorOk = member(ANCHORS, s.anchor);
    const offXOk = inRange(s.offsetXPct, -50, 50);
    const offYOk = inRange(s.offsetYPct, -50, 50);
    if (anchorOk || offXOk || offYOk) {
      const [vert, horiz] = (anchorOk ? (s.anchor as string) : "bottom-center").split("-");
      const h = horiz === "left" ? 0 : horiz === "right" ? 1 : 0.5;
      const v = vert === "top" ? 0 : vert === "middle" ? 0.5 : 1;
      const w = (out.widthPct ?? 50) / 100;
      const offX = offXOk ? (s.offsetXPct as number) : 0;
      const offY = offYOk ? (s.offsetYPct as number) : 0;
      if (!xOk) out.xPct = clamp((1 - w) * h * 100 + w * 50 + offX, 0, 100);
      if (!yOk) out.yPct = clamp((0.7 * v + 0.3) * 100 + offY, 0, 100);
    }
  }

  if (inRange(s.heightPct, 5, 80)) out.heightPct = s.heightPct;
  else if (Number.isInteger(s.maxLines) && (s.maxLines as number) >= 2 && (s.maxLines as number) <= 5) {
    out.heightPct = Math.round(((40 + 110 * (s.maxLines as number)) / 1080) * 1000) / 10;
  }

  if (s.sourceLanguage === "multi") out.sourceLanguage = "auto";
  else if (member(SOURCE_LANGUAGES, s.sourceLanguage)) out.sourceLanguage = s.sourceLanguage;
  if (member(TARGET_LANGUAGES, s.targetLanguage)) out.targetLanguage = s.targetLanguage;
  if (member(THEMES, s.theme)) out.theme = s.theme;
  if (isUiLanguage(s.uiLanguage)) out.uiLanguage = s.uiLanguage;
  if (member(IDLE_MINUTES, s.idleAutoStopMinutes)) out.idleAutoStopMinutes = s.idleAutoStopMinutes;
  if (member(MIC_MODES, s.micMode)) out.micMode = s.micMode;
  if (isNonEmptyString(s.selfMicDeviceId)) out.selfMicDeviceId = s.selfMicDeviceId;
  const key = s.voicePassthroughKey as Record<string, unknown> | null | undefined;
  if (
    key &&
    typeof key === "object" &&
    Number.isInteger(key.vk) &&
    (key.vk as number) >= 1 &&
    (key.vk as number) <= 254 &&
    isNonEmptyString(key.name)
  ) {
    out.voicePassthroughKey = { vk: key.vk as number, name: key.name };
  }
  if (member(VOICES, s.voiceOutVoice)) out.voiceOutVoice = s.voiceOutVoice;
  if (typeof s.voiceWizardDone === "boolean") out.voiceWizardDone = s.voiceWizardDone;
  if (typeof s.voicePassthroughEnabled === "boolean") out.voicePassthroughEnabled = s.voicePassthroughEnabled;
  if (typeof s.voiceMicGateEnabled === "boolean") out.voiceMicGateEnabled = s.voiceMicGateEnabled;
  if (member(HOTKEY_IDS, s.voiceModeHotkey)) out.voiceModeHotkey = s.voiceModeHotkey;
  if (Number.isInteger(s.voiceMonitorGain) && inRange(s.voiceMonitorGain, 0, 100)) out.voiceMonitorGain = s.voiceMonitorGain;
  else if (s.voiceMonitor === false) out.voiceMonitorGain = 0;
  if (member(LAUNCHER_TABS, s.launcherTab)) out.launcherTab = s.launcherTab;
  else if (s.schemaVersion === undefined) out.launcherTab = "captions";
  if (member(SOURCE_LANGUAGES, s.lastSessionSourceLanguage) && s.lastSessionSourceLanguage !== "auto")
    out.lastSessionSourceLanguage = s.lastSessionSourceLanguage;
  if (isNonEmptyString(s.lastSeenVersion)) out.lastSeenVersion = s.lastSeenVersion;
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Saved form.

export const SAVED_KEYS = [
  "wavPath", "fontScale", "plateOpacity", "fontColor", "captionAlign", "captionDwellSecs", "captionMode",
  "speakerLabels", "captionInput", "glossaries", "selectedGlossaryId", "captionCjkFont", "monitorName", "xPct",
  "yPct", "widthPct", "heightPct", "sourceLanguage", "targetLanguage", "theme", "uiLanguage", "idleAutoStopMinutes",
  "micMode", "selfMicDeviceId", "voicePassthroughKey", "voiceOutVoice", "voiceWizardDone", "voicePassthroughEnabled",
  "voiceMicGateEnabled", "voiceMonitorGain", "voiceModeHotkey", "launcherTab", "lastSessionSourceLanguage",
  "lastSeenVersion",
] as const satisfies ReadonlyArray<keyof UserSettings>;

const OMIT_WHEN_NULL = new Set(["selectedGlossaryId", "voicePassthroughKey", "launcherTab", "lastSessionSourceLanguage", "lastSeenVersion"]);
const OMIT_WHEN_EMPTY = new Set(["monitorName", "selfMicDeviceId"]);

export type SavedForm = Record<string, unknown>;

export function savedForm(s: UserSettings): SavedForm {
  const out: SavedForm = { schemaVersion: SCHEMA_VERSION };
  for (const k of SAVED_KEYS) {
    const v = s[k];
    if (OMIT_WHEN_NULL.has(k) && v === null) continue;
    if (OMIT_WHEN_EMPTY.has(k) && v === "") continue;
    out[k] = v;
  }
  return out;
}

/** Keys whose values differ between two saved forms (identity; the passthrough key by its two fields). */
export function changedKeys(prev: SavedForm, next: SavedForm): string[] {
  const keys = new Set([...Object.keys(prev), ...Object.keys(next)]);
  const out: string[] = [];
  for (const k of keys) {
    const a = prev[k];
    const b = next[k];
    if (k === "voicePassthroughKey" && a && b) {
      const ka = a as PassthroughKey;
      const kb = b as PassthroughKey;
      if (ka.vk === kb.vk && ka.name === kb.name) continue;
      out.push(k);
      continue;
    }
    if (!Object.is(a, b)) out.push(k);
  }
  return out;
}

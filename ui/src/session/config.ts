// The session configuration the core forwards to the relay unchanged: its schema, and how the main window
// builds it from the settings.
import { z } from "zod";
import { cutChars, type UserSettings } from "../settings/model";

export const CONFIG_LANGUAGES = [
  "auto", "multi", "en", "zh", "ja", "ko", "es", "pt", "ru", "zh-CN", "zh-TW", "af", "az", "be", "bg", "bn", "bs",
  "ca", "cs", "cy", "da", "de", "el", "et", "eu", "fi", "fr", "gl", "gu", "hi", "hr", "hu", "id", "it", "kk", "kn",
  "lt", "lv", "mk", "ml", "mr", "ms", "nl", "no", "pa", "pl", "ro", "sk", "sl", "sq", "sr", "sv", "sw", "ta", "te",
  "th", "tl", "tr", "uk", "vi",
] as const;

// Invisible format characters are removed; control characters and line/paragraph separators become one space.
const INVISIBLE = /[\u200B-\u200F\u202A-\u202E\u2060-\u2064\u2066-\u2069\uFEFF]/g;
const CONTROL_RUNS = /[\u0000-\u001F\u007F-\u009F\u2028\u2029]+/g;

export function cleanGlossaryText(s: string): string {
  return s.replace(INVISIBLE, "").replace(CONTROL_RUNS, " ");
}

const cleanedTrimmed = (max: number) =>
  z
    .string()
    .transform((s) => cleanGlossaryText(s).trim())
    .pipe(z.string().refine((s) => Array.from(s).length <= max, { message: `must be at most ${max} characters` }));

const cut = (max: number) => z.string().transform((s) => cutChars(s, max));

const language = z.enum(CONFIG_LANGUAGES);

export const sessionConfigSchema = z.object({
  sessionId: z.string().min(1).max(128),
  sourceLanguage: language.default("auto"),
  targetLanguage: language.default("zh-CN"),
  gameProfile: z.string().default("system"),
  idleAutoStopMs: z.number().int().positive().optional(),
  audio: z.object({
    sampleRate: z.literal(16000).default(16000),
    channels: z.literal(1).default(1),
    frameMs: z.literal(20).default(20),
    codec: z.enum(["pcm_s16le", "opus"]).default("pcm_s16le"),
    source: z.enum(["system-loopback", "application-loopback", "microphone", "mock", "wav"]).default("system-loopback"),
    sourceProcessId: z.number().int().positive().optional(),
    sourceProcessName: z.string().optional(),
    includeProcessTree: z.boolean().optional(),
    captureDeviceId: z.string().optional(),
    continuous: z.boolean().optional(),
  }),
  preprocessing: z.object({
    noiseCleanup: z.enum(["off", "deepfilternet3"]).default("off"),
  }),
  overlay: z.object({
    opacity: z.number().min(0.2).max(1).default(0.92),
    fontScale: z.number().min(0.5).max(1.75).default(1),
    maxVisibleCaptions: z.number().int().min(1).max(5).default(3),
  }),
  translation: z.enum(["on", "off"]).default("on"),
  speakerDiarization: z.boolean().default(false),
  glossary: z
    .object({
      text: cleanedTrimmed(1000).default(""),
      terms: z
        .array(cleanedTrimmed(64))
        .max(200)
        .default([])
        .transform((terms) => terms.filter((t, i) => t !== "" && terms.indexOf(t) === i)),
    })
    .optional(),
  voiceOut: z
    .object({
      voice: z.enum(["male", "female"]).default("male"),
      mode: z.enum(["auto", "key"]).default("key"),
      segmentRanges: z.boolean().optional(),
    })
    .optional(),
  interpreterSessionId: z.string().min(1).max(128).optional(),
  appVersion: cut(64).optional(),
  installationId: cut(64).optional(),
  legacyInstallationId: cut(64).optional(),
  takeover: z.boolean().optional(),
  devTrace: z.boolean().optional(),
});

export type SessionConfig = z.output<typeof sessionConfigSchema>;
export type SessionKind = "captions" | "interpreter";

export interface ConfigInputs {
  kind: SessionKind;
  takeover: boolean;
  settings: UserSettings;
  nowMs: number;
  appVersion?: string;
  installationId?: string;
  legacyInstallationId?: string;
}

/** The configuration before validation, in the field order the relay sees. */
export function buildRawConfig(inp: ConfigInputs): Record<string, unknown> {
  const s = inp.settings;
  const sessionId = `desktop-${inp.nowMs}`;
  const mic = inp.kind === "captions" && s.captionInput === "microphone";
  const audio: Record<string, unknown> = {
    sampleRate: 16000,
    channels: 1,
    frameMs: 20,
    codec: "opus",
    source: mic ? "microphone" : "system-loopback",
  };
  if (mic && s.selfMicDeviceId) audio.captureDeviceId = s.selfMicDeviceId;
  if (mic) audio.continuous = true;
  const glossary = s.selectedGlossaryId ? s.glossaries.find((g) => g.id === s.selectedGlossaryId) : undefined;
  const raw: Record<string, unknown> = {
    sessionId,
    sourceLanguage: s.sourceLanguage,
    targetLanguage: s.targetLanguage,
    gameProfile: "system",
    idleAutoStopMs: mic ? 3600000 : s.idleAutoStopMinutes * 60000,
    audio,
    preprocessing: { noiseCleanup: mic ? "off" : "deepfilternet3" },
    overlay: { opacity: 0.92, fontScale: 1, maxVisibleCaptions: 3 },
    translation: s.captionMode === "source" ? "off" : "on",
    speakerDiarization: s.speakerLabels,
  };
  if (glossary) raw.glossary = { text: glossary.text, terms: glossary.terms };
  if (inp.kind === "interpreter") raw.interpreterSessionId = sessionId;
  if (inp.appVersion !== undefined) raw.appVersion = inp.appVersion;
  if (inp.installationId !== undefined) raw.installationId = inp.installationId;
  if (inp.legacyInstallationId !== undefined) raw.legacyInstallationId = inp.legacyInstallationId;
  if (inp.takeover) raw.takeover = true;
  return raw;
}

export type ConfigResult = { ok: true; config: SessionConfig } | { ok: false; error: string };

export function validateConfig(raw: unknown): ConfigResult {
  const r = sessionConfigSchema.safeParse(raw);
  if (r.success) return { ok: true, config: r.data };
  const problems = r.error.issues.map((i) => `${i.path.map(String).join(".")}: ${i.message}`).join("; ");
  return { ok: false, error: `session config failed schema validation: ${problems}` };
}

// The translation layer: one text table per interface language, looked up by "area.name" keys, English as the
// fallback, and the document's lang attribute kept equal to the current language.
import i18next, { type i18n as I18n } from "i18next";
import { initReactI18next } from "react-i18next";
import { TABLES } from "./locales";

export const UI_LANGUAGES = ["en", "zh-CN", "zh-TW", "ja", "ko", "es", "pt", "ru"] as const;
export type UiLanguage = (typeof UI_LANGUAGES)[number];

export const UI_LANGUAGE_NAMES: Record<UiLanguage, string> = {
  en: "English",
  "zh-CN": "简体中文",
  "zh-TW": "繁體中文",
  ja: "日本語",
  ko: "한국어",
  es: "Español",
  pt: "Português",
  ru: "Русский",
};

/** The plural categories each language's table carries for a counted key. */
export const PLURAL_FORMS: Record<UiLanguage, readonly string[]> = {
  en: ["one", "other"],
  "zh-CN": ["other"],
  "zh-TW": ["other"],
  ja: ["other"],
  ko: ["other"],
  es: ["one", "many", "other"],
  pt: ["one", "many", "other"],
  ru: ["one", "few", "many", "other"],
};

export function isUiLanguage(v: unknown): v is UiLanguage {
  return typeof v === "string" && (UI_LANGUAGES as readonly string[]).includes(v);
}

/** The interface language derived from the browser's preferred languages; English when none matches. */
export function languageFromPreferences(preferred: readonly string[]): UiLanguage {
  for (const tag of preferred) {
    const parts = tag.toLowerCase().split(/[-_]/);
    const primary = parts[0];
    if (primary === "zh") {
      const rest = parts.slice(1);
      if (rest.includes("hans")) return "zh-CN";
      if (rest.some((p) => p === "hant" || p === "tw" || p === "hk" || p === "mo")) return "zh-TW";
      return "zh-CN";
    }
    if (primary === "en" || primary === "ja" || primary === "ko" || primary === "es" || primary === "pt" || primary === "ru")
      return primary;
  }
  return "en";
}

export function browserLanguages(): string[] {
  if (typeof navigator === "undefined") return [];
  if (Array.isArray(navigator.languages) && navigator.languages.length > 0) return [...navigator.languages];
  return navigator.language ? [navigator.language] : [];
}

// Worked out once when the document loads.
export const defaultLanguage: UiLanguage = languageFromPreferences(browserLanguages());

function setDocumentLang(lang: string): void {
  if (typeof document !== "undefined") document.documentElement.setAttribute("lang", lang);
}

export const i18n: I18n = i18next.createInstance();

void i18n.use(initReactI18next).init({
  resources: Object.fromEntries(Object.entries(TABLES).map(([lng, table]) => [lng, { translation: table }])),
  lng: defaultLanguage,
  fallbackLng: "en",
  supportedLngs: [...UI_LANGUAGES],
  load: "currentOnly",
  // Keys hold one dot between area and name; there is no nesting.
  keySeparator: false,
  nsSeparator: false,
  interpolation: { escapeValue: false },
  returnNull: false,
  initAsync: false,
});
setDocumentLang(i18n.language);
i18n.on("languageChanged", (lng) => setDocumentLang(lng));

export function t(key: string, params?: Record<string, unknown>): string {
  return String(i18n.t(key, params as never));
}

export function currentLanguage(): UiLanguage {
  return isUiLanguage(i18n.language) ? i18n.language : "en";
}

export function changeLanguage(lang: string): void {
  if (!isUiLanguage(lang) || lang === i18n.language) return;
  void i18n.changeLanguage(lang);
}

// ---------------------------------------------------------------------------------------------------------------
// On-screen names of language codes.

const ENGLISH_NAMES: Record<string, string> = {
  zh: "Chinese",
  "zh-CN": "Chinese, Simplified",
  "zh-TW": "Chinese, Traditional",
  bn: "Bengali",
  tl: "Filipino",
};

const NATIVE_NAMES: Record<string, string> = {
  en: "English",
  zh: "中文",
  "zh-CN": "简体中文",
  "zh-TW": "繁體中文",
  ja: "日本語",
  ko: "한국어",
  es: "Español",
  pt: "Português",
  ru: "Русский",
  be: "беларуская",
  cy: "Cymraeg",
  eu: "euskara",
  gl: "galego",
  mk: "македонски",
  sq: "shqip",
  tl: "Filipino",
  id: "Bahasa Indonesia",
  ms: "Bahasa Melayu",
};

function displayName(code: string, inLocale: string): string | undefined {
  try {
    const dn = new Intl.DisplayNames([inLocale], { type: "language", fallback: "none" });
    const name = dn.of(code);
    return name || undefined;
  } catch {
    return undefined;
  }
}

function supportsLocale(code: string): boolean {
  try {
    const resolved = new Intl.DisplayNames([code], { type: "language" }).resolvedOptions().locale;
    return resolved.split("-")[0].toLowerCase() === code.split("-")[0].toLowerCase();
  } catch {
    return false;
  }
}

const labelCache = new Map<string, string>();

export function languageLabel(code: string): string {
  const cached = labelCache.get(code);
  if (cached !== undefined) return cached;
  const english = ENGLISH_NAMES[code] ?? displayName(code, "en");
  let native = NATIVE_NAMES[code];
  if (native === undefined) {
    const primary = code.split("-")[0];
    const own = supportsLocale(primary) ? displayName(primary, primary) : undefined;
    native = own ?? code;
  }
  let label: string;
  if (english) {
    label = native === code || native.toLowerCase() === english.toLowerCase() ? english : `${english} (${native})`;
  } else {
    label = native;
  }
  labelCache.set(code, label);
  return label;
}

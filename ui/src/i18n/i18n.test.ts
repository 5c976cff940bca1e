import { afterEach, describe, expect, it } from "vitest";
import { TEXT_KEYS } from "./keys";
import { TABLES } from "./locales";
import { changeLanguage, i18n, languageLabel, PLURAL_FORMS, t, UI_LANGUAGES } from "./i18n";

const PLACEHOLDER = /\{\{\s*([a-zA-Z]+)(?:\s*,\s*number)?\s*\}\}/g;
const placeholders = (s: string) => [...s.matchAll(PLACEHOLDER)].map((m) => m[1]).sort();

afterEach(() => changeLanguage("en"));

describe("text tables", () => {
  it("the key list has 368 keys, 372 English texts", () => {
    expect(TEXT_KEYS).toHaveLength(368);
    expect(Object.keys(TABLES.en)).toHaveLength(372);
  });

  it.each(UI_LANGUAGES.map((l) => [l]))("%s has exactly every key, in its plural forms, with the English placeholders", (lang) => {
    const table = TABLES[lang];
    const expected = TEXT_KEYS.flatMap(([k, plural]) => (plural ? PLURAL_FORMS[lang].map((f) => `${k}_${f}`) : [k]));
    expect(Object.keys(table).sort()).toEqual([...expected].sort());
    for (const [key, plural] of TEXT_KEYS) {
      const enText = plural ? TABLES.en[`${key}_other`] : TABLES.en[key];
      const own = plural ? table[`${key}_other`] : table[key];
      expect(own.trim(), `${lang} ${key}`).not.toBe("");
      expect(placeholders(own), `${lang} ${key}`).toEqual(placeholders(enText));
    }
  });

  it("every Intl plural category a language uses has its form", () => {
    for (const lang of UI_LANGUAGES) {
      const rules = new Intl.PluralRules(lang);
      for (const n of [0, 1, 2, 3, 5, 11, 21, 22, 25, 100, 1000000]) expect(PLURAL_FORMS[lang]).toContain(rules.select(n));
    }
  });
});

describe("lookup", () => {
  it.each([
    ["en", 1, "1 caption"],
    ["en", 3, "3 captions"],
    ["ru", 3, "3 субтитра"],
    ["ru", 5, "5 субтитров"],
    ["ru", 21, "21 субтитр"],
    ["ja", 1, "字幕 1 件"],
  ])("%s history.captionsCount with %i", (lang, count, text) => {
    changeLanguage(lang);
    expect(t("history.captionsCount", { count })).toBe(text);
  });

  it("formats numbers, inserts parameters unchanged and falls back to the key", () => {
    expect(t("home.micQuietRaiseVolume", { n: 40 })).toContain("Input volume is at 40%;");
    expect(t("account.codeSentTo", { email: "<a>&b" })).toBe("Code sent to <a>&b");
    expect(t("history.sessionsCount", { count: 1200 })).toBe("1,200 sessions");
    expect(t("nope.missing")).toBe("nope.missing");
  });

  it("switching sets the document language", () => {
    changeLanguage("ko");
    expect(i18n.language).toBe("ko");
    expect(t("tray.quit")).toBe("종료");
  });
});

describe("language names", () => {
  it.each([
    ["en", "English"],
    ["zh-CN", "Chinese, Simplified (简体中文)"],
    ["zh", "Chinese (中文)"],
    ["de", "German (Deutsch)"],
    ["tl", "Filipino"],
    ["ms", "Malay (Bahasa Melayu)"],
    ["auto", "auto"],
  ])("%s is %s", (code, label) => {
    expect(languageLabel(code)).toBe(label);
  });
});

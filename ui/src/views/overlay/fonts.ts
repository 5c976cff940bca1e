// Caption fonts for Chinese, Japanese and Korean: downloaded by the core, read as bytes and added to the page.
import { hasDesktopBridge, invokeCommand, logToCore, messageOf } from "../../bridge/bridge";

export const CAPTION_FONT_FAMILIES: Record<string, string> = {
  "zh-CN": "Source Han Sans CN",
  "zh-TW": "Source Han Sans TW",
  ja: "Source Han Sans JP",
  ko: "Source Han Sans KR",
};

export function captionFontLangs(source: string, target: string): string[] {
  const out: string[] = [];
  if (source === "zh") out.push("zh-CN");
  if (target in CAPTION_FONT_FAMILIES && !out.includes(target)) out.push(target);
  return out;
}

const loaded = new Set<string>();
const running = new Map<string, Promise<void>>();

async function loadOnce(lang: string, force: boolean): Promise<void> {
  await invokeCommand("ensure_caption_font", { lang, force });
  const bytes = await invokeCommand<ArrayBuffer | Uint8Array>("read_caption_font", { lang });
  if (!bytes || bytes.byteLength === 0) throw new Error("empty font payload");
  const face = new FontFace(CAPTION_FONT_FAMILIES[lang], bytes as ArrayBuffer, { weight: "250 900" });
  await face.load();
  document.fonts.add(face);
}

async function load(lang: string): Promise<void> {
  try {
    await loadOnce(lang, false);
  } catch (first) {
    try {
      await loadOnce(lang, true);
    } catch (second) {
      logToCore("error", `caption font ${lang} failed: ${messageOf(second)} (first attempt: ${messageOf(first)})`);
      return;
    }
  }
  loaded.add(lang);
}

export function ensureCaptionFonts(langs: readonly string[], enabled = true): Promise<void> {
  if (!enabled || !hasDesktopBridge() || typeof FontFace === "undefined" || typeof document === "undefined" || !document.fonts)
    return Promise.resolve();
  const jobs: Promise<void>[] = [];
  for (const lang of langs) {
    if (!(lang in CAPTION_FONT_FAMILIES) || loaded.has(lang)) continue;
    let job = running.get(lang);
    if (!job) {
      job = load(lang).finally(() => running.delete(lang));
      running.set(lang, job);
    }
    jobs.push(job);
  }
  return Promise.all(jobs).then(() => {});
}

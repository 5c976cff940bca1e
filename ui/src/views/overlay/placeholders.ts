// The two sample lines that fill the caption box while it is being adjusted, in every caption language.
const LINES: Record<string, readonly [string, string]> = {
  en: ["Newest captions stay at the bottom.", "Live captions will appear here."],
  "zh-CN": ["最新字幕始终贴在底部。", "实时字幕将显示在这里。"],
  "zh-TW": ["最新字幕始終貼在底部。", "即時字幕將顯示在這裡。"],
  ja: ["最新の字幕はいつも一番下に表示されます。", "ライブ字幕はここに表示されます。"],
  ko: ["최신 자막은 항상 맨 아래에 표시됩니다.", "실시간 자막이 여기에 표시됩니다."],
  es: ["Los subtítulos más recientes quedan abajo.", "Los subtítulos en directo aparecerán aquí."],
  pt: ["As legendas mais recentes ficam embaixo.", "As legendas ao vivo aparecerão aqui."],
  ru: ["Новые субтитры остаются внизу.", "Здесь появятся живые субтитры."],
  af: ["Die nuutste onderskrifte bly onderaan.", "Regstreekse onderskrifte sal hier verskyn."],
  az: ["Ən yeni altyazılar aşağıda qalır.", "Canlı altyazılar burada görünəcək."],
  be: ["Найноўшыя субтытры застаюцца ўнізе.", "Тут з'явяцца субтытры ў рэальным часе."],
  bg: ["Най-новите субтитри остават долу.", "Субтитрите на живо ще се появят тук."],
  bn: ["সবচেয়ে নতুন ক্যাপশন নিচে থাকে।", "লাইভ ক্যাপশন এখানে দেখা যাবে।"],
  bs: ["Najnoviji titlovi ostaju na dnu.", "Titlovi uživo će se pojaviti ovdje."],
  ca: ["Els subtítols més recents queden a baix.", "Els subtítols en directe apareixeran aquí."],
  cs: ["Nejnovější titulky zůstávají dole.", "Živé titulky se zobrazí zde."],
  cy: ["Mae'r capsiynau diweddaraf yn aros ar y gwaelod.", "Bydd capsiynau byw yn ymddangos yma."],
  da: ["De nyeste undertekster bliver nederst.", "Live-undertekster vises her."],
  de: ["Die neuesten Untertitel bleiben unten.", "Live-Untertitel erscheinen hier."],
  el: ["Οι νεότεροι υπότιτλοι μένουν στο κάτω μέρος.", "Οι ζωντανοί υπότιτλοι θα εμφανιστούν εδώ."],
  et: ["Uusimad subtiitrid jäävad alla.", "Otsesubtiitrid ilmuvad siia."],
  eu: ["Azpititulu berrienak behean geratzen dira.", "Zuzeneko azpitituluak hemen agertuko dira."],
  fi: ["Uusimmat tekstitykset pysyvät alhaalla.", "Livetekstitykset näkyvät tässä."],
  fr: ["Les sous-titres les plus récents restent en bas.", "Les sous-titres en direct apparaîtront ici."],
  gl: ["Os subtítulos máis recentes quedan abaixo.", "Os subtítulos en directo aparecerán aquí."],
  gu: ["સૌથી નવા કૅપ્શન તળિયે રહે છે.", "લાઇવ કૅપ્શન અહીં દેખાશે."],
  hi: ["सबसे नए कैप्शन नीचे रहते हैं।", "लाइव कैप्शन यहाँ दिखाई देंगे।"],
  hr: ["Najnoviji titlovi ostaju na dnu.", "Titlovi uživo pojavit će se ovdje."],
  hu: ["A legújabb feliratok alul maradnak.", "Az élő feliratok itt jelennek meg."],
  id: ["Teks terbaru tetap di bagian bawah.", "Teks langsung akan muncul di sini."],
  it: ["I sottotitoli più recenti restano in basso.", "I sottotitoli dal vivo appariranno qui."],
  kk: ["Ең жаңа субтитрлер төменде тұрады.", "Тікелей субтитрлер осында шығады."],
  kn: ["ಹೊಸ ಶೀರ್ಷಿಕೆಗಳು ಕೆಳಭಾಗದಲ್ಲಿ ಉಳಿಯುತ್ತವೆ.", "ನೇರ ಶೀರ್ಷಿಕೆಗಳು ಇಲ್ಲಿ ಕಾಣಿಸುತ್ತವೆ."],
  lt: ["Naujausi subtitrai lieka apačioje.", "Tiesioginiai subtitrai bus rodomi čia."],
  lv: ["Jaunākie subtitri paliek apakšā.", "Tiešraides subtitri parādīsies šeit."],
  mk: ["Најновите титлови остануваат долу.", "Титловите во живо ќе се појават тука."],
  ml: ["പുതിയ അടിക്കുറിപ്പുകൾ താഴെ തുടരും.", "തത്സമയ അടിക്കുറിപ്പുകൾ ഇവിടെ ദൃശ്യമാകും."],
  mr: ["सर्वात नवीन कॅप्शन खाली राहतात.", "थेट कॅप्शन येथे दिसतील."],
  ms: ["Kapsyen terbaharu kekal di bahagian bawah.", "Kapsyen langsung akan dipaparkan di sini."],
  nl: ["De nieuwste ondertitels blijven onderaan.", "Live-ondertitels verschijnen hier."],
  no: ["De nyeste tekstene blir liggende nederst.", "Direkteteksting vises her."],
  pa: ["ਸਭ ਤੋਂ ਨਵੇਂ ਕੈਪਸ਼ਨ ਹੇਠਾਂ ਰਹਿੰਦੇ ਹਨ।", "ਲਾਈਵ ਕੈਪਸ਼ਨ ਇੱਥੇ ਦਿਖਾਈ ਦੇਣਗੇ।"],
  pl: ["Najnowsze napisy zostają na dole.", "Tutaj pojawią się napisy na żywo."],
  ro: ["Cele mai noi subtitrări rămân jos.", "Subtitrările live vor apărea aici."],
  sk: ["Najnovšie titulky zostávajú dole.", "Živé titulky sa zobrazia tu."],
  sl: ["Najnovejši podnapisi ostanejo spodaj.", "Podnapisi v živo se bodo prikazali tukaj."],
  sq: ["Titrat më të reja qëndrojnë poshtë.", "Titrat drejtpërdrejt do të shfaqen këtu."],
  sr: ["Најновији титлови остају на дну.", "Титлови уживо ће се појавити овде."],
  sv: ["De senaste undertexterna stannar längst ned.", "Liveundertexter visas här."],
  sw: ["Manukuu mapya hubaki chini.", "Manukuu ya moja kwa moja yataonekana hapa."],
  ta: ["புதிய தலைப்புகள் கீழே இருக்கும்.", "நேரடி தலைப்புகள் இங்கே தோன்றும்."],
  te: ["కొత్త శీర్షికలు కింద ఉంటాయి.", "ప్రత్యక్ష శీర్షికలు ఇక్కడ కనిపిస్తాయి."],
  th: ["คำบรรยายล่าสุดจะอยู่ด้านล่างเสมอ", "คำบรรยายสดจะปรากฏที่นี่"],
  tl: ["Nananatili sa ibaba ang pinakabagong caption.", "Lalabas dito ang mga live caption."],
  tr: ["En yeni altyazılar altta kalır.", "Canlı altyazılar burada görünecek."],
  uk: ["Найновіші субтитри залишаються внизу.", "Тут з'являться субтитри наживо."],
  vi: ["Phụ đề mới nhất luôn ở dưới cùng.", "Phụ đề trực tiếp sẽ xuất hiện ở đây."],
};

export function placeholderLanguages(): string[] {
  return Object.keys(LINES);
}

export interface PlaceholderCaption {
  id: string;
  source: string;
  translation: string;
  targetLanguage: string;
}

function shownSource(source: string, target: string): string {
  if (source === "auto") return target === "en" ? "zh-CN" : "en";
  if (source === "zh") return target === "zh-TW" ? "zh-TW" : "zh-CN";
  return source;
}

export function placeholderCaptions(source: string, target: string): PlaceholderCaption[] {
  const src = shownSource(source, target);
  const srcLines = LINES[src] ?? LINES.en;
  const tgtLines = LINES[target] ?? LINES.en;
  const same = src === target;
  return [0, 1].map((r) => ({
    id: `placeholder-${r}`,
    source: same ? tgtLines[r] : srcLines[r],
    translation: same ? "" : tgtLines[r],
    targetLanguage: target,
  }));
}

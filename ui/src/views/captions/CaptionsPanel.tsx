// The main window's dialog while captions are being adjusted: display, preset, size, background, colour,
// alignment and display time, and how many captions fit the box.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { listDisplays, type DisplayInfo } from "../../bridge/bridge";
import { CAPTION_ALIGNS, CAPTION_COLORS, DWELL_SECS, FONT_SCALE_STEPS, PLATE_OPACITY_STEPS, stepFontScale, snapToStep } from "../../settings/model";
import { settingsStore } from "../../settings/store";
import { captionsThatFit, displayPoints, pickDisplay, presetLayout, type Preset } from "./layout";

const DISPLAY_REFRESH_MS = 3000;
const WINDOWS_DISPLAY = /^\\\\\.\\DISPLAY(\d+)$/i;
const MONITOR_NUMBER = /^Monitor #\d+$/;

export function friendlyDisplayName(name: string, index: number, t: (k: string, p?: Record<string, unknown>) => string): string {
  const m = WINDOWS_DISPLAY.exec(name);
  if (m) return t("captionsPanel.displayNumbered", { n: Number(m[1]) });
  if (name === "" || MONITOR_NUMBER.test(name)) return t("captionsPanel.displayNumbered", { n: index + 1 });
  return name;
}

function AlignIcon({ align }: { align: "left" | "center" | "right" }) {
  const x = (w: number) => (align === "left" ? 2 : align === "right" ? 18 - w : (20 - w) / 2);
  return (
    <svg width="16" height="16" viewBox="0 0 20 20" aria-hidden="true">
      {[14, 10, 14, 8].map((w, i) => (
        <rect key={i} x={x(w)} y={3 + i * 4} width={w} height="2" rx="1" fill="currentColor" />
      ))}
    </svg>
  );
}

export function useDisplays(): DisplayInfo[] {
  const [list, setList] = useState<DisplayInfo[]>([]);
  useEffect(() => {
    let alive = true;
    const load = () =>
      listDisplays().then(
        (d) => alive && setList(d),
        () => {},
      );
    void load();
    const id = setInterval(load, DISPLAY_REFRESH_MS);
    return () => {
      alive = false;
      clearInterval(id);
    };
  }, []);
  return list;
}

export function CaptionsPanel({ onDone }: { onDone: () => void }) {
  const { t } = useTranslation();
  const s = settingsStore.use((x) => ({
    monitorName: x.monitorName,
    widthPct: x.widthPct,
    heightPct: x.heightPct,
    fontScale: x.fontScale,
    plateOpacity: x.plateOpacity,
    fontColor: x.fontColor,
    captionAlign: x.captionAlign,
    captionDwellSecs: x.captionDwellSecs,
    captionMode: x.captionMode,
  }));
  const displays = useDisplays();
  const picked = pickDisplay(displays, s.monitorName);
  const D = displayPoints(picked);
  const fit = captionsThatFit(s, D);
  const scale = snapToStep(s.fontScale, FONT_SCALE_STEPS);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onDone();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onDone]);

  const set = settingsStore.set;
  const options = displays.map((d, i) => {
    const label = t("captionsPanel.displaySized", {
      name: friendlyDisplayName(d.name, i, t),
      width: Math.round(displayPoints(d).width),
      height: Math.round(displayPoints(d).height),
    });
    return { value: d.name, label: d.primary ? t("captionsPanel.displayPrimary", { label }) : label, disabled: !d.name && !d.primary };
  });
  if (s.monitorName && !displays.some((d) => d.name === s.monitorName))
    options.push({
      value: s.monitorName,
      label: t("captionsPanel.displayMissing", { name: friendlyDisplayName(s.monitorName, displays.length, t) }),
      disabled: false,
    });
  const selectedDisplay = s.monitorName || picked?.name || "";

  return (
    <div
      className="dialog-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onDone();
      }}
    >
      <div className="dialog captions-panel" role="dialog" aria-modal="true" aria-labelledby="captions-panel-title">
        <header className="dialog__head">
          <h2 id="captions-panel-title">{t("captionsPanel.title")}</h2>
          <button type="button" className="icon-button" aria-label={t("common.close")} onClick={onDone}>
            ×
          </button>
        </header>
        <p className="dialog__hint">{t("captionsPanel.hint")}</p>

        {displays.length > 0 && (
          <label className="row">
            <span>{t("captionsPanel.display")}</span>
            <select value={selectedDisplay} onChange={(e) => set({ monitorName: e.currentTarget.value })}>
              {options.map((o, i) => (
                <option key={`${o.value}-${i}`} value={o.value} disabled={o.disabled}>
                  {o.label}
                </option>
              ))}
            </select>
          </label>
        )}

        <div className="row">
          <span>{t("captionsPanel.preset")}</span>
          {(["meeting", "lowerThird", "stage"] as Preset[]).map((p) => (
            <button key={p} type="button" onClick={() => set(presetLayout(p, D))}>
              {t(`captionsPanel.preset${p[0].toUpperCase()}${p.slice(1)}`)}
            </button>
          ))}
        </div>

        <div className="row">
          <span>{t("captionsPanel.size")}</span>
          <button type="button" aria-label={t("captions.fontDown")} disabled={scale <= 0.5} onClick={() => set({ fontScale: stepFontScale(s.fontScale, -1) })}>
            A−
          </button>
          <span className="row__value">{t("settings.percent", { n: Math.round(s.fontScale * 100) })}</span>
          <button type="button" aria-label={t("captions.fontUp")} disabled={scale >= 6} onClick={() => set({ fontScale: stepFontScale(s.fontScale, 1) })}>
            A+
          </button>
          <span className="row__desc">{fit === 0 ? t("captionsPanel.fitsNone") : t("captionsPanel.fits", { count: fit })}</span>
        </div>

        <div className="row">
          <span>{t("captionsPanel.background")}</span>
          {PLATE_OPACITY_STEPS.map((o) => (
            <button key={o} type="button" aria-pressed={s.plateOpacity === o} onClick={() => set({ plateOpacity: o })}>
              {o === 0 ? t("captionsPanel.backgroundOff") : o === 1 ? t("captionsPanel.backgroundSolid") : t("settings.percent", { n: o * 100 })}
            </button>
          ))}
        </div>

        <div className="row">
          <span>{t("captionsPanel.textColor")}</span>
          {CAPTION_COLORS.map((c) => (
            <button
              key={c}
              type="button"
              className="swatch"
              style={{ background: c }}
              aria-label={c}
              aria-pressed={s.fontColor.toLowerCase() === c}
              onClick={() => set({ fontColor: c })}
            />
          ))}
        </div>

        <div className="row">
          <span>{t("captionsPanel.align")}</span>
          {CAPTION_ALIGNS.map((a) => (
            <button key={a} type="button" aria-pressed={s.captionAlign === a} aria-label={t(`captions.align${a[0].toUpperCase()}${a.slice(1)}`)} onClick={() => set({ captionAlign: a })}>
              <AlignIcon align={a} />
            </button>
          ))}
        </div>

        <label className="row">
          <span>{t("settings.captionDwell")}</span>
          <select value={s.captionDwellSecs} onChange={(e) => set({ captionDwellSecs: Number(e.currentTarget.value) })} aria-describedby="dwell-desc">
            {DWELL_SECS.map((d) => (
              <option key={d} value={d}>
                {d === 0 ? t("settings.captionDwellAlways") : t("settings.dwellSeconds", { n: d })}
              </option>
            ))}
          </select>
          <span id="dwell-desc" className="row__desc">
            {t("settings.captionDwellDesc")}
          </span>
        </label>

        <footer className="dialog__foot">
          <button
            type="button"
            onClick={() =>
              set({
                monitorName: "",
                xPct: 50,
                yPct: 78,
                widthPct: 50,
                heightPct: 34,
                fontScale: 1,
                plateOpacity: 0.6,
                captionAlign: "left",
                captionDwellSecs: 6,
                fontColor: CAPTION_COLORS[0],
              })
            }
          >
            {t("captionsPanel.reset")}
          </button>
          <button type="button" className="primary" onClick={onDone}>
            {t("captions.done")}
          </button>
        </footer>
      </div>
    </div>
  );
}

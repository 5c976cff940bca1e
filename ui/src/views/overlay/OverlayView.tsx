// The caption overlay window: live captions at the bottom of a transparent window, and the edit chrome with which
// the user moves and resizes the box while captions are being adjusted.
import { memo, useEffect, useMemo, useRef, useState, type CSSProperties, type PointerEvent as ReactPointerEvent } from "react";
import {
  emitToWindow,
  hasDesktopBridge,
  invokeCommand,
  listenEvent,
  logToCore,
} from "../../bridge/bridge";
import { defaultLanguage } from "../../i18n/i18n";
import { loadSettings } from "../../settings/store";
import { captionRows } from "../captions/layout";
import {
  applyCaptionEvent,
  applyPlaybackEvent,
  emptyOverlayState,
  expireCaptions,
  tokenize,
  type Lane,
  type OverlayCaption,
  type OverlayState,
} from "./captions";
import { captionFontLangs, ensureCaptionFonts } from "./fonts";
import { placeholderCaptions, type PlaceholderCaption } from "./placeholders";

export interface OverlayLook {
  fontScale: number;
  plateOpacity: number;
  fontColor: string;
  captionAlign: "left" | "center" | "right";
  captionDwellSecs: number;
  captionMode: "both" | "translation" | "source";
  overlayLabel: string;
  ownLabels: { you: string; heard: string; speaking: string; failed: string; skipped: string };
  speakerLabel: string;
  editLabels: { fontDown: string; fontUp: string; done: string };
}

export const DEFAULT_LOOK: OverlayLook = {
  fontScale: 1,
  plateOpacity: 0.6,
  fontColor: "#f5f8f3",
  captionAlign: "left",
  captionDwellSecs: 6,
  captionMode: "both",
  overlayLabel: "Caption overlay",
  ownLabels: { you: "You", heard: "they heard", speaking: "Speaking", failed: "Failed", skipped: "Skipped to catch up" },
  speakerLabel: "Speaker {{n}}",
  editLabels: { fontDown: "Smaller text", fontUp: "Larger text", done: "Done" },
};

const EXPIRY_TICK_MS = 500;
const TOOLBAR_CHECK_MS = 500;
const PREVIEW_MS = 2400;
const MAX_EDIT_SAMPLES = 24;

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => !!v && typeof v === "object" && !Array.isArray(v);

/** Takes every look field present in an "overlay-config" payload; the rest stays. */
export function mergeLook(look: OverlayLook, p: Obj): OverlayLook {
  const next = { ...look };
  if (typeof p.fontScale === "number") next.fontScale = p.fontScale;
  if (typeof p.plateOpacity === "number") next.plateOpacity = p.plateOpacity;
  if (typeof p.fontColor === "string") next.fontColor = p.fontColor;
  if (p.captionAlign === "left" || p.captionAlign === "center" || p.captionAlign === "right") next.captionAlign = p.captionAlign;
  if (typeof p.captionDwellSecs === "number") next.captionDwellSecs = p.captionDwellSecs;
  if (p.captionMode === "both" || p.captionMode === "translation" || p.captionMode === "source") next.captionMode = p.captionMode;
  if (typeof p.overlayLabel === "string") next.overlayLabel = p.overlayLabel;
  if (typeof p.speakerLabel === "string") next.speakerLabel = p.speakerLabel;
  if (isObj(p.ownLabels)) next.ownLabels = { ...look.ownLabels, ...(p.ownLabels as Partial<OverlayLook["ownLabels"]>) };
  if (isObj(p.editLabels)) next.editLabels = { ...look.editLabels, ...(p.editLabels as Partial<OverlayLook["editLabels"]>) };
  return next;
}

const dwellMs = (secs: number) => (secs === 0 ? Infinity : secs * 1000);

// Built-in demo lines for a plain browser during development.
function demoEvent(n: number): Obj {
  const mk = (type: string, id: string, src: string, tr: string) => ({
    type,
    sessionId: "demo",
    payload: { segmentId: id, source: { finalText: src, pendingText: "" }, translation: { finalText: tr, pendingText: "" }, targetLanguage: "zh-CN" },
  });
  switch (n) {
    case 0:
      return mk("caption.close", "demo-1", "Enemy A site, don't push.", "A 点有人，别前压。");
    case 1:
      return mk("caption.update", "demo-2", "I think we should", "");
    case 2:
      return mk("caption.update", "demo-2", "I think we should rotate B", "");
    default:
      return mk("caption.close", "demo-2", "I think we should rotate B together.", "我觉得我们应该一起转B点。");
  }
}

function editSamples(placeholders: PlaceholderCaption[], rows: number): OverlayCaption[] {
  const P = placeholders.length;
  if (P === 0) return [];
  const count = Math.min(MAX_EDIT_SAMPLES, rows + 1);
  const out: OverlayCaption[] = [];
  for (let i = 0; i < count; i++) {
    const ph = placeholders[(((P - 1 - (count - 1 - i)) % P) + P) % P];
    out.push({
      segmentId: `${ph.id}-${i}`,
      source: { finalText: ph.source, pendingText: "" },
      translation: { finalText: ph.translation, pendingText: "" },
      targetLanguage: ph.targetLanguage,
      startMs: 0,
      endMs: 0,
      status: "closed",
      expiresAt: Infinity,
    });
  }
  return out;
}

function Tokens({ lane, full }: { lane: Lane; full?: Lane }) {
  return (
    <>
      {tokenize(lane, full).map((t) => (
        <span key={t.key} className={t.pending ? "caption-token caption-token--pending" : "caption-token"}>
          {t.text}
        </span>
      ))}
    </>
  );
}

const blank = (l: Lane) => (l.finalText + l.pendingText).trim() === "";
const group = (c: OverlayCaption) => c.sourceSegmentId ?? (c.ttsStatus === undefined ? c.segmentId : undefined);

export const CaptionStack = memo(function CaptionStack({ captions, look }: { captions: OverlayCaption[]; look: OverlayLook }) {
  return (
    <section className="caption-stack" aria-live="polite">
      {captions.map((c, i) => {
        const prev = i > 0 ? captions[i - 1] : undefined;
        const own = c.speaker === "self";
        const continued = own && prev?.speaker === "self" && group(prev) !== undefined && group(prev) === group(c);
        const classes = ["caption-item", `caption-item--${c.status}`];
        if (own) classes.push("caption-item--own");
        if (c.retained) classes.push("caption-item--retained");
        return (
          <article key={c.segmentId} className={classes.join(" ")} data-testid="caption-item">
            {own && (
              <div className={continued ? "caption-own-head caption-own-head--continued" : "caption-own-head"}>
                {!continued && (
                  <>
                    <span className="caption-own-you">{look.ownLabels.you}</span>
                    <span className="caption-own-arrow"> → </span>
                    <span className="caption-own-heard">{look.ownLabels.heard}</span>
                  </>
                )}
                {c.playing && (
                  <span className="caption-own-bars" role="img" aria-label={look.ownLabels.speaking}>
                    <i />
                    <i />
                    <i />
                  </span>
                )}
                {c.ttsStatus === "error" && (
                  <span className={c.errorCode === "voice_backlog_skipped" ? "caption-own-skipped" : "caption-own-failed"}>
                    {c.errorCode === "voice_backlog_skipped" ? look.ownLabels.skipped : look.ownLabels.failed}
                  </span>
                )}
              </div>
            )}
            {c.speakerLabel && c.speakerLabel !== prev?.speakerLabel && (
              <div className="caption-speaker">{look.speakerLabel.split("{{n}}").join(c.speakerLabel)}</div>
            )}
            {!(c.sameLanguage === true && !blank(c.translation)) && (
              <div className="caption-source">
                <Tokens lane={c.source} full={c.fullSource} />
              </div>
            )}
            {!blank(c.translation) ? (
              <div className="caption-translation" lang={c.targetLanguage || undefined}>
                <Tokens lane={c.translation} />
              </div>
            ) : c.status === "open" ? (
              <div className="caption-dots" aria-hidden="true">
                <i />
                <i />
                <i />
              </div>
            ) : null}
          </article>
        );
      })}
    </section>
  );
});

type Corner = "nw" | "ne" | "sw" | "se";

export function OverlayView() {
  const [look, setLook] = useState<OverlayLook>(DEFAULT_LOOK);
  const [state, setState] = useState<OverlayState>(emptyOverlayState);
  const [editing, setEditing] = useState(false);
  const [margins, setMargins] = useState({ padX: 12, band: 48 });
  const [locked, setLocked] = useState(true);
  const [active, setActive] = useState(false);
  const [winHeight, setWinHeight] = useState(() => (typeof window !== "undefined" ? window.innerHeight : 0));
  const [preview, setPreview] = useState<{ corner: Corner; dx: number; dy: number } | null>(null);
  const [toolbarAbove, setToolbarAbove] = useState(false);
  const [placeholders, setPlaceholders] = useState<PlaceholderCaption[]>(() => placeholderCaptions("auto", defaultLanguage));

  const lookRef = useRef(look);
  lookRef.current = look;
  const activeRef = useRef(active);
  activeRef.current = active;

  useEffect(() => {
    let alive = true;
    const offs: Array<() => void> = [];
    const sub = (name: string, fn: (p: unknown) => void) =>
      listenEvent(name, fn).then((off) => {
        if (!off) return;
        if (alive) offs.push(off);
        else off();
      });
    const dwell = () => dwellMs(lookRef.current.captionDwellSecs);

    logToCore("info", `overlay: mounted (ua: ${navigator.userAgent})`);
    void loadSettings().then((s) => {
      if (!alive) return;
      setLook((l) => mergeLook(l, s as Obj));
      if (s.sourceLanguage !== undefined || s.targetLanguage !== undefined)
        setPlaceholders(placeholderCaptions(s.sourceLanguage ?? "auto", s.targetLanguage ?? defaultLanguage));
      void ensureCaptionFonts(captionFontLangs(s.sourceLanguage ?? "auto", s.targetLanguage ?? defaultLanguage), s.captionCjkFont ?? true);
    });
    void sub("caption-event", (p) => setState((s) => applyCaptionEvent(s, p, Date.now(), dwell())));
    void sub("voice-playback", (p) => setState((s) => applyPlaybackEvent(s, p, Date.now(), dwell())));
    void sub("overlay-config", (p) => {
      if (!isObj(p)) return;
      setLook((l) => mergeLook(l, p));
      if (Array.isArray(p.placeholders)) setPlaceholders(p.placeholders as PlaceholderCaption[]);
      if (Array.isArray(p.captionFontLangs)) void ensureCaptionFonts(p.captionFontLangs as string[]);
    }).then(() => {
      if (alive) emitToWindow("main", "overlay-config-request", null);
    });
    void sub("overlay-editing", (p) => {
      const o = isObj(p) ? p : {};
      setEditing(o.on === true);
      if (typeof o.padX === "number" && typeof o.band === "number") setMargins({ padX: o.padX, band: o.band });
      setPreview(null);
    });
    const applySnapshot = (p: unknown, clearOnEnd: boolean) => {
      if (!isObj(p)) return;
      const nowActive = p.status === "connecting" || p.status === "running";
      setLocked(p.overlayLocked === true);
      if (clearOnEnd && activeRef.current && !nowActive) setState(emptyOverlayState());
      setActive(nowActive);
    };
    void sub("session-state", (p) => applySnapshot(p, true));
    invokeCommand("get_session_state").then(
      (v) => alive && applySnapshot(v, false),
      () => {},
    );

    const tick = setInterval(
      () => setState((s) => expireCaptions(s, Date.now(), dwell(), activeRef.current)),
      EXPIRY_TICK_MS,
    );
    let demo: ReturnType<typeof setInterval> | undefined;
    if (!hasDesktopBridge()) {
      demo = setInterval(() => {
        const n = Math.floor(Date.now() / PREVIEW_MS) % 4;
        setState((s) => applyCaptionEvent(s, demoEvent(n), Date.now(), dwell()));
      }, PREVIEW_MS);
    }
    const onResize = () => setWinHeight(window.innerHeight);
    window.addEventListener("resize", onResize);
    return () => {
      alive = false;
      for (const off of offs) off();
      clearInterval(tick);
      if (demo) clearInterval(demo);
      window.removeEventListener("resize", onResize);
    };
  }, []);

  // While editing, the toolbar moves above the box when the window reaches below the screen's usable area.
  useEffect(() => {
    if (!editing) return;
    const check = () => {
      const bottom = window.screenY + window.outerHeight;
      const avail = (window.screen as Screen & { availTop?: number }).availTop ?? 0;
      setToolbarAbove(bottom - (avail + window.screen.availHeight) > 8);
    };
    check();
    const id = setInterval(check, TOOLBAR_CHECK_MS);
    return () => clearInterval(id);
  }, [editing]);

  const shown = useMemo(() => {
    if (editing && !active && state.captions.length === 0) {
      const rows = captionRows(Math.max(0, winHeight - 2 * margins.band), look.fontScale, look.captionMode, { main: 1, secondary: 1 });
      return editSamples(placeholders, rows);
    }
    return state.captions;
  }, [editing, active, state.captions, winHeight, margins.band, look.fontScale, look.captionMode, placeholders]);

  const classes = ["overlay-shell"];
  if (look.captionMode === "translation") classes.push("caption-hide-source");
  if (look.captionMode === "source") classes.push("caption-source-only");
  if (look.plateOpacity > 0) classes.push("overlay-shell--plate");
  if (look.plateOpacity >= 0.6) classes.push("overlay-shell--plate-solid");
  classes.push(locked ? "overlay-shell--locked" : "overlay-shell--unlocked");
  if (editing) classes.push("overlay-root--editing");

  const style = {
    "--caption-plate-opacity": String(look.plateOpacity),
    "--caption-font-scale": String(look.fontScale),
    "--caption-color": look.fontColor,
    "--caption-align": look.captionAlign,
    "--edit-pad-x": `${margins.padX}px`,
    "--edit-band": `${margins.band}px`,
  } as CSSProperties;

  const onMouseDown = (e: React.MouseEvent) => {
    if (locked || e.button !== 0) return;
    if ((e.target as HTMLElement).closest("button, .overlay-handle")) return;
    invokeCommand("arm_overlay_drag").catch(() => {});
  };

  const dragStart = useRef<{ corner: Corner; x: number; y: number } | null>(null);
  const onHandleDown = (corner: Corner) => (e: ReactPointerEvent) => {
    if (e.button !== 0) return;
    e.stopPropagation();
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
    dragStart.current = { corner, x: e.clientX, y: e.clientY };
    setPreview({ corner, dx: 0, dy: 0 });
  };
  const onHandleMove = (e: ReactPointerEvent) => {
    const d = dragStart.current;
    if (!d) return;
    setPreview({ corner: d.corner, dx: e.clientX - d.x, dy: e.clientY - d.y });
  };
  const onHandleUp = (e: ReactPointerEvent) => {
    const d = dragStart.current;
    dragStart.current = null;
    setPreview(null);
    if (!d) return;
    const dw = e.clientX - d.x;
    const dh = e.clientY - d.y;
    if (dw !== 0 || dh !== 0) invokeCommand("resize_overlay_box", { dw, dh, anchor: d.corner }).catch(() => {});
  };

  // The previewed box: the dragged corner's sides follow the pointer, each inset at least 0.
  const inset = { top: margins.band, bottom: margins.band, left: margins.padX, right: margins.padX };
  if (preview) {
    if (preview.corner.includes("n")) inset.top = Math.max(0, inset.top + preview.dy);
    if (preview.corner.includes("s")) inset.bottom = Math.max(0, inset.bottom - preview.dy);
    if (preview.corner.includes("w")) inset.left = Math.max(0, inset.left + preview.dx);
    if (preview.corner.includes("e")) inset.right = Math.max(0, inset.right - preview.dx);
  }
  const boxStyle: CSSProperties = { top: inset.top, bottom: inset.bottom, left: inset.left, right: inset.right };

  return (
    <main
      className={classes.join(" ")}
      style={style}
      aria-label={look.overlayLabel}
      onMouseDown={onMouseDown}
      data-window-drag-region={locked ? undefined : "true"}
    >
      {editing && (
        <>
          <div className="overlay-backing" style={boxStyle} />
          <div className="overlay-frame" style={boxStyle} />
          {(["nw", "ne", "sw", "se"] as Corner[]).map((c) => (
            <div
              key={c}
              className={`overlay-handle overlay-handle--${c}`}
              style={{
                top: c[0] === "n" ? inset.top : undefined,
                bottom: c[0] === "s" ? inset.bottom : undefined,
                left: c[1] === "w" ? inset.left : undefined,
                right: c[1] === "e" ? inset.right : undefined,
              }}
              onPointerDown={onHandleDown(c)}
              onPointerMove={onHandleMove}
              onPointerUp={onHandleUp}
            />
          ))}
          <div className={toolbarAbove ? "overlay-edit-chip overlay-edit-chip--above" : "overlay-edit-chip"}>
            <button type="button" title={look.editLabels.fontDown} aria-label={look.editLabels.fontDown} onClick={() => emitToWindow("main", "overlay-intent", { type: "fontStep", delta: -1 })}>
              A−
            </button>
            <button type="button" title={look.editLabels.fontUp} aria-label={look.editLabels.fontUp} onClick={() => emitToWindow("main", "overlay-intent", { type: "fontStep", delta: 1 })}>
              A+
            </button>
            <button type="button" onClick={() => emitToWindow("main", "overlay-intent", { type: "editDone" })}>
              ✓ {look.editLabels.done}
            </button>
          </div>
        </>
      )}
      <CaptionStack captions={shown} look={look} />
    </main>
  );
}

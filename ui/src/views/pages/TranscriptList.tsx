// A transcript: used live on Home and History, and for a saved session.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { TranscriptEntry } from "../../session/store";
import { Icon } from "../common/Icon";

const COPIED_MS = 1500;

function timeOf(at: number, locale: string): string {
  if (!at) return "--:--:--";
  return new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" }).format(at);
}

export function TranscriptList({
  entries,
  live,
  onSkip,
  emptyText,
}: {
  entries: TranscriptEntry[];
  live: boolean;
  onSkip?: (utteranceId: number) => void;
  emptyText: string;
}) {
  const { t, i18n } = useTranslation();
  const end = useRef<HTMLLIElement>(null);
  useEffect(() => {
    if (live) end.current?.scrollIntoView?.({ block: "end" });
  }, [entries, live]);
  if (entries.length === 0) return <p className="transcript__empty">{emptyText}</p>;
  return (
    <ol className="transcript">
      {entries.map((e, i) => {
        const prev = i > 0 ? entries[i - 1] : undefined;
        const own = e.direction === "out";
        const continued = own && prev?.direction === "out" && e.sourceSegmentId !== undefined && prev.sourceSegmentId === e.sourceSegmentId;
        const classes = ["transcript__entry"];
        if (own) classes.push("transcript__entry--own");
        if (continued) classes.push("transcript__entry--continued");
        if (e.pending) classes.push("transcript__entry--pending");
        let stateTitle: string | null = null;
        if (own && e.status === "speaking") stateTitle = t("voice.statusSpeaking");
        else if (own && e.status === "error")
          stateTitle = e.errorCode === "voice_backlog_skipped" ? t("voice.statusSkipped") : t("voice.statusError");
        else if (own && e.status === "dropped") stateTitle = t("history.dropped");
        return (
          <li key={e.id} className={classes.join(" ")}>
            <time className="transcript__time" style={continued ? { visibility: "hidden" } : undefined}>
              {timeOf(e.at, i18n.language)}
            </time>
            {!own && e.speaker === "self" && <span className="chip">{t("history.selfSpeaker")}</span>}
            {!own && e.speakerLabel && <span className="chip">{t("captions.speaker", { n: e.speakerLabel })}</span>}
            {stateTitle && <span className="transcript__state" title={stateTitle} aria-label={stateTitle} />}
            {e.translated && <p className="transcript__translated">{e.translated}</p>}
            <p className="transcript__source">{e.source}</p>
            {onSkip && own && (e.status === "translating" || e.status === "speaking") && e.utteranceId !== undefined && (
              <button type="button" onClick={() => onSkip(e.utteranceId!)}>
                {t("home.dropUtterance")}
              </button>
            )}
          </li>
        );
      })}
      <li ref={end} aria-hidden="true" />
    </ol>
  );
}

export function CopyButton({ produce, showLabel }: { produce: () => string | undefined | Promise<string | undefined>; showLabel?: boolean }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async () => {
    const text = await produce();
    if (!text) return;
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  const label = copied ? t("history.copied") : t("history.copy");
  return (
    <button type="button" className="copy-button" aria-label={label} title={label} onClick={() => void copy()}>
      <Icon name={copied ? "check" : "copy"} />
      {showLabel && <span> {label}</span>}
    </button>
  );
}

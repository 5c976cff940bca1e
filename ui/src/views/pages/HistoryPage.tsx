// History: finished sessions, one session's transcript, and the session in progress.
import { Icon } from "../common/Icon";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { invokeCommand } from "../../bridge/bridge";
import { languageLabel, t as tt } from "../../i18n/i18n";
import { dropUtterance } from "../../session/controller";
import { sessionStore, type TranscriptEntry } from "../../session/store";
import type { HistorySummary } from "../main/homeLogic";
import { inProgress, mainStore, reloadHistory } from "../main/mainState";
import { CopyButton, TranscriptList } from "./TranscriptList";
import { copyDuration, rowToEntry, transcriptCopyText, type HistoryRow } from "./transcript";

function copyLabels() {
  return { interpreter: tt("history.interpretedTag"), me: tt("history.selfSpeaker"), speaker: (n: string) => tt("captions.speaker", { n }) };
}

function durationText(s: HistorySummary): string {
  const { m, s: sec } = copyDuration(s.startedAtMs, s.endedAtMs);
  return m > 0 ? tt("history.duration", { m, s: sec }) : tt("history.durationSeconds", { s: sec });
}

function dateTime(ms: number, locale: string): string {
  return new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(ms);
}

export function sessionCopyTitle(s: HistorySummary | undefined, locale: string): string {
  if (!s) return "Tolvex";
  const parts = [dateTime(s.startedAtMs, locale), durationText(s)];
  if (s.sourceLanguage && s.targetLanguage) parts.push(`${languageLabel(s.sourceLanguage)} → ${languageLabel(s.targetLanguage)}`);
  return `Tolvex · ${parts.join(" · ")}`;
}

async function readSession(fileName: string): Promise<TranscriptEntry[] | undefined> {
  const v = await invokeCommand<{ entries?: HistoryRow[] }>("read_history", { fileName });
  return (v?.entries ?? []).map(rowToEntry);
}

export function HistoryPage() {
  const { t, i18n } = useTranslation();
  const history = mainStore.use((m) => m.history) ?? [];
  const openName = mainStore.use((m) => m.historyOpen);
  const status = sessionStore.use((s) => s.status);
  const transcript = sessionStore.use((s) => s.transcript);
  const kind = sessionStore.use((s) => s.snapshot?.kind);
  const busy = inProgress(status);
  const [open, setOpen] = useState<{ fileName: string; entries: TranscriptEntry[] } | null>(null);
  const [liveOpen, setLiveOpen] = useState(false);
  const [requested, setRequested] = useState<string | null>(null);

  const openSession = async (fileName: string) => {
    try {
      const entries = await readSession(fileName);
      setOpen({ fileName, entries: entries ?? [] });
    } catch {
      void reloadHistory();
    }
  };
  // A session opened from Home arrives through the main view's state.
  if (openName && openName !== requested) {
    setRequested(openName);
    void openSession(openName);
  }
  const close = () => {
    setOpen(null);
    setRequested(null);
    mainStore.set({ historyOpen: null });
  };
  const summaryOf = (fileName: string) => history.find((h) => h.fileName === fileName);
  const labels = copyLabels();
  const liveTitle = `Tolvex · ${t("history.liveSession")}`;

  if (open) {
    return (
      <section className="page history">
        <header className="page__head">
          <button type="button" onClick={close}>
            ← {t("history.back")}
          </button>
          <CopyButton showLabel produce={() => transcriptCopyText(sessionCopyTitle(summaryOf(open.fileName), i18n.language), open.entries, labels)} />
        </header>
        <TranscriptList entries={open.entries} live={false} emptyText={t("history.emptySession")} />
      </section>
    );
  }
  if (liveOpen && busy) {
    return (
      <section className="page history">
        <header className="page__head">
          <button type="button" onClick={() => setLiveOpen(false)}>
            ← {t("history.back")}
          </button>
          <CopyButton showLabel produce={() => transcriptCopyText(liveTitle, transcript, labels)} />
        </header>
        <TranscriptList
          entries={transcript}
          live
          onSkip={kind === "interpreter" ? (id) => void dropUtterance(id) : undefined}
          emptyText={t("history.listening")}
        />
      </section>
    );
  }
  const captions = history.reduce((n, h) => n + (h.entryCount || 0), 0);
  return (
    <section className="page history">
      <h1>{t("history.title")}</h1>
      <div className="page__toolbar">
        <span>
          {t("history.sessionsCount", { count: history.length })} · {t("history.captionsCount", { count: captions })}
        </span>
        <button type="button" onClick={() => void reloadHistory()}>
          {t("history.refresh")}
        </button>
        <button
          type="button"
          className="link"
          disabled={history.length === 0}
          onClick={async () => {
            await invokeCommand("delete_all_history").catch(() => {});
            close();
            void reloadHistory();
          }}
        >
          {t("history.deleteAll")}
        </button>
      </div>
      <ul className="history__list">
        {busy && (
          <li className="history__row history__row--live">
            <button type="button" onClick={() => setLiveOpen(true)}>
              <span className="live__dot" aria-hidden="true" /> {t("history.liveSession")} · {t("history.live")} ·{" "}
              {t("history.captionsCount", { count: transcript.length })}
            </button>
            <CopyButton produce={() => transcriptCopyText(liveTitle, transcript, labels)} />
          </li>
        )}
        {history.length === 0 && !busy && <li className="history__empty">{t("history.empty")}</li>}
        {history.map((h) => (
          <li key={h.fileName} className="history__row">
            <button type="button" onClick={() => void openSession(h.fileName)}>
              <span>{dateTime(h.startedAtMs, i18n.language)}</span>
              <span className="history__meta">
                {t("history.captionsCount", { count: h.entryCount })} · {durationText(h)}
              </span>
            </button>
            <CopyButton
              produce={async () => {
                try {
                  const entries = await readSession(h.fileName);
                  return entries ? transcriptCopyText(sessionCopyTitle(h, i18n.language), entries, labels) : undefined;
                } catch {
                  return undefined;
                }
              }}
            />
            <button
              type="button"
              className="icon-button"
              title={t("history.deleteSession")}
              aria-label={t("history.deleteSession")}
              onClick={async () => {
                await invokeCommand("delete_history", { fileName: h.fileName }).catch(() => {});
                if (open && (open as { fileName: string }).fileName === h.fileName) close();
                void reloadHistory();
              }}
            >
              <Icon name="trash" />
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

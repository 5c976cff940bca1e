// Home: the live transcript or recent sessions on the left, the session card or the launcher on the right.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invokeCommand, recordClientEvent } from "../../bridge/bridge";
import { languageLabel } from "../../i18n/i18n";
import { settingsStore } from "../../settings/store";
import { dropUtterance } from "../../session/controller";
import { sessionStore } from "../../session/store";
import { TranscriptList } from "../pages/TranscriptList";
import { SessionCard } from "../card/SessionCard";
import { durationParts, groupByDay, type DayHeading, type HistorySummary } from "./homeLogic";
import { Launcher, type ProbeState } from "./Launcher";
import { inProgress, mainStore, openWizard, showHistory } from "./mainState";
import { WhatsNewSlot } from "./WhatsNewSlot";

const PROBE_EVERY_MS = 3000;

function useVirtualMicProbe(enabled: boolean): ProbeState {
  const [state, setState] = useState<ProbeState>({ cable: null, driverOutdated: false, krispPresent: false });
  const reported = useRef(false);
  const stateRef = useRef(state);
  stateRef.current = state;
  useEffect(() => {
    if (!enabled) return;
    let alive = true;
    const probe = async () => {
      let next: ProbeState;
      try {
        const r = await invokeCommand<Record<string, unknown>>("probe_virtual_mic");
        next = {
          cable: r ? !!r.cable : null,
          driverOutdated: r?.driverOutdated === true,
          krispPresent: r?.krispPresent === true,
        };
      } catch {
        next = { cable: false, driverOutdated: false, krispPresent: false };
      }
      if (!alive) return;
      setState(next);
      if (!reported.current) {
        reported.current = true;
        recordClientEvent("virtual_mic_probe", { surface: "launcher", found: next.cable, driverOutdated: next.driverOutdated, krispPresent: next.krispPresent });
      }
    };
    void probe();
    const id = setInterval(() => {
      const s = stateRef.current;
      if (s.cable === false || s.driverOutdated) void probe();
    }, PROBE_EVERY_MS);
    return () => {
      alive = false;
      clearInterval(id);
    };
  }, [enabled]);
  return state;
}

function headingText(h: DayHeading, t: (k: string) => string, locale: string): string {
  if (h.kind === "today") return t("home.today");
  if (h.kind === "yesterday") return t("home.yesterday");
  return new Intl.DateTimeFormat(locale, { month: "short", day: "numeric", ...(h.withYear ? { year: "numeric" } : {}) }).format(h.at);
}

export function sessionTitle(s: HistorySummary, t: (k: string) => string, time: string): { title: string; pair: boolean } {
  if (!s.targetLanguage) return { title: time, pair: false };
  const target = languageLabel(s.targetLanguage);
  if (!s.sourceLanguage) return { title: target, pair: true };
  const source = s.sourceLanguage === "auto" ? t("home.autoDetect") : languageLabel(s.sourceLanguage);
  return { title: `${source} → ${target}`, pair: true };
}

function Recent({ history }: { history: HistorySummary[] }) {
  const { t, i18n } = useTranslation();
  const now = Date.now();
  const timeFmt = new Intl.DateTimeFormat(i18n.language, { hour: "2-digit", minute: "2-digit" });
  return (
    <section className="recent">
      <header className="recent__head">
        <h2>{t("home.recent")}</h2>
        <button type="button" className="link" onClick={() => showHistory(null)}>
          {t("home.viewAll")}
        </button>
      </header>
      {groupByDay(history, now).map((g) => (
        <div key={g.key} className="recent__day">
          <h3>{headingText(g.heading, t, i18n.language)}</h3>
          {g.sessions.map((s) => {
            const time = timeFmt.format(s.startedAtMs);
            const { title, pair } = sessionTitle(s, t, time);
            const kindLabel = s.kind === "interpreter" ? t("launcher.tabInterpreter") : s.kind === "captions" ? t("launcher.tabCaptions") : "";
            const { h, m } = durationParts(s.startedAtMs, s.endedAtMs);
            return (
              <button key={s.fileName} type="button" className="recent__row" onClick={() => showHistory(s.fileName)}>
                <span className={`recent__icon recent__icon--${s.kind ?? "none"}`} aria-hidden="true" />
                <span className="recent__title">{title}</span>
                <span className="recent__meta">{[pair ? time : "", kindLabel].filter(Boolean).join(" · ")}</span>
                <span className="recent__duration">{h > 0 ? t("common.durationHm", { h, m }) : t("common.durationM", { m })}</span>
              </button>
            );
          })}
        </div>
      ))}
    </section>
  );
}

function SetupGuide({ probe }: { probe: ProbeState }) {
  const { t } = useTranslation();
  const wizardDone = settingsStore.use((s) => s.voiceWizardDone);
  const micMode = settingsStore.use((s) => s.micMode);
  const linkUp = mainStore.use((m) => m.micLink?.up === true);
  const ready = probe.cable === true && !probe.driverOutdated;
  const steps = [
    { done: ready && wizardDone, title: t("wizard.installTitleMac"), body: [t("home.guideInstallBodyMac")] },
    {
      done: linkUp,
      title: t("home.guidePickTitle", { device: "Tolvex Microphone" }),
      body: [t("home.guidePickBody"), t("launcher.noiseSuppressionHint"), ...(probe.krispPresent ? [t("launcher.krispWarning")] : [])],
    },
    { done: false, title: t("home.guideHeadphonesTitle"), body: [t("home.guideHeadphonesBody")] },
  ];
  return (
    <section className="guide">
      <h2>{t("home.guideTitle")}</h2>
      <ol>
        {steps.map((s, i) => (
          <li key={i} className={s.done ? "guide__step guide__step--done" : "guide__step"}>
            <span className="guide__num">{s.done ? "✓" : i + 1}</span>
            <div>
              <h3>{s.title}</h3>
              {s.body.map((b) => (
                <p key={b}>{b}</p>
              ))}
              {i === 0 && !s.done && probe.cable !== null && (
                <button type="button" onClick={() => openWizard()}>
                  {ready ? t("launcher.setupCta") : t("wizard.installStart")}
                </button>
              )}
            </div>
          </li>
        ))}
      </ol>
      <footer>
        <p>{t("home.guideCaptionsNote")}</p>
        {micMode === "voiceOut" && (
          <button type="button" className="link" onClick={() => settingsStore.set({ launcherTab: "captions", micMode: "off" })}>
            {t("home.guideSwitchCaptions")}
          </button>
        )}
      </footer>
    </section>
  );
}

export function Home() {
  const { t } = useTranslation();
  const status = sessionStore.use((s) => s.status);
  const transcript = sessionStore.use((s) => s.transcript);
  const kind = sessionStore.use((s) => s.snapshot?.kind);
  const history = mainStore.use((m) => m.history);
  const micMode = settingsStore.use((s) => s.micMode);
  const busy = inProgress(status);
  const probe = useVirtualMicProbe(!busy && (micMode === "voiceOut" || (history !== null && history.length === 0)));
  const showGuide = !busy && history !== null && history.length === 0;

  return (
    <div className="home">
      {!busy && !showGuide && <WhatsNewSlot />}
      <div className="home__stage">
        {busy ? (
          <section className="live">
            <h2>
              <span className="live__dot" aria-hidden="true" /> {t("home.transcript")}
            </h2>
            <TranscriptList
              entries={transcript}
              live
              onSkip={kind === "interpreter" ? (id) => void dropUtterance(id) : undefined}
              emptyText={t("history.listening")}
            />
          </section>
        ) : history === null ? (
          <div className="home__loading" aria-busy="true" />
        ) : history.length === 0 ? (
          <SetupGuide probe={probe} />
        ) : (
          <Recent history={history} />
        )}
      </div>
      <aside className="home__rail">{busy ? <SessionCard host="home" /> : <Launcher probe={probe} />}</aside>
    </div>
  );
}

// The controls of a running session in compact form, shown in the floating card window and on Home.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { emitToWindow, invokeCommand, isMacPlatform } from "../../bridge/bridge";
import { languageLabel } from "../../i18n/i18n";
import { settingsStore } from "../../settings/store";
import {
  dropUtterance,
  resumeVoiceLane,
  setCardCollapsed,
  setCardVisible,
  setEditing,
  setLaneMode,
  setMonitorGain,
  setOverlayHidden,
  stopSession,
} from "../../session/controller";
import { sessionStore } from "../../session/store";
import { Icon } from "../common/Icon";
import { behindMs, displayStatus, formatTimer, hotkeyKeys, utteranceStatusKey } from "./logic";

export type CardHost = "float" | "home";

const TIMER_MS = 1000;

function useNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), TIMER_MS);
    return () => clearInterval(id);
  }, []);
  return now;
}

function useCardModel() {
  const { t } = useTranslation();
  const snapshot = sessionStore.use((s) => s.snapshot);
  const status = sessionStore.use((s) => s.status);
  const backlog = sessionStore.use((s) => s.playbackBehindMs);
  const muted = sessionStore.use((s) => s.monitorMutedNoHeadphones);
  const hotkey = settingsStore.use((s) => s.voiceModeHotkey);
  const passthrough = settingsStore.use((s) => s.voicePassthroughEnabled);
  const shown = displayStatus(status, snapshot);
  const interpreter = snapshot?.kind === "interpreter";
  const laneEnded = interpreter && snapshot?.voiceLane === "ended";
  const parked = interpreter && snapshot?.voiceLane === "parked";
  const connecting = shown === "connecting";
  const direct = snapshot?.laneMode === "direct";
  const modeShown = interpreter && !laneEnded && isMacPlatform();
  const utterance = connecting ? null : (snapshot?.lastUtterance ?? null);
  const keys = hotkeyKeys(hotkey, passthrough);
  const hint = keys ? t("card.hotkeyHint", { key: keys }) : "";
  return {
    t,
    snapshot,
    shown,
    interpreter,
    laneEnded,
    parked,
    connecting,
    direct,
    modeShown,
    utterance,
    muted,
    passthrough,
    behind: behindMs(snapshot, backlog),
    modeHint: t("card.modeToggle") + hint,
    resumeHint: t("card.resumeHint") + hint,
  };
}

function StatusDot({ status }: { status: string }) {
  return <span className={`status-dot status-dot--${status}`} aria-hidden="true" />;
}

function LevelMeter({ busy }: { busy: boolean }) {
  return (
    <span className={busy ? "level-meter level-meter--busy" : "level-meter"} aria-hidden="true">
      <i />
      <i />
      <i />
    </span>
  );
}

const utteranceText = (u: { translatedText?: string; sourceText?: string }) => u.translatedText || u.sourceText || "";
const inFlight = (s: string | undefined) => s === "translating" || s === "speaking";

export function SessionCard({ host }: { host: CardHost }) {
  const m = useCardModel();
  const { t, snapshot } = m;
  const now = useNow();
  const voice = settingsStore.use((s) => s.voiceOutVoice);
  if (!snapshot) return null;
  const pair = snapshot.languagePair ?? {};
  const theirs = pair.theirs === "auto" || !pair.theirs ? t("home.autoDetect") : languageLabel(pair.theirs);
  const mine = pair.mine ? languageLabel(pair.mine) : "";
  const running = m.shown === "running";
  const gain = typeof snapshot.monitorGain === "number" ? snapshot.monitorGain : 0;
  const locked = snapshot.overlayLocked !== false;

  return (
    <section className="session-card session-card--control" data-host={host} aria-label={t("card.title")}>
      <div className="session-card__head" data-window-drag-region={host === "float" ? "true" : undefined}>
        {host === "home" ? <LevelMeter busy={!running} /> : <StatusDot status={m.shown} />}
        <span className="session-card__status">{t(`status.${m.shown}`)}</span>
        {m.modeShown && m.direct && <span className="session-card__badge">{t("card.modeDirect")}</span>}
        {running && m.behind !== null && (
          <span className="session-card__behind">{t("card.behind", { seconds: Math.round(m.behind / 1000) })}</span>
        )}
        {!m.connecting && (
          <span className="session-card__pair">
            {theirs}
            {m.interpreter ? " ⇄ " : " → "}
            {mine}
          </span>
        )}
        <span className="session-card__timer">{formatTimer(m.shown, snapshot.startedAtMs, now)}</span>
        {host === "float" && (
          <button type="button" className="icon-button" aria-label={t("card.collapse")} title={t("card.collapse")} onClick={() => void setCardCollapsed(true)}>
            <Icon name="collapse" />
          </button>
        )}
      </div>

      {m.laneEnded && <p className="session-card__notice">{t("card.laneEnded")}</p>}
      {m.parked && (
        <p className="session-card__notice">
          {t("card.parked")}
          {running && (
            <button type="button" title={m.resumeHint} onClick={() => void resumeVoiceLane()}>
              {t("card.resume")}
            </button>
          )}
        </p>
      )}

      {m.interpreter && !m.laneEnded && (
        <div className="session-card__row">
          <label>
            <span>{t("settings.voiceMonitorGain")}</span>
            <input
              type="range"
              min={0}
              max={100}
              step={5}
              value={gain}
              onChange={(e) => void setMonitorGain(Number(e.currentTarget.value))}
            />
          </label>
          <p className="session-card__note">{m.muted && gain === 0 ? t("card.monitorOffNoHeadphones") : t("card.monitorNote")}</p>
        </div>
      )}

      {m.modeShown && !m.parked && m.passthrough && (
        <div className="session-card__row">
          <span>{t("card.modeLabel")}</span>
          <button type="button" title={m.modeHint} onClick={() => void setLaneMode(m.direct ? "interpret" : "direct")}>
            {m.direct ? t("card.modeDirect") : t("card.modeInterpret")}
          </button>
        </div>
      )}

      {m.interpreter && m.utterance && (
        <div className="session-card__utterance">
          <span className="session-card__utterance-status">{t(utteranceStatusKey(m.utterance.status))}</span>
          <p className="session-card__utterance-text">{utteranceText(m.utterance)}</p>
          {!m.laneEnded && !m.parked && inFlight(m.utterance.status) && (
            <button type="button" onClick={() => void dropUtterance(m.utterance!.id)}>
              {t("home.dropUtterance")}
            </button>
          )}
        </div>
      )}

      <div className="session-card__row">
        <span>{t("card.captions")}</span>
        {locked ? (
          <>
            <button type="button" onClick={() => void setOverlayHidden(!snapshot.overlayHidden)}>
              {snapshot.overlayHidden ? t("card.showCaptions") : t("card.hideCaptions")}
            </button>
            <button
              type="button"
              onClick={() =>
                host === "home" ? void setEditing(true) : void invokeCommand("open_captions_panel").catch(() => {})
              }
            >
              {t("home.adjustCaptions")}
            </button>
          </>
        ) : (
          <button
            type="button"
            onClick={() => (host === "home" ? void setEditing(false) : emitToWindow("main", "overlay-intent", { type: "editDone" }))}
          >
            {t("captions.done")}
          </button>
        )}
      </div>

      {host === "home" && m.interpreter && (
        <div className="session-card__row">
          <label className="switch">
            <input type="checkbox" checked={snapshot.cardVisible !== false} onChange={(e) => void setCardVisible(e.currentTarget.checked)} />
            <span>{t("card.floatingCard")}</span>
          </label>
          <button
            type="button"
            title={t("home.interpreterIntroDesc")}
            onClick={() => void invokeCommand("play_self_intro", { voice }).catch(() => {})}
          >
            {t("home.interpreterIntro")}
          </button>
        </div>
      )}

      <button type="button" className="session-card__stop" onClick={() => void stopSession()}>
        {t("home.stop")}
      </button>
      {m.interpreter && <p className="session-card__footnote">{t("card.aiVoiceNote")}</p>}
    </section>
  );
}

export function MiniBar() {
  const m = useCardModel();
  const { t, snapshot } = m;
  if (!snapshot) return null;
  const running = m.shown === "running";
  const u = snapshot.lastUtterance;
  const text = m.laneEnded
    ? t("card.laneEnded")
    : m.parked
      ? t("card.parkedShort")
      : u && utteranceText(u)
        ? utteranceText(u)
        : t("card.listening");
  const showLaneButton = m.interpreter && !m.laneEnded && isMacPlatform() && (m.passthrough || m.parked);
  return (
    <div className="mini-bar" role="toolbar" aria-label={t("card.title")} data-window-drag-region="true">
      <StatusDot status={m.shown} />
      {running && m.behind !== null && (
        <span className="mini-bar__behind" title={t("card.behind", { seconds: Math.round(m.behind / 1000) })} />
      )}
      <span className="mini-bar__text">{text}</span>
      {showLaneButton &&
        (m.parked ? (
          <button type="button" aria-label={t("card.resume")} title={m.resumeHint} onClick={() => void resumeVoiceLane()}>
            <Icon name="play" />
          </button>
        ) : (
          <button
            type="button"
            aria-label={m.modeHint}
            title={m.modeHint}
            aria-pressed={m.direct}
            data-direct={m.direct ? "true" : undefined}
            onClick={() => void setLaneMode(m.direct ? "interpret" : "direct")}
          >
            <Icon name="swap" />
          </button>
        ))}
      {!m.laneEnded && !m.parked && u && inFlight(u.status) && (
        <button type="button" aria-label={t("home.dropUtterance")} onClick={() => void dropUtterance(u.id)}>
          <Icon name="skip" />
        </button>
      )}
      <button type="button" aria-label={t("home.stop")} onClick={() => void stopSession()}>
        <Icon name="stop" />
      </button>
      <button type="button" aria-label={t("card.expand")} onClick={() => void setCardCollapsed(false)}>
        <Icon name="expand" />
      </button>
    </div>
  );
}

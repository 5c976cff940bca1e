// The settings dialog: the General tab, the Account tab and the version line with the manual update check.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { invokeCommand, openExternal } from "../../bridge/bridge";
import { UI_LANGUAGE_NAMES, UI_LANGUAGES, changeLanguage, type UiLanguage } from "../../i18n/i18n";
import { HOTKEY_PRESETS, IDLE_MINUTES } from "../../settings/model";
import { settingsStore } from "../../settings/store";
import { setEditing } from "../../session/controller";
import { sessionStore } from "../../session/store";
import { AccountView } from "../account/SignIn";
import { closeSettings, inProgress, mainStore, openSettings, openWizard } from "../main/mainState";
import { MicrophoneSelect } from "../main/MicPicker";
import { UpdateFooter } from "../update/UpdateFooter";

const SCREEN_CAPTURE_PANE = "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
const DEVICE = "Tolvex Microphone";

function Row({ label, desc, children }: { label: string; desc?: string; children: React.ReactNode }) {
  return (
    <div className="settings-row">
      <div className="settings-row__text">
        <span className="settings-row__label">{label}</span>
        {desc && <span className="settings-row__desc">{desc}</span>}
      </div>
      <div className="settings-row__control">{children}</div>
    </div>
  );
}

function SystemAudioCheck() {
  const { t } = useTranslation();
  const [state, setState] = useState<"idle" | "running" | "pass" | "fail">("idle");
  const run = async () => {
    setState("running");
    try {
      setState((await invokeCommand("run_system_audio_check")) === true ? "pass" : "fail");
    } catch {
      setState("fail");
    }
  };
  return (
    <Row label={t("settings.systemAudioCheck")} desc={state === "fail" ? t("settings.systemAudioCheckFail") : t("settings.systemAudioCheckDesc")}>
      <button type="button" disabled={state === "running"} onClick={() => void run()}>
        {state === "running" ? t("settings.systemAudioCheckRunning") : state === "pass" ? t("settings.systemAudioCheckPass") : t("settings.systemAudioCheckRun")}
      </button>
      {state === "fail" && (
        <button type="button" className="link" onClick={() => openExternal(SCREEN_CAPTURE_PANE)}>
          {t("settings.systemAudioCheckPrivacy")}
        </button>
      )}
    </Row>
  );
}

function HotkeyRow() {
  const { t } = useTranslation();
  const value = settingsStore.use((s) => s.voiceModeHotkey);
  const [conflict, setConflict] = useState(false);
  const choose = async (id: string) => {
    const previous = settingsStore.get().voiceModeHotkey;
    setConflict(false);
    settingsStore.set({ voiceModeHotkey: id });
    try {
      await invokeCommand("set_voice_mode_hotkey", { id });
    } catch {
      settingsStore.set({ voiceModeHotkey: previous });
      setConflict(true);
    }
  };
  return (
    <>
      <Row label={t("settings.voiceModeHotkey")} desc={t("settings.voiceModeHotkeyDesc")}>
        <select value={value} onChange={(e) => void choose(e.currentTarget.value)}>
          {HOTKEY_PRESETS.map((p) => (
            <option key={p.id} value={p.id}>
              {p.keys.join(" ")}
            </option>
          ))}
          <option value="none">{t("settings.voiceModeHotkeyNone")}</option>
        </select>
      </Row>
      {conflict && <p className="error">{t("settings.voiceModeHotkeyConflict")}</p>}
    </>
  );
}

export function micLinkPill(
  link: { up?: boolean; state?: string; deviceName?: string } | null,
  passthrough: boolean,
  t: (k: string) => string,
): { style: "up" | "standby" | "down"; text: string } {
  const style = link?.up ? "up" : link?.state === "standby" ? "standby" : "down";
  let text: string;
  if (link?.up) text = link.deviceName || t("indicator.micLinkUp");
  else if (link?.state === "permission") text = t("launcher.micPermission");
  else if (passthrough) text = link?.state === "standby" ? t("indicator.micLinkStandby") : t("indicator.micLinkDown");
  else text = t("settings.ownVoiceOff");
  return { style, text };
}

function DriverRemoval({ busy }: { busy: boolean }) {
  const { t } = useTranslation();
  const [present, setPresent] = useState(false);
  const [running, setRunning] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    invokeCommand<Record<string, unknown>>("probe_virtual_mic").then(
      (r) => alive && setPresent(r?.bundlePresent === true),
      () => alive && setPresent(false),
    );
    return () => {
      alive = false;
    };
  }, []);
  if (!present) return null;
  const remove = async () => {
    if (!window.confirm(t("settings.removeDriverConfirm"))) return;
    setRunning(true);
    setFailed(null);
    try {
      const r = await invokeCommand<{ status?: string; stderr?: string }>("uninstall_virtual_mic");
      if (r?.status === "installed") {
        setPresent(false);
        invokeCommand("get_mic_link_status").then(
          (v) => mainStore.set({ micLink: (v as never) ?? null }),
          () => {},
        );
      } else if (r?.status === "failed") setFailed(r.stderr ?? "");
    } catch (e) {
      setFailed(String(e));
    } finally {
      setRunning(false);
    }
  };
  return (
    <>
      <Row label={t("settings.removeDriver")} desc={t("settings.removeDriverDesc")}>
        <button type="button" disabled={running || busy} onClick={() => void remove()}>
          {t("settings.removeDriver")}
        </button>
      </Row>
      {failed !== null && (
        <div className="error">
          <p>{t("settings.removeDriverFailed")}</p>
          {failed && <pre>{failed}</pre>}
        </div>
      )}
    </>
  );
}

function GeneralTab() {
  const { t } = useTranslation();
  const s = settingsStore.use((x) => ({
    uiLanguage: x.uiLanguage,
    theme: x.theme,
    idle: x.idleAutoStopMinutes,
    voice: x.voiceOutVoice,
    gain: x.voiceMonitorGain,
    passthrough: x.voicePassthroughEnabled,
    gate: x.voiceMicGateEnabled,
    wizardDone: x.voiceWizardDone,
  }));
  const busy = inProgress(sessionStore.use((x) => x.status));
  const link = mainStore.use((m) => m.micLink);
  const pill = micLinkPill(link, s.passthrough, t);
  const locked = t("home.sessionLocked");
  const wizardLink = (
    <button type="button" className="link" disabled={busy} onClick={() => openWizard()}>
      {t("settings.voiceWizardLink")}
    </button>
  );
  return (
    <div className="settings-general">
      <section>
        <h3>{t("settings.appearance")}</h3>
        <Row label={t("settings.uiLanguage")} desc={t("settings.uiLanguageDesc")}>
          <select
            value={s.uiLanguage}
            onChange={(e) => {
              const lang = e.currentTarget.value as UiLanguage;
              settingsStore.set({ uiLanguage: lang });
              changeLanguage(lang);
            }}
          >
            {UI_LANGUAGES.map((l) => (
              <option key={l} value={l}>
                {UI_LANGUAGE_NAMES[l]}
              </option>
            ))}
          </select>
        </Row>
        <Row label={t("settings.theme")} desc={t("settings.themeDesc")}>
          <select value={s.theme} onChange={(e) => settingsStore.set({ theme: e.currentTarget.value as "light" | "dark" })}>
            <option value="light">{t("settings.themeLight")}</option>
            <option value="dark">{t("settings.themeDark")}</option>
          </select>
        </Row>
      </section>
      <section>
        <h3>{t("settings.audio")}</h3>
        <Row label={t("settings.idleAutoStop")} desc={busy ? locked : t("settings.idleAutoStopDesc")}>
          <select value={s.idle} disabled={busy} onChange={(e) => settingsStore.set({ idleAutoStopMinutes: Number(e.currentTarget.value) })}>
            {IDLE_MINUTES.map((m) => (
              <option key={m} value={m}>
                {t("home.durationMin", { n: m })}
              </option>
            ))}
          </select>
        </Row>
        <SystemAudioCheck />
      </section>
      <section>
        <h3>{t("settings.captions")}</h3>
        <Row label={t("settings.captionStyle")} desc={t("settings.captionStyleDesc")}>
          <button
            type="button"
            onClick={() => {
              closeSettings();
              void setEditing(true);
            }}
          >
            {t("home.adjustCaptions")}
          </button>
        </Row>
      </section>
      <section>
        <h3>{t("settings.interpreterSection")}</h3>
        {!s.wizardDone ? (
          wizardLink
        ) : (
          <>
            <Row label={t("settings.voiceOutVoice")} desc={busy ? locked : t("settings.voiceOutVoiceDesc")}>
              <select value={s.voice} disabled={busy} onChange={(e) => settingsStore.set({ voiceOutVoice: e.currentTarget.value as "male" | "female" })}>
                <option value="male">{t("settings.voiceMale")}</option>
                <option value="female">{t("settings.voiceFemale")}</option>
              </select>
            </Row>
            <Row label={t("settings.voiceMonitorGain")} desc={t("settings.voiceMonitorDesc")}>
              <input
                type="range"
                min={0}
                max={100}
                step={5}
                value={s.gain}
                onChange={(e) => settingsStore.set({ voiceMonitorGain: Number(e.currentTarget.value) })}
              />
              <span>{s.gain === 0 ? t("settings.voiceMonitorMuted") : t("settings.percent", { n: s.gain })}</span>
            </Row>
            {wizardLink}
            {s.passthrough && <HotkeyRow />}
            <Row label={t("settings.ownVoice")} desc={t("settings.ownVoiceDesc", { device: DEVICE })}>
              <input type="checkbox" checked={s.passthrough} onChange={(e) => settingsStore.set({ voicePassthroughEnabled: e.currentTarget.checked })} />
            </Row>
            {s.passthrough && (
              <Row label={t("settings.micGate")} desc={t("settings.micGateDesc", { device: DEVICE })}>
                <input type="checkbox" checked={s.gate} onChange={(e) => settingsStore.set({ voiceMicGateEnabled: e.currentTarget.checked })} />
              </Row>
            )}
            <Row label={t("settings.voiceMicLink")} desc={link?.message}>
              <span className={`pill pill--${pill.style}`}>{pill.text}</span>
            </Row>
            <MicrophoneSelect disabled={busy} description={busy ? locked : t("settings.selfMicDescMac")} />
          </>
        )}
        <DriverRemoval busy={busy} />
      </section>
    </div>
  );
}

export function SettingsDialog() {
  const { t } = useTranslation();
  const tab = mainStore.use((m) => m.settingsTab);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") closeSettings();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  if (!tab) return null;
  const title = tab === "general" ? t("settings.general") : t("nav.account");
  return (
    <div
      className="dialog-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) closeSettings();
      }}
    >
      <div className="dialog settings-dialog" role="dialog" aria-modal="true" aria-label={t("settings.title")}>
        <nav className="settings-dialog__nav">
          <button type="button" aria-current={tab === "general" ? "page" : undefined} onClick={() => openSettings("general")}>
            {t("settings.general")}
          </button>
          <button type="button" aria-current={tab === "account" ? "page" : undefined} onClick={() => openSettings("account")}>
            {t("nav.account")}
          </button>
          <UpdateFooter />
        </nav>
        <div className="settings-dialog__body">
          <header className="dialog__head">
            <h2>{title}</h2>
            <button type="button" className="icon-button" aria-label={t("common.close")} onClick={closeSettings}>
              ×
            </button>
          </header>
          {tab === "general" ? <GeneralTab /> : <AccountView />}
        </div>
      </div>
    </div>
  );
}

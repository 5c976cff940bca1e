// The session launcher on Home: the captions and interpreter tabs with their choices and the start buttons.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invokeCommand, listenEvent, logCommandFailure, recordClientEvent } from "../../bridge/bridge";
import { currentLanguage, languageLabel } from "../../i18n/i18n";
import { SOURCE_LANGUAGES, TARGET_LANGUAGES } from "../../settings/model";
import { settingsStore } from "../../settings/store";
import { markMicTest, setEditing, startSession } from "../../session/controller";
import { meterPercent, proposedSourceLanguage, statusLine, type MicLinkStatus } from "./homeLogic";
import { mainStore, openWizard } from "./mainState";
import { listCaptureDevices, MicrophoneSelect } from "./MicPicker";
import { Picker } from "./Picker";

export interface ProbeState {
  cable: boolean | null;
  driverOutdated: boolean;
  krispPresent: boolean;
}

interface MicCheckResult {
  voicedRmsDb: number | null;
  speechMs: number;
  verdict: "noSpeech" | "loud" | "ok" | "quiet";
  osVolumePercent: number | null;
  muted: boolean | null;
}

function useMicTest() {
  const [state, setState] = useState<"idle" | "running">("idle");
  const [meter, setMeter] = useState(0);
  const [result, setResult] = useState<MicCheckResult | null>(null);
  const selected = settingsStore.use((s) => s.selfMicDeviceId);
  const running = useRef(false);
  useEffect(() => setResult(null), [selected]);

  const run = async () => {
    if (running.current) return;
    running.current = true;
    setState("running");
    setMeter(0);
    const tested = settingsStore.get().selfMicDeviceId;
    const nameLookup = tested
      ? listCaptureDevices().then((d) => d.find((x) => x.id === tested)?.name ?? null)
      : Promise.resolve(null);
    let off: (() => void) | undefined;
    void listenEvent<{ peak?: number }>("mic-check-level", (p) => {
      if (running.current && typeof p?.peak === "number") setMeter(meterPercent(p.peak));
    }).then((o) => {
      if (running.current) off = o;
      else o?.();
    });
    try {
      const r = await invokeCommand<MicCheckResult>("check_microphone_level", { deviceId: tested || null });
      const deviceName = await nameLookup;
      if (r && settingsStore.get().selfMicDeviceId === tested) {
        setResult(r);
        markMicTest();
        recordClientEvent("mic_check", {
          verdict: r.verdict,
          voicedRmsDb: r.voicedRmsDb,
          speechMs: r.speechMs,
          osVolumePercent: r.osVolumePercent,
          muted: r.muted,
          defaultDevice: !tested,
          deviceName,
        });
      }
    } catch {
      recordClientEvent("mic_check", { verdict: "error", defaultDevice: !tested });
    } finally {
      running.current = false;
      off?.();
      setState("idle");
      setMeter(0);
    }
  };
  return { state, meter, result, run };
}

function MicTestResult({ test }: { test: ReturnType<typeof useMicTest> }) {
  const { t } = useTranslation();
  if (test.state === "running")
    return (
      <div className="mic-test">
        <p>{t("launcher.micTestSpeak")}</p>
        <div className="meter" role="meter" aria-valuemin={0} aria-valuemax={100} aria-valuenow={test.meter}>
          <div className="meter__fill" style={{ width: `${test.meter}%` }} />
          <div className="meter__tick" style={{ left: "57%" }} />
        </div>
      </div>
    );
  const r = test.result;
  if (!r) return null;
  if (r.verdict === "ok") return <p className="mic-test mic-test--ok">{t("launcher.micVerdictOk")}</p>;
  if (r.verdict === "loud") return <p className="mic-test mic-test--warn">{t("launcher.micAdviceTooLoud")}</p>;
  if (r.verdict === "noSpeech") return <p className="mic-test mic-test--warn">{t("launcher.micVerdictNoSpeech")}</p>;
  if (typeof r.osVolumePercent === "number" && r.osVolumePercent < 90)
    return (
      <p className="mic-test mic-test--warn">
        {t("launcher.micAdviceRaiseVolume", { n: r.osVolumePercent })}
        <button type="button" onClick={() => void invokeCommand("open_sound_settings").catch((e) => logCommandFailure("open_sound_settings", e))}>
          {t("launcher.openSoundSettings")}
        </button>
      </p>
    );
  return <p className="mic-test mic-test--warn">{t("launcher.micAdviceMoveCloser")}</p>;
}

function CommonPickers() {
  const { t } = useTranslation();
  const s = settingsStore.use((x) => ({
    captionMode: x.captionMode,
    speakerLabels: x.speakerLabels,
    glossaries: x.glossaries,
    selected: x.selectedGlossaryId,
  }));
  const selected = s.glossaries.some((g) => g.id === s.selected) ? (s.selected as string) : "";
  return (
    <>
      <Picker
        label={t("settings.captions")}
        value={s.captionMode}
        options={[
          { value: "both", label: t("home.captionModeBoth") },
          { value: "translation", label: t("home.captionModeTranslation") },
          { value: "source", label: t("home.captionModeSource") },
        ]}
        onChange={(v) => settingsStore.set({ captionMode: v })}
        tool={
          <button type="button" className="picker__tool" onClick={() => void setEditing(true)}>
            {t("home.adjustCaptions")}
          </button>
        }
      />
      <Picker
        label={t("launcher.speakerLabels")}
        value={s.speakerLabels ? "on" : "off"}
        options={[
          { value: "off", label: t("launcher.speakerLabelsOff") },
          { value: "on", label: t("launcher.speakerLabelsOn"), description: t("launcher.speakerLabelsHint") },
        ]}
        onChange={(v) => settingsStore.set({ speakerLabels: v === "on" })}
      />
      <Picker
        label={t("launcher.glossary")}
        value={selected}
        options={[
          { value: "", label: t("launcher.glossaryNone") },
          ...s.glossaries.map((g) => ({ value: g.id, label: g.name.trim() || t("glossary.untitled") })),
        ]}
        onChange={(v) => settingsStore.set({ selectedGlossaryId: v || null })}
      />
    </>
  );
}

export function Launcher({ probe }: { probe: ProbeState }) {
  const { t } = useTranslation();
  const s = settingsStore.use((x) => ({
    micMode: x.micMode,
    captionInput: x.captionInput,
    sourceLanguage: x.sourceLanguage,
    targetLanguage: x.targetLanguage,
    captionMode: x.captionMode,
    lastSession: x.lastSessionSourceLanguage,
    wizardDone: x.voiceWizardDone,
    passthrough: x.voicePassthroughEnabled,
    uiLanguage: x.uiLanguage,
  }));
  const link = mainStore.use((m) => m.micLink);
  const [headphones, setHeadphones] = useState(false);
  const test = useMicTest();
  const interpreter = s.micMode === "voiceOut";
  const proposed = proposedSourceLanguage(s.lastSession, currentLanguage());

  const chooseTab = (tab: "captions" | "interpreter") => {
    const patch: Record<string, unknown> = { launcherTab: tab };
    if (tab === "interpreter" && s.micMode !== "voiceOut") patch.micMode = "voiceOut";
    if (tab === "captions" && s.micMode !== "off") patch.micMode = "off";
    settingsStore.set(patch);
  };
  const micTool = (
    <button type="button" className="picker__tool" title={test.state === "running" ? t("launcher.micTesting") : undefined} onClick={() => void test.run()}>
      {t("launcher.micTest")}
    </button>
  );
  const line = statusLine({ ...probe, wizardDone: s.wizardDone, passthrough: s.passthrough, link: link as MicLinkStatus | null });
  const lineAction = () => {
    if (!line?.action) return;
    if (line.action === "wizard") openWizard();
    else if (line.action === "wizardVerify") openWizard("verify");
    else if (line.action === "privacy")
      void invokeCommand("open_privacy_settings", { pane: "microphone" }).catch((e) => logCommandFailure("open_privacy_settings", e));
    else void invokeCommand("request_mic_permission").catch(() => {});
  };

  return (
    <section className="launcher" aria-label={t("launcher.title")}>
      <div role="tablist" className="launcher__tabs">
        <button type="button" role="tab" aria-selected={!interpreter} onClick={() => chooseTab("captions")}>
          {t("launcher.tabCaptions")}
        </button>
        <button type="button" role="tab" aria-selected={interpreter} onClick={() => chooseTab("interpreter")}>
          {t("launcher.tabInterpreter")}
        </button>
      </div>
      {!interpreter ? (
        <div role="tabpanel">
          <Picker
            label={t("launcher.captionInput")}
            value={s.captionInput}
            options={[
              { value: "system", label: t("launcher.captionInputSystem"), description: t("launcher.captionInputSystemHint") },
              { value: "microphone", label: t("launcher.captionInputMic"), description: t("launcher.captionInputMicHint") },
            ]}
            onChange={(v) => settingsStore.set({ captionInput: v })}
          />
          {s.captionInput === "microphone" && <MicrophoneSelect tool={micTool} />}
          <Picker
            label={t("home.voiceLanguage")}
            value={s.sourceLanguage}
            options={SOURCE_LANGUAGES.map((code) =>
              code === "auto"
                ? { value: code, label: t("home.autoDetect"), description: t("home.autoDetectHint") }
                : { value: code, label: languageLabel(code) },
            )}
            onChange={(v) => settingsStore.set({ sourceLanguage: v })}
          />
          <Picker
            label={t("home.captionLanguage")}
            value={s.targetLanguage}
            options={TARGET_LANGUAGES.map((code) => ({ value: code, label: languageLabel(code) }))}
            onChange={(v) => settingsStore.set({ targetLanguage: v })}
            locked={s.captionMode === "source"}
            lockedHint={t("home.captionModeSourceHint")}
          />
          <CommonPickers />
          {s.captionInput === "microphone" && <MicTestResult test={test} />}
          <button type="button" className="launcher__start" onClick={() => void startSession("captions")}>
            {t("home.start")}
          </button>
        </div>
      ) : (
        <div role="tabpanel">
          <Picker
            label={t("launcher.theirsLabel")}
            value={s.sourceLanguage}
            shown={s.sourceLanguage === "auto" ? `${languageLabel(proposed)} · ${t("launcher.confirmLanguage")}` : undefined}
            options={SOURCE_LANGUAGES.filter((c) => c !== "auto").map((code) => ({ value: code, label: languageLabel(code) }))}
            onChange={(v) => settingsStore.set({ sourceLanguage: v })}
          />
          <Picker
            label={t("launcher.mineLabel")}
            value={s.targetLanguage}
            options={TARGET_LANGUAGES.map((code) => ({ value: code, label: languageLabel(code) }))}
            onChange={(v) => settingsStore.set({ targetLanguage: v })}
          />
          <MicrophoneSelect tool={micTool} />
          <CommonPickers />
          <MicTestResult test={test} />
          <label className="launcher__check">
            <input type="checkbox" checked={headphones} onChange={(e) => setHeadphones(e.currentTarget.checked)} />
            {t("launcher.headphones")}
          </label>
          {probe.cable === false ? (
            <button type="button" className="launcher__start" onClick={() => openWizard()}>
              {t("launcher.setupCta")}
            </button>
          ) : (
            <button
              type="button"
              className="launcher__start"
              onClick={() => {
                if (settingsStore.get().sourceLanguage === "auto") settingsStore.set({ sourceLanguage: proposed });
                void startSession("interpreter", { headphones });
              }}
            >
              {t("home.startInterpreter")}
            </button>
          )}
          {line && (
            <p
              className={`launcher__status launcher__status--${line.tone}`}
              title={line.tooltip ? t(line.tooltip, { device: "Tolvex Microphone" }) : undefined}
              onClick={line.action ? lineAction : undefined}
              role={line.action ? "button" : undefined}
            >
              {t(line.key)}
              {line.tooltip && <span className="visually-hidden">{t(line.tooltip, { device: "Tolvex Microphone" })}</span>}
            </p>
          )}
        </div>
      )}
    </section>
  );
}

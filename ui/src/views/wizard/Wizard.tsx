// The interpreter's setup wizard: find or install the virtual microphone, prove the loopback, pick the voice-mode
// shortcut and the voice, and finish with start at login.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invokeCommand, listenEvent, recordClientEvent, SERVICE } from "../../bridge/bridge";
import { HOTKEY_PRESETS } from "../../settings/model";
import { settingsStore } from "../../settings/store";
import type { WizardStep } from "../main/mainState";

export const STEPS: WizardStep[] = ["detect", "install", "verify", "mode", "voice", "finish"];
const STEP_KEYS: Record<WizardStep, string> = {
  detect: "wizard.stepDetect",
  install: "wizard.stepInstall",
  verify: "wizard.stepVerify",
  mode: "wizard.stepMode",
  voice: "wizard.stepVoice",
  finish: "wizard.stepFinish",
};
export const WAIT_TICK_MS = 1000;
export const WAIT_GIVE_UP_MS = 10_000;
const DEVICE = "Tolvex Microphone";

type InstallState = "idle" | "installing" | "awaitingDevice" | "cancelled" | "failed" | "needsReboot";

interface Probe {
  cable: { id: string; name: string } | null;
  bundlePresent?: boolean;
  sinkFound?: boolean;
  driverOutdated?: boolean;
  krispPresent?: boolean;
  defaultOutputIsCable?: boolean;
}

async function probe(): Promise<Probe> {
  const r = await invokeCommand<Probe>("probe_virtual_mic");
  return r ?? { cable: null };
}

const report = (data: Record<string, unknown>) => recordClientEvent("wizard_step", data);

export function Wizard({ initialStep, onFinished, onClosed }: { initialStep?: WizardStep; onFinished: () => void; onClosed: () => void }) {
  const { t } = useTranslation();
  const [step, setStep] = useState<WizardStep>(initialStep ?? "detect");
  const [device, setDevice] = useState<{ id: string; name: string } | null>(null);
  const [outdated, setOutdated] = useState(false);
  const [detectFailed, setDetectFailed] = useState(false);
  const [install, setInstall] = useState<InstallState>("idle");
  const [installError, setInstallError] = useState("");
  const waitStart = useRef(0);
  const [appeared, setAppeared] = useState(false);
  const [hintClosed, setHintClosed] = useState(false);
  const [denied, setDenied] = useState(false);
  const [test, setTest] = useState<"idle" | "running" | "pass" | "fail">("idle");
  const [level, setLevel] = useState(0);
  const [previewing, setPreviewing] = useState<string | null>(null);
  const [previewFailed, setPreviewFailed] = useState(false);
  const [conflict, setConflict] = useState(false);
  const [autostart, setAutostart] = useState(true);
  const finished = useRef(false);
  const stepRef = useRef(step);
  stepRef.current = step;
  const hotkey = settingsStore.use((s) => s.voiceModeHotkey);
  const voice = settingsStore.use((s) => s.voiceOutVoice);
  const [detectRun, setDetectRun] = useState(0);

  const applyProbe = useCallback((r: Probe) => {
    setDevice(r.cable ?? null);
    setOutdated(r.driverOutdated === true);
  }, []);

  useEffect(() => {
    report({ step, phase: "enter" });
  }, [step]);

  // Opened on a later step: one probe so the device name and the outdated flag are known.
  useEffect(() => {
    if ((initialStep ?? "detect") !== "detect") probe().then(applyProbe, () => {});
  }, [initialStep, applyProbe]);

  useEffect(() => {
    if (step !== "detect") return;
    let alive = true;
    setDetectFailed(false);
    probe().then(
      (r) => {
        if (!alive) return;
        applyProbe(r);
        recordClientEvent("virtual_mic_probe", {
          surface: "wizard",
          found: r.cable !== null && r.cable !== undefined,
          driverOutdated: r.driverOutdated === true,
          bundlePresent: r.bundlePresent ?? null,
          sinkFound: r.sinkFound ?? null,
          defaultOutputIsCable: r.defaultOutputIsCable ?? false,
          krispPresent: r.krispPresent === true,
        });
        if (r.cable && !r.driverOutdated) {
          setStep("verify");
          return;
        }
        if (!r.cable && r.bundlePresent === true && !r.driverOutdated) setInstall("needsReboot");
        setStep("install");
      },
      () => {
        if (!alive) return;
        setDetectFailed(true);
        report({ step: "detect", phase: "fail" });
      },
    );
    return () => {
      alive = false;
    };
  }, [step, detectRun, applyProbe]);

  // Waiting for the device after an install (and still watching when a restart looks needed).
  useEffect(() => {
    if (step !== "install" || (install !== "awaitingDevice" && install !== "needsReboot")) return;
    if (install === "awaitingDevice" && waitStart.current === 0) waitStart.current = Date.now();
    let alive = true;
    const id = setInterval(() => {
      probe().then(
        (r) => {
          if (!alive) return;
          if (r.cable && !r.driverOutdated) {
            applyProbe(r);
            const waited = waitStart.current ? Date.now() - waitStart.current : null;
            waitStart.current = 0;
            setInstall("idle");
            setAppeared(true);
            setStep("verify");
            recordClientEvent("driver_install", { outcome: "device_appeared", waitedMs: waited });
          } else if (install === "awaitingDevice" && Date.now() - waitStart.current > WAIT_GIVE_UP_MS) {
            setInstall("needsReboot");
            recordClientEvent("driver_install", { outcome: "needs_reboot", waitedMs: waitStart.current ? Date.now() - waitStart.current : null });
          }
        },
        () => {},
      );
    }, WAIT_TICK_MS);
    return () => {
      alive = false;
      clearInterval(id);
    };
  }, [step, install, applyProbe]);

  const runInstall = async () => {
    setInstall("installing");
    setInstallError("");
    try {
      const r = await invokeCommand<{ status?: string; stderr?: string }>("install_virtual_mic");
      recordClientEvent("driver_install", { outcome: r?.status ?? "failed", reinstall: outdated });
      if (r?.status === "installed") {
        waitStart.current = 0;
        setInstall("awaitingDevice");
      } else if (r?.status === "cancelled") setInstall("cancelled");
      else {
        setInstallError(r?.stderr ?? "");
        setInstall("failed");
      }
    } catch (e) {
      setInstallError(String(e));
      setInstall("failed");
      recordClientEvent("driver_install", { outcome: "error", reinstall: outdated });
    }
  };

  const runTest = async () => {
    setDenied(false);
    let status: unknown;
    try {
      status = await invokeCommand("mic_permission_status");
    } catch {
      status = "granted";
    }
    if (status === "undetermined" || status === "denied") {
      let ok = false;
      if (status === "undetermined") {
        try {
          ok = (await invokeCommand("request_mic_permission")) === true;
        } catch {
          ok = false;
        }
      }
      if (!ok) {
        setDenied(true);
        report({ step: "verify", phase: "fail", reason: "mic_denied" });
        return;
      }
    }
    setTest("running");
    setLevel(0);
    probe().then(applyProbe, () => {});
    let off: (() => void) | undefined;
    let running = true;
    void listenEvent<{ peak?: number }>("loopback-level", (p) => {
      if (running && typeof p?.peak === "number") setLevel(p.peak);
    }).then((o) => {
      if (running) off = o;
      else o?.();
    });
    try {
      const ok = (await invokeCommand("run_virtual_mic_loopback_test")) === true;
      setTest(ok ? "pass" : "fail");
      report({ step: "verify", phase: ok ? "done" : "fail" });
    } catch {
      setTest("fail");
      report({ step: "verify", phase: "fail", reason: "error" });
    } finally {
      running = false;
      off?.();
      setLevel(0);
    }
  };

  const chooseHotkey = async (id: string) => {
    const previous = settingsStore.get().voiceModeHotkey;
    setConflict(false);
    settingsStore.set({ voiceModeHotkey: id });
    if (!settingsStore.get().voicePassthroughEnabled) return;
    try {
      await invokeCommand("set_voice_mode_hotkey", { id });
    } catch {
      settingsStore.set({ voiceModeHotkey: previous });
      setConflict(true);
    }
  };

  const preview = async (v: string) => {
    setPreviewFailed(false);
    setPreviewing(v);
    try {
      await invokeCommand("play_voice_preview", { voice: v });
    } catch {
      setPreviewFailed(true);
      report({ step: "voice", phase: "fail" });
    } finally {
      setPreviewing(null);
    }
  };

  const finish = async () => {
    finished.current = true;
    report({ step: "finish", phase: "done", autostart });
    await invokeCommand(autostart ? SERVICE.autostartEnable : SERVICE.autostartDisable).catch(() => {});
    onFinished();
  };

  const close = useCallback(() => {
    if (install === "installing") return;
    if (!finished.current) report({ step: stepRef.current, phase: "abandoned" });
    onClosed();
  }, [install, onClosed]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [close]);

  const idx = STEPS.indexOf(step);
  const next = () => setStep(STEPS[Math.min(STEPS.length - 1, idx + 1)]);
  const back = () => setStep(STEPS[Math.max(STEPS.indexOf("verify"), idx - 1)]);
  const deviceName = device?.name ?? DEVICE;
  const showHint = appeared && !hintClosed && (step === "verify" || step === "finish");

  let body: React.ReactNode = null;
  if (step === "detect") {
    body = detectFailed ? (
      <div>
        <p>{t("wizard.detectFailed")}</p>
        <button type="button" onClick={() => setDetectRun((n) => n + 1)}>
          {t("wizard.installRetry")}
        </button>
      </div>
    ) : (
      <p>{t("wizard.detectChecking")}</p>
    );
  } else if (step === "install") {
    const retry = (
      <button type="button" onClick={() => void runInstall()}>
        {t("wizard.installRetry")}
      </button>
    );
    body =
      install === "idle" ? (
        <div>
          <h3>{outdated ? t("wizard.driverOutdatedTitle") : t("wizard.installTitleMac")}</h3>
          <p>{outdated ? t("wizard.driverOutdatedBody") : t("wizard.installBodyMac")}</p>
          <button type="button" className="primary" onClick={() => void runInstall()}>
            {outdated ? t("wizard.reinstall") : t("wizard.installStart")}
          </button>
        </div>
      ) : install === "installing" ? (
        <div>
          <h3>{t("wizard.installTitleMac")}</h3>
          <p>{t("wizard.installing")}</p>
        </div>
      ) : install === "cancelled" ? (
        <div>
          <h3>{t("wizard.installCancelledTitle")}</h3>
          <p>{t("wizard.installCancelledBody")}</p>
          {retry}
        </div>
      ) : install === "failed" ? (
        <div>
          <h3>{t("wizard.installFailedTitle")}</h3>
          <p>{t("wizard.installFailedBody")}</p>
          {installError && <pre>{installError}</pre>}
          {retry}
        </div>
      ) : install === "awaitingDevice" ? (
        <p>{t("wizard.awaitingDevice")}</p>
      ) : (
        <div>
          <h3>{t("wizard.needsRebootTitle")}</h3>
          <p>{t("wizard.needsRebootBody")}</p>
        </div>
      );
  } else if (step === "verify") {
    body = (
      <div>
        <h3>{t("wizard.verifyTitleMac")}</h3>
        <p>{t("wizard.verifyBodyMac", { device: deviceName })}</p>
        <button type="button" disabled={test === "running"} onClick={() => void runTest()}>
          {test === "running" ? t("wizard.verifyTesting") : t("wizard.verifyPlay")}
        </button>
        <div className="meter" role="progressbar" aria-label={t("wizard.verifyMeterMac")} aria-valuenow={Math.round(Math.min(1, level) * 100)} aria-valuemin={0} aria-valuemax={100}>
          <div className="meter__fill" style={{ width: `${Math.round(Math.min(1, level) * 100)}%` }} />
        </div>
        {test === "pass" && <p className="ok">{t("wizard.verifyPass")}</p>}
        {test === "fail" && (
          <p className="error">
            {t("wizard.verifyFailMac")}{" "}
            <button
              type="button"
              className="link"
              onClick={() => {
                setInstall("idle");
                setStep("install");
              }}
            >
              {t("wizard.reinstall")}
            </button>
          </p>
        )}
        {denied && (
          <div className="error">
            <p>{t("wizard.micPermissionBody")}</p>
            <button type="button" onClick={() => void invokeCommand("open_privacy_settings", { pane: "microphone" }).catch(() => {})}>
              {t("wizard.micPermissionOpen")}
            </button>
          </div>
        )}
      </div>
    );
  } else if (step === "mode") {
    body = (
      <div>
        <h3>{t("wizard.modeTitle")}</h3>
        <p>{t("wizard.modeBody")}</p>
        <label>
          {t("wizard.modeHotkeyLabel")}
          <select value={hotkey} onChange={(e) => void chooseHotkey(e.currentTarget.value)}>
            {HOTKEY_PRESETS.map((p) => (
              <option key={p.id} value={p.id}>
                {p.keys.join(" ")}
              </option>
            ))}
            <option value="none">{t("settings.voiceModeHotkeyNone")}</option>
          </select>
        </label>
        {conflict && <p className="error">{t("settings.voiceModeHotkeyConflict")}</p>}
      </div>
    );
  } else if (step === "voice") {
    body = (
      <div>
        <h3>{t("wizard.voiceTitle")}</h3>
        <div className="wizard__voices">
          {(["male", "female"] as const).map((v) => (
            <div key={v} className={voice === v ? "voice-card voice-card--selected" : "voice-card"}>
              <button type="button" aria-pressed={voice === v} onClick={() => settingsStore.set({ voiceOutVoice: v })}>
                {v === "male" ? t("settings.voiceMale") : t("settings.voiceFemale")}
              </button>
              <button type="button" className="link" disabled={previewing !== null} onClick={() => void preview(v)}>
                {previewing === v ? t("wizard.verifyPlaying") : t("wizard.voicePreview")}
              </button>
            </div>
          ))}
        </div>
        {previewFailed && <p className="error">{t("wizard.voicePreviewFailMac")}</p>}
      </div>
    );
  } else {
    body = (
      <div>
        <h3>{t("wizard.finishTitle")}</h3>
        <p>{t("wizard.finishBodyMac")}</p>
        <label>
          <input type="checkbox" checked={autostart} onChange={(e) => setAutostart(e.currentTarget.checked)} />
          {t("wizard.finishAutostart")}
        </label>
      </div>
    );
  }

  return (
    <div
      className="dialog-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) close();
      }}
    >
      <div className="dialog wizard" role="dialog" aria-modal="true" aria-label={t("wizard.title")}>
        <header className="dialog__head">
          <h2>{t("wizard.title")}</h2>
          <button type="button" className="icon-button" aria-label={t("common.close")} disabled={install === "installing"} onClick={close}>
            ×
          </button>
        </header>
        <ol className="wizard__steps">
          {STEPS.map((s, i) => (
            <li key={s} className={i < idx ? "done" : i === idx ? "current" : ""} aria-current={i === idx ? "step" : undefined}>
              {t(STEP_KEYS[s])}
            </li>
          ))}
        </ol>
        {showHint && (
          <p className="wizard__hint">
            {t("wizard.meetingAppRestartHintMac")}
            <button type="button" className="icon-button" aria-label={t("common.close")} onClick={() => setHintClosed(true)}>
              ×
            </button>
          </p>
        )}
        <div className="wizard__body">{body}</div>
        <footer className="dialog__foot">
          {idx > STEPS.indexOf("verify") ? (
            <button type="button" onClick={back}>
              {t("wizard.back")}
            </button>
          ) : (
            <span />
          )}
          {(step === "verify" || step === "mode" || step === "voice") && (
            <button type="button" className="primary" onClick={next}>
              {t("wizard.next")}
            </button>
          )}
          {step === "finish" && (
            <button type="button" className="primary" onClick={() => void finish()}>
              {t("wizard.finish")}
            </button>
          )}
        </footer>
      </div>
    </div>
  );
}

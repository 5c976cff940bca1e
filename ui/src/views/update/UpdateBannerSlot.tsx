// The update banner: scheduled checks, download with progress, end the session and install.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { hasDesktopBridge, isMacPlatform, logToCore, messageOf } from "../../bridge/bridge";
import { controllerHooks, stopSession } from "../../session/controller";
import { sessionStore } from "../../session/store";
import { NotesView } from "../../update/notes";
import { checkForUpdate, downloadUpdate, installUpdate, parseReleaseNotes, type Update } from "../../update/updater";
import { inProgress } from "../main/mainState";

export const CHECK_EVERY_MS = 1_800_000;
export const RECHECK_ON_SHOW_MS = 300_000;

/** The update action of the update-required banner: check, download and install, quietly. */
export async function bannerUpdate(): Promise<void> {
  try {
    const u = await checkForUpdate();
    if (!u) return;
    await downloadUpdate(u, () => {});
    await installUpdate(u, stopSession, isMacPlatform());
  } catch (e) {
    logToCore("error", `updater: banner update failed: ${messageOf(e)}`);
  }
}

export function UpdateBannerSlot() {
  const { t } = useTranslation();
  const busy = inProgress(sessionStore.use((s) => s.status));
  const [pending, setPending] = useState<Update | null>(null);
  const [phase, setPhase] = useState<"available" | "downloading" | "error">("available");
  const [percent, setPercent] = useState(0);
  const [dismissed, setDismissed] = useState<string | null>(null);
  const [expanded, setExpanded] = useState(false);
  const cancel = useRef(false);
  const lastCheck = useRef(0);
  const phaseRef = useRef(phase);
  phaseRef.current = phase;
  const pendingRef = useRef(pending);
  pendingRef.current = pending;

  useEffect(() => {
    controllerHooks.runBannerUpdate = () => void bannerUpdate();
    if (!hasDesktopBridge()) return;
    const check = async () => {
      if (phaseRef.current === "downloading") return;
      lastCheck.current = Date.now();
      try {
        const u = await checkForUpdate();
        if (!u) return;
        const current = pendingRef.current;
        if (current && current.version === u.version) {
          void u.close();
          return;
        }
        if (current) void current.close();
        cancel.current = false;
        setPending(u);
        setPhase("available");
        setPercent(0);
        setExpanded(false);
      } catch (e) {
        logToCore("info", `updater: check failed: ${messageOf(e)}`);
      }
    };
    void check();
    const id = setInterval(() => void check(), CHECK_EVERY_MS);
    const onVisible = () => {
      if (document.visibilityState === "visible" && Date.now() - lastCheck.current >= RECHECK_ON_SHOW_MS) void check();
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      clearInterval(id);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, []);

  if (!hasDesktopBridge() || !pending || pending.version === dismissed) return null;

  const run = async () => {
    cancel.current = false;
    setPercent(0);
    setPhase("downloading");
    try {
      await downloadUpdate(pending, setPercent);
    } catch (e) {
      if (cancel.current) setPhase("available");
      else {
        logToCore("error", `updater: download failed: ${messageOf(e)}`);
        setPhase("error");
      }
      return;
    }
    if (cancel.current) {
      setPhase("available");
      return;
    }
    try {
      await installUpdate(pending, stopSession, isMacPlatform());
    } catch (e) {
      logToCore("error", `updater: install failed: ${messageOf(e)}`);
      setPhase("error");
    }
  };

  const text =
    phase === "downloading" ? t("update.downloading", { percent }) : phase === "error" ? t("update.failed") : t("update.available", { version: pending.version });
  const hasNotes = pending.body.trim() !== "" && phase !== "downloading";
  return (
    <div className="banner banner--update" role="status">
      <span className="banner__text">{text}</span>
      {hasNotes && (
        <button type="button" className="link" aria-expanded={expanded} onClick={() => setExpanded((x) => !x)}>
          {t("update.whatsNew")}
        </button>
      )}
      {phase !== "downloading" && (
        <button type="button" className="primary" onClick={() => void run()}>
          {phase === "error" ? t("update.retry") : busy ? t("update.installEndSession") : t("update.install")}
        </button>
      )}
      <button
        type="button"
        className="banner__close"
        aria-label={t("common.close")}
        onClick={() => {
          if (phase === "downloading") cancel.current = true;
          setDismissed(pending.version);
        }}
      >
        ×
      </button>
      {hasNotes && expanded && <NotesView notes={parseReleaseNotes(pending.body)} />}
    </div>
  );
}

// The version line and the manual update check at the end of the settings navigation.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { appVersion, hasDesktopBridge, isMacPlatform, logToCore, messageOf } from "../../bridge/bridge";
import { stopSession } from "../../session/controller";
import { sessionStore } from "../../session/store";
import { checkForUpdate, downloadUpdate, installUpdate, type Update } from "../../update/updater";
import { inProgress } from "../main/mainState";

export function UpdateFooter() {
  const { t } = useTranslation();
  const busy = inProgress(sessionStore.use((s) => s.status));
  const [version, setVersion] = useState<string | undefined>();
  const [state, setState] = useState<"idle" | "checking" | "upToDate" | "found" | "downloading" | "error">("idle");
  const [found, setFound] = useState<Update | null>(null);
  const [percent, setPercent] = useState(0);
  useEffect(() => {
    void appVersion().then(setVersion);
  }, []);
  const check = async () => {
    setState("checking");
    try {
      const u = await checkForUpdate();
      setFound(u ?? null);
      setState(u ? "found" : "upToDate");
    } catch (e) {
      logToCore("info", `updater: manual check failed: ${messageOf(e)}`);
      setState("error");
    }
  };
  const install = async () => {
    if (!found) return;
    setState("downloading");
    setPercent(0);
    try {
      await downloadUpdate(found, setPercent);
      await installUpdate(found, stopSession, isMacPlatform());
    } catch (e) {
      logToCore("error", `updater: install failed: ${messageOf(e)}`);
      setState("error");
    }
  };
  return (
    <div className="update-footer">
      <div>Tolvex{version ? ` v${version}` : ""}</div>
      {hasDesktopBridge() &&
        (state === "idle" || state === "error" ? (
          <>
            {state === "error" && <div>{t("settings.updateCheckFailed")}</div>}
            <button type="button" className="link" onClick={() => void check()}>
              {t("settings.checkUpdates")}
            </button>
          </>
        ) : state === "checking" ? (
          <div>{t("settings.checking")}</div>
        ) : state === "upToDate" ? (
          <div>{t("settings.upToDate")}</div>
        ) : state === "downloading" ? (
          <div>{t("update.downloading", { percent })}</div>
        ) : (
          <>
            <div>{t("update.available", { version: found?.version })}</div>
            <button type="button" className="link" onClick={() => void install()}>
              {busy ? t("update.installEndSession") : t("update.install")}
            </button>
          </>
        ))}
    </div>
  );
}

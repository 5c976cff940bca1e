import { useTranslation } from "react-i18next";
import { invokeCommand, logCommandFailure } from "../../bridge/bridge";
import { codeText } from "../../state/errors";
import { controllerHooks, showBanner, startSession, stopSession } from "../../session/controller";
import { sessionStore, type Banner } from "../../session/store";
import { openSettings } from "./mainState";

export function bannerText(b: Banner, t: (k: string, p?: Record<string, unknown>) => string): string {
  if (b.key) return t(b.key, b.params);
  if (b.raw) return b.raw;
  return codeText(b.code);
}

export function SessionBanner() {
  const { t } = useTranslation();
  const banner = sessionStore.use((s) => s.banner);
  const kind = sessionStore.use((s) => s.snapshot?.kind);
  if (!banner) return null;
  const run = (cmd: string, args: Record<string, unknown> = {}) => invokeCommand(cmd, args).catch((e) => logCommandFailure(cmd, e));
  return (
    <div className={`banner banner--${banner.kind}`} role="alert">
      <span className="banner__text">{bannerText(banner, t)}</span>
      {banner.signIn && (
        <button type="button" onClick={() => openSettings("account")}>
          {t("nav.signIn")}
        </button>
      )}
      {banner.takeover && (
        <button type="button" onClick={() => void startSession(kind === "interpreter" ? "interpreter" : "captions", { takeover: true })}>
          {t("home.takeoverAction")}
        </button>
      )}
      {banner.update && (
        <button type="button" onClick={() => controllerHooks.runBannerUpdate()}>
          {t("update.install")}
        </button>
      )}
      {banner.stop && (
        <button
          type="button"
          onClick={() => {
            showBanner(null);
            void stopSession();
          }}
        >
          {t("home.stillInMeetingStop")}
        </button>
      )}
      {banner.micQuiet && (
        <button type="button" onClick={() => void run("open_sound_settings")}>
          {t("home.micQuietAction")}
        </button>
      )}
      {banner.privacy && (
        <button type="button" onClick={() => void run("open_privacy_settings", { pane: banner.privacy })}>
          {t("home.openPrivacySettings")}
        </button>
      )}
      <button type="button" className="banner__close" aria-label={t("common.close")} onClick={() => showBanner(null)}>
        ×
      </button>
    </div>
  );
}

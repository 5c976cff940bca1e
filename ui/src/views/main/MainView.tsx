// The main window: sign-in gate, sidebar, banners, one page at a time and the dialogs over it.
import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { invokeCommand, listenEvent, openExternal } from "../../bridge/bridge";
import { accountStore, restoreSignIn } from "../../account/account";
import { DEFAULT_RELAY_HOST } from "../../settings/model";
import { startMainPushes } from "../../settings/pushes";
import { applyLoadedSettings, settingsStore, startSettingsSaver } from "../../settings/store";
import { controllerHooks, setEditing, subscribeMicFallback, subscribeSessionEvents } from "../../session/controller";
import { sessionStore } from "../../session/store";
import { SignInView } from "../account/SignIn";
import { CaptionsPanel } from "../captions/CaptionsPanel";
import { SettingsDialog } from "../settings/SettingsDialog";
import { UpdateBannerSlot } from "../update/UpdateBannerSlot";
import { WizardSlot } from "../wizard/WizardSlot";
import { PageSlot } from "../pages/PageSlot";
import { SessionBanner } from "./Banner";
import { startEditingIdleWatch } from "./editing";
import { Home } from "./Home";
import type { MicLinkStatus } from "./homeLogic";
import { closeSettings, mainStore, openSettings, reloadHistory, type Page } from "./mainState";

export const HELP_URL = "https://tolvex.im";

function useMainMount() {
  useEffect(() => {
    let alive = true;
    const offs: Array<() => void> = [];
    const sub = (name: string, fn: (p: unknown) => void) =>
      void listenEvent(name, fn).then((off) => {
        if (!off) return;
        if (alive) offs.push(off);
        else off();
      });
    controllerHooks.openSettings = openSettings;
    void applyLoadedSettings();
    offs.push(startSettingsSaver());
    offs.push(subscribeSessionEvents());
    offs.push(startMainPushes());
    offs.push(startEditingIdleWatch());
    offs.push(subscribeMicFallback());
    sub("adjust-captions", () => {
      closeSettings();
      void setEditing(true);
    });
    sub("adjust-captions-ended", () => void setEditing(false));
    sub("voice-link-status", (p) => mainStore.set({ micLink: (p as MicLinkStatus) ?? null }));
    invokeCommand("get_mic_link_status").then(
      (v) => alive && v && mainStore.set({ micLink: v as MicLinkStatus }),
      () => {},
    );
    void reloadHistory();

    // The history list follows each session's end.
    let lastStatus = sessionStore.get().status;
    offs.push(
      sessionStore.subscribe((s) => {
        if (s.status !== lastStatus && (s.status === "idle" || s.status === "error")) void reloadHistory();
        lastStatus = s.status;
      }),
    );

    // The stored sign-in is checked once the settings are loaded.
    let restoring = false;
    const maybeRestore = () => {
      if (restoring || !settingsStore.get().ready) return;
      restoring = true;
      void restoreSignIn(() => alive);
    };
    offs.push(settingsStore.subscribe(maybeRestore));
    maybeRestore();

    // While the microphone permission is denied, every return to the window asks again.
    const onFocus = () => {
      if (mainStore.get().micLink?.state === "permission" && mainStore.get().micLink?.permission === "denied")
        invokeCommand("request_mic_permission").catch(() => {});
    };
    window.addEventListener("focus", onFocus);
    offs.push(() => window.removeEventListener("focus", onFocus));
    return () => {
      alive = false;
      for (const off of offs) off();
    };
  }, []);
}

function Sidebar() {
  const { t } = useTranslation();
  const page = mainStore.use((m) => m.page);
  const signedIn = accountStore.use((a) => a.authStage === "signedIn");
  const pages: Array<[Page, string]> = [
    ["home", t("nav.home")],
    ["history", t("nav.history")],
    ["glossary", t("nav.glossary")],
    ["report", t("nav.report")],
  ];
  return (
    <nav className="sidebar" aria-label={t("nav.mainNavigation")}>
      <div className="sidebar__drag" data-window-drag-region="true" />
      <div className="brand">
        <span className="brand__logo" aria-hidden="true" />
        <span className="brand__name">Tolvex</span>
      </div>
      <div className="sidebar__pages">
        {pages.map(([p, label]) => (
          <button
            key={p}
            type="button"
            aria-current={page === p ? "page" : undefined}
            onClick={() => mainStore.set({ page: p, historyOpen: p === "history" ? mainStore.get().historyOpen : null })}
          >
            {label}
          </button>
        ))}
      </div>
      <div className="sidebar__bottom">
        <button type="button" className={signedIn ? "" : "attention"} onClick={() => openSettings("account")}>
          {signedIn ? t("nav.account") : t("nav.signIn")}
        </button>
        <button type="button" onClick={() => openSettings("general")}>
          {t("nav.settings")}
        </button>
        <button type="button" onClick={() => openExternal(HELP_URL)}>
          {t("nav.help")}
        </button>
      </div>
    </nav>
  );
}

export function MainView() {
  useMainMount();
  const relayUrl = settingsStore.use((s) => s.relayUrl);
  const account = accountStore.use((a) => ({ checked: a.authChecked, signedIn: a.authStage === "signedIn" }));
  const editing = sessionStore.use((s) => s.editing);
  const page = mainStore.use((m) => m.page);
  const rootRef = useRef<HTMLDivElement>(null);

  if (relayUrl.includes(DEFAULT_RELAY_HOST) && !account.signedIn) {
    return (
      <div className="main-view main-view--gate" ref={rootRef}>
        <div className="titlebar" data-window-drag-region="true" />
        {account.checked && <SignInView />}
      </div>
    );
  }
  return (
    <div className="main-view" ref={rootRef}>
      <div className="titlebar" data-window-drag-region="true" />
      <Sidebar />
      <main className="content">
        <div className="banners">
          <UpdateBannerSlot />
          <SessionBanner />
        </div>
        {page === "home" ? <Home /> : <PageSlot page={page} />}
      </main>
      <SettingsDialog />
      {editing && <CaptionsPanel onDone={() => void setEditing(false)} />}
      <WizardSlot />
    </div>
  );
}

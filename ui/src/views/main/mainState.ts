// Page state of the main window that is not a setting: current page, open dialogs, mic link, history list.
import { invokeCommand } from "../../bridge/bridge";
import { createStore } from "../../state/store";
import type { HistorySummary, MicLinkStatus } from "./homeLogic";

export type Page = "home" | "history" | "glossary" | "report";
export type SettingsTab = "general" | "account";
export type WizardStep = "detect" | "install" | "verify" | "mode" | "voice" | "finish";

export interface MainState {
  page: Page;
  settingsTab: SettingsTab | null;
  wizard: { open: boolean; step?: WizardStep };
  micLink: MicLinkStatus | null;
  history: HistorySummary[] | null;
  historyOpen: string | null;
}

export const initialMainState = (): MainState => ({
  page: "home",
  settingsTab: null,
  wizard: { open: false },
  micLink: null,
  history: null,
  historyOpen: null,
});

export const mainStore = createStore<MainState>(initialMainState());

export const openSettings = (tab: SettingsTab) => mainStore.set({ settingsTab: tab });
export const closeSettings = () => mainStore.set({ settingsTab: null });
export const openWizard = (step?: WizardStep) => mainStore.set({ wizard: { open: true, step } });
export const closeWizard = () => mainStore.set({ wizard: { open: false } });
export const showHistory = (fileName: string | null) => mainStore.set({ page: "history", historyOpen: fileName });

export const inProgress = (status: string) => status === "connecting" || status === "running" || status === "reconnecting";

export async function reloadHistory(): Promise<void> {
  try {
    const v = await invokeCommand("list_history");
    mainStore.set({ history: Array.isArray(v) ? (v as HistorySummary[]) : [] });
  } catch {
    mainStore.set({ history: [] });
  }
}

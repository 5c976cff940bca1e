// The settings store of this window, its load from the store file and (main window only) its saver.
import { appVersion, hasDesktopBridge, invokeCommand, SERVICE } from "../bridge/bridge";
import { createStore } from "../state/store";
import {
  changedKeys,
  initialSettingsState,
  savedForm,
  settingsFromStored,
  type SavedForm,
  type SettingsState,
  type UserSettings,
} from "./model";

export const STORE_FILE = "settings.json";
export const STORE_KEY = "settings";
const STORE_AUTO_SAVE_MS = 100;
// A quiet spell after a write before the file is flushed; glossary typing waits the same before it is written.
const SAVE_DELAY_MS = 150;

export const settingsStore = createStore<SettingsState>(initialSettingsState());

// The store service of the desktop framework.
export const storeService = {
  open: () => invokeCommand(SERVICE.storeLoad, { path: STORE_FILE, autoSaveMs: STORE_AUTO_SAVE_MS }),
  get: (key: string) => invokeCommand(SERVICE.storeGet, { path: STORE_FILE, key }),
  set: (key: string, value: unknown) => invokeCommand(SERVICE.storeSet, { path: STORE_FILE, key, value }),
  save: () => invokeCommand(SERVICE.storeSave, { path: STORE_FILE }),
};

let openOnce: Promise<boolean> | null = null;

function openStore(): Promise<boolean> {
  if (!openOnce) {
    openOnce = hasDesktopBridge()
      ? storeService.open().then(
          () => true,
          () => false,
        )
      : Promise.resolve(false);
  }
  return openOnce;
}

/** Forgets the shared open (tests). */
export function resetSettingsForTests(): void {
  openOnce = null;
  settingsStore.set(initialSettingsState());
}

export async function loadSettings(): Promise<Partial<UserSettings>> {
  if (!(await openStore())) return {};
  let stored: unknown;
  try {
    stored = await storeService.get(STORE_KEY);
  } catch {
    stored = undefined;
  }
  const version = await appVersion();
  return settingsFromStored(stored, version);
}

export async function applyLoadedSettings(): Promise<void> {
  const loaded = await loadSettings();
  const patch: Partial<SettingsState> = {};
  for (const [k, v] of Object.entries(loaded)) {
    if (v !== undefined) (patch as Record<string, unknown>)[k] = v;
  }
  settingsStore.set({ ...patch, ready: true });
}

export function startSettingsSaver(): () => void {
  let last: SavedForm | null = null;
  let glossaryTimer: ReturnType<typeof setTimeout> | null = null;
  let saveTimer: ReturnType<typeof setTimeout> | null = null;
  let pending: SavedForm | null = null;

  const write = (form: SavedForm) => {
    pending = null;
    storeService.set(STORE_KEY, form).catch(() => {});
    if (saveTimer) clearTimeout(saveTimer);
    saveTimer = setTimeout(() => {
      saveTimer = null;
      storeService.save().catch(() => {});
    }, SAVE_DELAY_MS);
  };

  const onChange = (state: SettingsState) => {
    if (!state.ready) return;
    const form = savedForm(state);
    const changed = last ? changedKeys(last, form) : ["*"];
    if (changed.length === 0) return;
    last = form;
    if (changed.every((k) => k === "glossaries")) {
      pending = form;
      if (glossaryTimer) clearTimeout(glossaryTimer);
      glossaryTimer = setTimeout(() => {
        glossaryTimer = null;
        if (pending) write(pending);
      }, SAVE_DELAY_MS);
      return;
    }
    if (glossaryTimer) {
      clearTimeout(glossaryTimer);
      glossaryTimer = null;
    }
    write(form);
  };

  const unsubscribe = settingsStore.subscribe(onChange);
  // The state may already be loaded when the saver starts.
  onChange(settingsStore.get());
  return () => {
    unsubscribe();
    if (glossaryTimer) {
      clearTimeout(glossaryTimer);
      glossaryTimer = null;
      if (pending) write(pending);
    }
  };
}

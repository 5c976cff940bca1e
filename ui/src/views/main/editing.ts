// Caption editing ends by itself after a quiet spell, so the overlay never stays unlocked and enlarged unnoticed.
import { setEditing } from "../../session/controller";
import { sessionStore } from "../../session/store";
import { settingsStore } from "../../settings/store";

export const EDIT_IDLE_MS = 5 * 60_000;
export const EDIT_CHECK_MS = 30_000;

let lastActivity = 0;

export function markEditingActivity(): void {
  lastActivity = Date.now();
}

export function lastEditingActivity(): number {
  return lastActivity;
}

export function startEditingIdleWatch(): () => void {
  let wasEditing = sessionStore.get().editing;
  if (wasEditing) markEditingActivity();
  const offSession = sessionStore.subscribe((s) => {
    if (s.editing && !wasEditing) markEditingActivity();
    wasEditing = s.editing;
  });
  const offSettings = settingsStore.subscribe(() => {
    if (sessionStore.get().editing) markEditingActivity();
  });
  const timer = setInterval(() => {
    if (sessionStore.get().editing && Date.now() - lastActivity > EDIT_IDLE_MS) void setEditing(false);
  }, EDIT_CHECK_MS);
  return () => {
    offSession();
    offSettings();
    clearInterval(timer);
  };
}

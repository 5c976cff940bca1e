// The session store of this window and the window's copy of the core's session snapshot.
import { invokeCommand, listenEvent, logCommandFailure } from "../bridge/bridge";
import { createStore } from "../state/store";

export interface LastUtterance {
  id: number;
  sourceText?: string;
  translatedText?: string;
  status?: string;
}

export interface SessionSnapshot {
  sessionId?: string | null;
  kind?: string;
  status?: string;
  startedAtMs?: number | null;
  languagePair?: { theirs?: string; mine?: string } | null;
  monitorGain?: number;
  laneMode?: string;
  directSinceMs?: number | null;
  lastUtterance?: LastUtterance | null;
  voiceLane?: string;
  overlayLocked?: boolean;
  overlayHidden?: boolean;
  cardVisible?: boolean;
  cardCollapsed?: boolean;
  cardForced?: boolean;
  [key: string]: unknown;
}

export type SessionStatus = "idle" | "connecting" | "running" | "reconnecting" | "error";

export interface Banner {
  kind: "info" | "error";
  key?: string;
  params?: Record<string, unknown>;
  code?: string;
  raw?: string;
  signIn?: boolean;
  takeover?: boolean;
  update?: boolean;
  stop?: boolean;
  micQuiet?: boolean;
  privacy?: "microphone" | "systemAudio";
}

export interface TranscriptEntry {
  id: string;
  source: string;
  translated: string;
  pending: boolean;
  at: number;
  speaker?: string;
  speakerLabel?: string;
  direction?: string;
  utteranceId?: number;
  status?: "translating" | "speaking" | "done" | "error" | "dropped";
  errorCode?: string;
  sourceSegmentId?: string;
}

export interface SessionState {
  status: SessionStatus;
  snapshot: SessionSnapshot | null;
  transcript: TranscriptEntry[];
  banner: Banner | null;
  editing: boolean;
  playbackBehindMs: number | null;
  monitorMutedNoHeadphones: boolean;
}

export const initialSessionState = (): SessionState => ({
  status: "idle",
  snapshot: null,
  transcript: [],
  banner: null,
  editing: false,
  playbackBehindMs: null,
  monitorMutedNoHeadphones: false,
});

export const sessionStore = createStore<SessionState>(initialSessionState());

function isSnapshot(v: unknown): v is SessionSnapshot {
  return !!v && typeof v === "object" && !Array.isArray(v);
}

/** Keeps the snapshot current; returns the function that ends the subscription. */
export function syncSnapshot(): () => void {
  let active = true;
  let unlisten: (() => void) | undefined;
  void listenEvent<unknown>("session-state", (payload) => {
    if (isSnapshot(payload)) sessionStore.set({ snapshot: payload });
  }).then((off) => {
    if (!active) off?.();
    else unlisten = off;
  });
  invokeCommand("get_session_state").then(
    (v) => {
      if (active && isSnapshot(v)) sessionStore.set({ snapshot: v });
    },
    () => {},
  );
  return () => {
    active = false;
    unlisten?.();
  };
}

export function patchSnapshot(patch: Partial<SessionSnapshot>): void {
  const snap = sessionStore.get().snapshot;
  if (!snap) return;
  sessionStore.set({ snapshot: { ...snap, ...patch } });
}

export async function resyncSnapshot(command: string, error: unknown): Promise<void> {
  logCommandFailure(command, error);
  try {
    const v = await invokeCommand("get_session_state");
    if (isSnapshot(v)) sessionStore.set({ snapshot: v });
  } catch {
    // The snapshot stays as it was.
  }
}

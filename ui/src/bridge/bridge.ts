// The only way pages reach the core. Outside the desktop shell (no token in the address) every function is inert,
// so the pages still open in a plain browser during development.
import { BridgeTransport, bridgeUrl, tokenFromHash, type SocketLike } from "./transport";

export interface Bridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  emit(target: string, event: string, payload: unknown): void;
  log(level: string, message: string): void;
  openUrl(url: string): void;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

export type WindowLabel = "main" | "overlay" | "control-card";

// Framework services, routed by the core's bridge beside the named commands. Their names hold a dot, which no
// command name has, so they can never shadow one.
export const SERVICE = {
  appVersion: "app.version",
  appPlatform: "app.platform",
  displays: "window.displays",
  storeLoad: "store.load",
  storeGet: "store.get",
  storeSet: "store.set",
  storeSave: "store.save",
  autostartEnable: "autostart.enable",
  autostartDisable: "autostart.disable",
  updaterCheck: "updater.check",
  updaterDownload: "updater.download",
  updaterInstall: "updater.install",
  updaterClose: "updater.close",
} as const;

function defaultBridge(): Bridge | null {
  if (typeof window === "undefined" || typeof WebSocket === "undefined") return null;
  const token = tokenFromHash(window.location.hash);
  if (!token) return null;
  return new BridgeTransport(bridgeUrl(window.location.host, token), (url) => new WebSocket(url) as unknown as SocketLike);
}

let current: Bridge | null = defaultBridge();
let platformFromCore: string | null = null;

/** Replaces the bridge (tests use a fake; null means no desktop shell). */
export function setBridge(b: Bridge | null): void {
  current = b;
  platformFromCore = null;
}

export function hasDesktopBridge(): boolean {
  return current !== null;
}

export function invokeCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T | undefined> {
  if (!current) return Promise.resolve(undefined);
  return current.invoke(name, args) as Promise<T | undefined>;
}

export function listenEvent<T = unknown>(name: string, handler: (payload: T) => void): Promise<(() => void) | undefined> {
  if (!current) return Promise.resolve(undefined);
  return Promise.resolve(current.listen(name, handler as (p: unknown) => void));
}

export function emitToWindow(label: WindowLabel, event: string, payload: unknown): void {
  current?.emit(label, event, payload);
}

export function logToCore(level: string, message: string): void {
  current?.log(level, message);
}

export function openExternal(url: string): void {
  if (current) current.openUrl(url);
  else if (typeof window !== "undefined") window.open(url, "_blank", "noopener");
}

export async function appVersion(): Promise<string | undefined> {
  if (!current) return undefined;
  try {
    const v = await current.invoke(SERVICE.appVersion, {});
    return typeof v === "string" ? v : undefined;
  } catch {
    return undefined;
  }
}

export interface InstallationIds {
  installationId: string;
  legacyInstallationId?: string;
}

export async function installationIds(): Promise<InstallationIds | null | undefined> {
  if (!current) return undefined;
  const v = await current.invoke("installation_id", {});
  if (!v || typeof v !== "object") return null;
  return v as InstallationIds;
}

export interface DisplayInfo {
  name: string;
  width: number;
  height: number;
  scaleFactor: number;
  workArea: { top: number; height: number };
  primary: boolean;
}

/** The displays as the window service lists them; the service answers the same shape. */
export async function listDisplays(): Promise<DisplayInfo[]> {
  if (!current) return [];
  const v = await current.invoke(SERVICE.displays, {});
  if (!Array.isArray(v)) return [];
  return v.filter((d): d is DisplayInfo => !!d && typeof d === "object").map((d) => ({
    name: typeof d.name === "string" ? d.name : "",
    width: Number(d.width) || 0,
    height: Number(d.height) || 0,
    scaleFactor: Number(d.scaleFactor) || 1,
    workArea: {
      top: Number(d.workArea?.top) || 0,
      height: Number(d.workArea?.height) || 0,
    },
    primary: d.primary === true,
  }));
}

export function recordClientEvent(event: string, data?: unknown, sessionId?: string | null): void {
  if (!current) return;
  current
    .invoke("record_client_event", { event, sessionId: sessionId ?? null, data: data === undefined ? null : data })
    .catch(() => {});
}

/** The failure line every caller writes unless it handles the error itself. */
export function logCommandFailure(name: string, error: unknown): void {
  logToCore("error", `ui: ${name} failed: ${messageOf(error)}`);
}

export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return String(error);
}

/** The desktop the core stands in for; asked once, cached. */
export async function corePlatform(): Promise<string | null> {
  if (!current) return null;
  if (platformFromCore !== null) return platformFromCore;
  try {
    const v = await current.invoke(SERVICE.appPlatform, {});
    platformFromCore = typeof v === "string" ? v : "";
  } catch {
    platformFromCore = "";
  }
  return platformFromCore;
}

let macFromCore = false;

export function isMacPlatform(): boolean {
  const ua = typeof navigator !== "undefined" ? navigator.userAgent : "";
  return ua.includes("Mac") || macFromCore;
}

/** Marks the document as running on the Mac desktop when the user agent or the core says so. */
export function applyPlatformAttribute(): void {
  if (typeof document === "undefined") return;
  if (isMacPlatform()) document.documentElement.setAttribute("data-platform", "mac");
  void corePlatform().then((p) => {
    if (p === "mac") {
      macFromCore = true;
      document.documentElement.setAttribute("data-platform", "mac");
    }
  });
}

// Signing in and out against the relay service's HTTP API; the token itself lives in the core's keychain.
import { invokeCommand, listenEvent, logToCore, messageOf, openExternal, recordClientEvent } from "../bridge/bridge";
import { t } from "../i18n/i18n";
import { ApiError, errorText } from "../state/errors";
import { createStore } from "../state/store";
import { settingsStore } from "../settings/store";

export type AuthStage = "signedOut" | "codeSent" | "signedIn";

export interface AccountState {
  authStage: AuthStage;
  authChecked: boolean;
  authUserEmail: string | null;
  busy: boolean;
  error: string | null;
}

export const initialAccountState = (): AccountState => ({
  authStage: "signedOut",
  authChecked: false,
  authUserEmail: null,
  busy: false,
  error: null,
});

export const accountStore = createStore<AccountState>(initialAccountState());

/** The e-mail and code fields of the main view, and the newest browser attempt. */
export const accountFields = createStore({ email: "", code: "" });

export const GOOGLE_TIMEOUT_MS = 300_000;
export const COMMUNITY_URL = "https://tolvex.im/community";

// The page's HTTP client; tests replace it.
export let httpFetch: typeof fetch = (...a) => fetch(...a);
export function setHttpFetch(f: typeof fetch): void {
  httpFetch = f;
}

export function relayOrigin(relayUrl: string): string {
  const u = new URL(relayUrl);
  const scheme = u.protocol === "wss:" ? "https:" : "http:";
  return `${scheme}//${u.host}`;
}

async function readJson(res: Response): Promise<Record<string, unknown>> {
  try {
    const v = await res.json();
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

export async function apiErrorFrom(res: Response, message: string, code?: string): Promise<ApiError> {
  const body = await readJson(res);
  const msg = typeof body.message === "string" ? body.message : message;
  const c = typeof body.code === "string" ? body.code : typeof body.error === "string" ? body.error : code;
  return new ApiError(msg, c);
}

const json = { "content-type": "application/json" };

export async function sendSignInCode(relayUrl: string, email: string, language: string): Promise<void> {
  const headers: Record<string, string> = { ...json };
  if (language) headers["x-tolvex-locale"] = language;
  const res = await httpFetch(`${relayOrigin(relayUrl)}/api/auth/email-otp/send-verification-otp`, {
    method: "POST",
    headers,
    body: JSON.stringify({ email, type: "sign-in" }),
  });
  if (!res.ok) throw await apiErrorFrom(res, "failed to send sign-in code");
}

export interface SignedIn {
  token: string;
  email: string | null;
}

const emailOf = (user: unknown): string | null =>
  user && typeof user === "object" && typeof (user as { email?: unknown }).email === "string" ? (user as { email: string }).email : null;

export async function verifySignInCode(relayUrl: string, email: string, code: string): Promise<SignedIn> {
  const res = await httpFetch(`${relayOrigin(relayUrl)}/api/auth/sign-in/email-otp`, {
    method: "POST",
    headers: json,
    body: JSON.stringify({ email, otp: code }),
  });
  if (!res.ok) throw await apiErrorFrom(res, "invalid or expired code", "INVALID_OTP");
  const token = res.headers.get("set-auth-token");
  if (!token) throw new Error("relay did not return an auth token");
  const body = await readJson(res);
  return { token, email: body.user ? emailOf(body.user) : email };
}

export async function verifyOneTimeToken(relayUrl: string, ott: string): Promise<SignedIn> {
  const res = await httpFetch(`${relayOrigin(relayUrl)}/api/auth/one-time-token/verify`, {
    method: "POST",
    headers: json,
    body: JSON.stringify({ token: ott }),
  });
  if (!res.ok) throw await apiErrorFrom(res, "google sign-in failed");
  const token = res.headers.get("set-auth-token");
  if (!token) throw new Error("relay did not return an auth token");
  const body = await readJson(res);
  if (!body.user) throw new Error("relay did not return the signed-in user");
  return { token, email: emailOf(body.user) };
}

export async function fetchSession(relayUrl: string, token: string): Promise<{ email: string | null } | undefined> {
  const res = await httpFetch(`${relayOrigin(relayUrl)}/api/auth/get-session`, {
    method: "GET",
    headers: { authorization: `Bearer ${token}` },
  });
  if (!res.ok) return undefined;
  const body = await readJson(res);
  return body.user ? { email: emailOf(body.user) } : undefined;
}

export async function signOutRemote(relayUrl: string, token: string): Promise<void> {
  try {
    await httpFetch(`${relayOrigin(relayUrl)}/api/auth/sign-out`, {
      method: "POST",
      headers: { ...json, authorization: `Bearer ${token}` },
      body: "{}",
    });
  } catch {
    // Signing out locally does not depend on the relay.
  }
}

export const storeAuthToken = (token: string) => invokeCommand("auth_store_token", { token });
export async function getAuthToken(): Promise<string | undefined> {
  const v = await invokeCommand("auth_get_token");
  return typeof v === "string" && v !== "" ? v : undefined;
}
export const clearAuthToken = () => invokeCommand("auth_clear_token");

const trimmedEmail = () => accountFields.get().email.trim();

export async function restoreSignIn(alive: () => boolean = () => true): Promise<void> {
  let token: string | undefined;
  try {
    token = await getAuthToken();
  } catch {
    token = undefined;
  }
  let account: { email: string | null } | undefined;
  if (token) {
    try {
      account = await fetchSession(settingsStore.get().relayUrl, token);
    } catch {
      account = undefined;
    }
  }
  if (!alive()) return;
  if (account) {
    accountStore.set({ authUserEmail: account.email, authStage: "signedIn" });
    recordClientEvent("signed_in", { method: "restored" });
  }
  accountStore.set({ authChecked: true });
}

export async function submitEmail(): Promise<void> {
  accountStore.set({ busy: true, error: null });
  try {
    await sendSignInCode(settingsStore.get().relayUrl, trimmedEmail(), settingsStore.get().uiLanguage);
    accountStore.set({ authStage: "codeSent" });
  } catch (e) {
    accountStore.set({ error: errorText(e) });
  } finally {
    accountStore.set({ busy: false });
  }
}

export async function submitCode(code?: string): Promise<void> {
  accountStore.set({ busy: true, error: null });
  const c = (code ?? accountFields.get().code).trim();
  try {
    const r = await verifySignInCode(settingsStore.get().relayUrl, trimmedEmail(), c);
    await storeAuthToken(r.token);
    accountStore.set({ authUserEmail: r.email, authStage: "signedIn" });
    accountFields.set({ code: "" });
    recordClientEvent("signed_in", { method: "otp" });
  } catch (e) {
    accountStore.set({ error: errorText(e) });
  } finally {
    accountStore.set({ busy: false });
  }
}

export function backToEmail(): void {
  accountStore.set({ authStage: "signedOut", error: null });
  accountFields.set({ code: "" });
}

let newestNonce = "";

function makeNonce(): string {
  return crypto.randomUUID().replace(/-/g, "").toLowerCase();
}

export async function signInWithBrowser(): Promise<void> {
  accountStore.set({ error: null });
  let nonce = "";
  const superseded = () => nonce !== "" && nonce !== newestNonce;
  try {
    const port = await invokeCommand("start_oauth_listener", { heading: t("oauth.signedIn"), body: t("oauth.closeTab") });
    if (port === undefined || port === null) throw new Error(t("errors.desktopRuntimeRequired"));
    nonce = makeNonce();
    newestNonce = nonce;
    logToCore("info", `ui: google sign-in started (loopback port ${port})`);
    const ott = await new Promise<string>((resolve, reject) => {
      let off: (() => void) | undefined;
      let done = false;
      const finish = () => {
        done = true;
        clearTimeout(timer);
        off?.();
      };
      const timer = setTimeout(() => {
        finish();
        reject(new Error(t("onboarding.googleTimeout")));
      }, GOOGLE_TIMEOUT_MS);
      void listenEvent<Record<string, unknown>>("oauth-callback", (p) => {
        if (p && p.nonce === nonce && typeof p.ott === "string" && p.ott !== "") {
          finish();
          resolve(p.ott);
        }
      }).then((o) => {
        if (done) o?.();
        else off = o;
      });
      const lang = settingsStore.get().uiLanguage;
      openExternal(`${relayOrigin(settingsStore.get().relayUrl)}/desktop/login?port=${port}&nonce=${nonce}&lang=${lang}`);
    });
    if (superseded()) return;
    accountStore.set({ busy: true });
    const r = await verifyOneTimeToken(settingsStore.get().relayUrl, ott);
    await storeAuthToken(r.token);
    accountStore.set({ authUserEmail: r.email, authStage: "signedIn" });
    recordClientEvent("signed_in", { method: "google" });
    logToCore("info", "ui: google sign-in ok");
  } catch (e) {
    if (superseded()) return;
    logToCore("error", `ui: google sign-in failed: ${messageOf(e)}`);
    accountStore.set({ error: errorText(e) });
  } finally {
    if (!superseded()) accountStore.set({ busy: false });
  }
}

export async function signOut(): Promise<void> {
  accountStore.set({ busy: true, error: null });
  let token: string | undefined;
  try {
    token = await getAuthToken();
  } catch {
    token = undefined;
  }
  if (token) await signOutRemote(settingsStore.get().relayUrl, token);
  try {
    await clearAuthToken();
  } catch {
    // The signed-out view shows regardless.
  }
  accountFields.set({ code: "" });
  accountStore.set({ authStage: "signedOut", authUserEmail: null, busy: false });
}

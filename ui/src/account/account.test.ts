import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setBridge } from "../bridge/bridge";
import { resetSettingsForTests, settingsStore } from "../settings/store";
import { FakeBridge, flush } from "../test/fakeBridge";
import {
  accountFields,
  accountStore,
  GOOGLE_TIMEOUT_MS,
  initialAccountState,
  relayOrigin,
  restoreSignIn,
  setHttpFetch,
  signInWithBrowser,
  signOut,
  submitCode,
  submitEmail,
} from "./account";

let bridge: FakeBridge;
let requests: Array<{ url: string; init: RequestInit }>;
let answer: (url: string) => Response | Promise<Response>;

beforeEach(() => {
  bridge = new FakeBridge();
  setBridge(bridge);
  resetSettingsForTests();
  accountStore.set(initialAccountState());
  accountFields.set({ email: "  a@b.co ", code: "" });
  requests = [];
  answer = () => new Response("{}", { status: 200 });
  setHttpFetch((async (url: string, init: RequestInit) => {
    requests.push({ url, init });
    return answer(url);
  }) as unknown as typeof fetch);
});
afterEach(() => {
  setBridge(null);
  vi.useRealTimers();
});

const withToken = (body: unknown, token = "tok-1") =>
  new Response(JSON.stringify(body), { status: 200, headers: { "set-auth-token": token } });

describe("relay origin", () => {
  it.each([
    ["wss://relay.tolvex.im/ws", "https://relay.tolvex.im"],
    ["wss://relay.example:8443/ws?x=1", "https://relay.example:8443"],
    ["ws://127.0.0.1:9000/ws", "http://127.0.0.1:9000"],
  ])("%s → %s", (url, origin) => {
    expect(relayOrigin(url)).toBe(origin);
  });
});

describe("e-mail code", () => {
  it("requests a code with the trimmed address and the interface language", async () => {
    settingsStore.set({ uiLanguage: "ja" });
    await submitEmail();
    expect(accountStore.get()).toMatchObject({ authStage: "codeSent", busy: false, error: null });
    expect(requests[0].url).toBe("https://relay.tolvex.im/api/auth/email-otp/send-verification-otp");
    expect(requests[0].init.body).toBe('{"email":"a@b.co","type":"sign-in"}');
    expect((requests[0].init.headers as Record<string, string>)["x-tolvex-locale"]).toBe("ja");
  });

  it.each<[string, () => Response, string]>([
    ["a refused code", () => new Response("{}", { status: 400 }), "Invalid or expired code — check the newest email or request a new one."],
    ["the API's own code", () => new Response('{"code":"TOO_MANY_ATTEMPTS"}', { status: 429 }), "Too many attempts — try again later"],
    ["no token header", () => new Response('{"user":{"email":"x"}}', { status: 200 }), "relay did not return an auth token"],
  ])("%s shows its text and stores nothing", async (_n, res, text) => {
    answer = res;
    accountStore.set({ authStage: "codeSent" });
    await submitCode("123456");
    expect(accountStore.get()).toMatchObject({ authStage: "codeSent", error: text, busy: false });
    expect(bridge.commands()).not.toContain("auth_store_token");
  });

  it("a good code stores the token and signs in", async () => {
    answer = () => withToken({ user: { email: "a@b.co" } });
    await submitCode(" 123456 ");
    expect(JSON.parse(requests[0].init.body as string)).toEqual({ email: "a@b.co", otp: "123456" });
    expect(bridge.argsOf("auth_store_token")).toEqual({ token: "tok-1" });
    expect(accountStore.get()).toMatchObject({ authStage: "signedIn", authUserEmail: "a@b.co" });
    expect(bridge.argsOf("record_client_event")).toMatchObject({ event: "signed_in", data: { method: "otp" } });
  });
});

describe("restore and sign-out", () => {
  it("a stored token the relay accepts restores the account; the check finishes either way", async () => {
    bridge.on("auth_get_token", "tok");
    answer = () => new Response('{"user":{"email":"z@z.z"}}', { status: 200 });
    await restoreSignIn();
    expect(accountStore.get()).toMatchObject({ authStage: "signedIn", authUserEmail: "z@z.z", authChecked: true });
    expect((requests[0].init.headers as Record<string, string>).authorization).toBe("Bearer tok");
  });

  it("an unreachable relay leaves the user signed out with the token kept", async () => {
    bridge.on("auth_get_token", "tok");
    answer = () => Promise.reject(new TypeError("network down"));
    await restoreSignIn();
    expect(accountStore.get()).toMatchObject({ authStage: "signedOut", authChecked: true });
    expect(bridge.commands()).not.toContain("auth_clear_token");
  });

  it("signing out while the relay is unreachable still deletes the token", async () => {
    bridge.on("auth_get_token", "tok");
    answer = () => Promise.reject(new TypeError("network down"));
    accountStore.set({ authStage: "signedIn", authUserEmail: "x" });
    await signOut();
    expect(bridge.commands()).toContain("auth_clear_token");
    expect(accountStore.get()).toMatchObject({ authStage: "signedOut", authUserEmail: null, busy: false });
  });
});

describe("browser sign-in", () => {
  it("waits for the callback of its own nonce, then verifies the one-time token", async () => {
    bridge.on("start_oauth_listener", 4567);
    answer = () => withToken({ user: { email: "g@g.g" } }, "tok-g");
    const p = signInWithBrowser();
    await flush(20);
    const url = new URL(bridge.opened[0]);
    expect(url.pathname).toBe("/desktop/login");
    const nonce = url.searchParams.get("nonce")!;
    expect(nonce).toMatch(/^[0-9a-f]{32}$/);
    bridge.fire("oauth-callback", { nonce: "other", ott: "x" });
    bridge.fire("oauth-callback", { nonce, ott: "ott-1" });
    await p;
    expect(JSON.parse(requests[0].init.body as string)).toEqual({ token: "ott-1" });
    expect(accountStore.get()).toMatchObject({ authStage: "signedIn", authUserEmail: "g@g.g", busy: false });
    expect(bridge.logs.map((l) => l.message)).toEqual(["ui: google sign-in started (loopback port 4567)", "ui: google sign-in ok"]);
  });

  it("times out after 300 s; a superseded attempt's timeout shows nothing", async () => {
    vi.useFakeTimers();
    bridge.on("start_oauth_listener", 1);
    const first = signInWithBrowser();
    await vi.advanceTimersByTimeAsync(1000);
    const second = signInWithBrowser();
    await vi.advanceTimersByTimeAsync(GOOGLE_TIMEOUT_MS - 1000);
    await first;
    expect(accountStore.get().error).toBeNull();
    await vi.advanceTimersByTimeAsync(1000);
    await second;
    expect(accountStore.get().error).toBe("Google sign-in timed out — please try again");
    expect(bridge.logs.filter((l) => l.level === "error")).toHaveLength(1);
  });

  it("without the desktop shell it fails with the desktop text", async () => {
    setBridge(null);
    await signInWithBrowser();
    expect(accountStore.get().error).toBe("This only works in the desktop app.");
  });
});

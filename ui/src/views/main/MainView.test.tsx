// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { accountStore, initialAccountState, setHttpFetch } from "../../account/account";
import { setBridge } from "../../bridge/bridge";
import { changeLanguage } from "../../i18n/i18n";
import { resetSettingsForTests } from "../../settings/store";
import { initialSessionState, sessionStore } from "../../session/store";
import { FakeBridge, flush } from "../../test/fakeBridge";
import { viewFor } from "../choose";
import { initialMainState, mainStore } from "./mainState";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge()
    .on("store.get", { schemaVersion: 2, uiLanguage: "en", theme: "dark" })
    .on("app.version", "1.0.0")
    .on("list_history", [])
    .on("get_session_state", { status: "idle" })
    .on("probe_virtual_mic", { cable: null, bundlePresent: false });
  setBridge(bridge);
  resetSettingsForTests();
  sessionStore.set(initialSessionState());
  accountStore.set(initialAccountState());
  mainStore.set(initialMainState());
  changeLanguage("en");
  setHttpFetch((async () => new Response('{"user":{"email":"me@x.io"}}', { status: 200 })) as unknown as typeof fetch);
});
afterEach(() => {
  cleanup();
  setBridge(null);
});

describe("main window", () => {
  it("shows only the sign-in view when no account is stored", async () => {
    const { container } = render(viewFor(null));
    await act(() => flush(40));
    expect(container.querySelector(".signin")).not.toBeNull();
    expect(container.querySelector(".sidebar")).toBeNull();
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
  });

  it("with a stored sign-in shows the sidebar, the setup guide for an empty history and the launcher", async () => {
    bridge.on("auth_get_token", "tok");
    const { container } = render(viewFor("anything"));
    await act(() => flush(40));
    expect(container.querySelector(".sidebar")?.getAttribute("aria-label")).toBe("Main navigation");
    expect(container.querySelector(".guide h2")?.textContent).toBe("Set up the interpreter");
    expect(container.querySelector(".launcher__start")?.textContent).toBe("Start captions");
    expect(bridge.commands()).toEqual(expect.arrayContaining(["list_history", "get_mic_link_status", "record_env_beacon", "store.set"]));
    act(() => bridge.fire("session-event", { type: "session.silence" }));
    expect(container.querySelector('.banner[role="alert"] .banner__text')?.textContent).toBe(
      "Still in the meeting? Nothing has been said for a while — the session is still running.",
    );
    act(() => bridge.fire("adjust-captions", null));
    expect(container.querySelector(".captions-panel")).not.toBeNull();
    expect(bridge.argsOf("set_overlay_editing")).toEqual({ on: true });
  });
});

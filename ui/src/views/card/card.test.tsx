// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setBridge } from "../../bridge/bridge";
import { changeLanguage } from "../../i18n/i18n";
import { resetSettingsForTests } from "../../settings/store";
import { initialSessionState, sessionStore } from "../../session/store";
import { FakeBridge, flush } from "../../test/fakeBridge";
import { viewFor } from "../choose";
import { behindMs, displayStatus, formatTimer, hotkeyKeys } from "./logic";

describe("card logic", () => {
  it.each([
    [3725_000, "running", "1:02:05"],
    [65_000, "running", "1:05"],
    [65_000, "connecting", "0:00"],
    [-5000, "running", "0:00"],
  ] as const)("%i ms %s reads %s", (elapsed, status, text) => {
    expect(formatTimer(status, 1_000_000, 1_000_000 + elapsed)).toBe(text);
  });

  it.each([
    ["connecting", { status: "running" }, "connecting"],
    ["idle", { status: "running" }, "running"],
    ["idle", { status: "stopped" }, "idle"],
    ["error", { status: "weird" }, "idle"],
  ] as const)("controller %s with snapshot %j shows %s", (c, snap, shown) => {
    expect(displayStatus(c, snap)).toBe(shown);
  });

  it("is behind only past 3000 ms in a live interpreter lane", () => {
    const snap = { kind: "interpreter", voiceLane: "running" };
    expect(behindMs(snap, 3000)).toBeNull();
    expect(behindMs(snap, 3001)).toBe(3001);
    expect(behindMs({ ...snap, voiceLane: "ended" }, 5000)).toBeNull();
    expect(behindMs({ kind: "captions" }, 5000)).toBeNull();
    expect(hotkeyKeys("cmd-ctrl-i", true)).toBe("⌘⌃I");
    expect(hotkeyKeys("cmd-ctrl-i", false)).toBeNull();
  });
});

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge();
  setBridge(bridge);
  resetSettingsForTests();
  sessionStore.set(initialSessionState());
  changeLanguage("en");
});
afterEach(() => {
  cleanup();
  setBridge(null);
});

const texts = (root: HTMLElement) => [...root.querySelectorAll("button")].map((b) => b.textContent);

describe("card window", () => {
  it("a captions session shows status, pair with an arrow, timer, captions row and Stop only", async () => {
    bridge.on("get_session_state", {
      status: "running", kind: "captions", startedAtMs: Date.now() - 5000, languagePair: { theirs: "auto", mine: "zh-CN" }, overlayLocked: true,
    });
    const { container } = render(viewFor("control-card"));
    await act(() => flush());
    expect(container.querySelector(".session-card__pair")?.textContent).toBe("Auto-detect → Chinese, Simplified (简体中文)");
    expect(texts(container)).toEqual(["", "Hide captions", "Adjust captions", "Stop"]);
    act(() => (container.querySelectorAll("button")[2] as HTMLButtonElement).click());
    expect(bridge.commands()).toContain("open_captions_panel");
  });

  it("follows ui-config and collapses to the mini bar", async () => {
    bridge.on("get_session_state", { status: "running", kind: "interpreter", voiceLane: "parked", cardCollapsed: true, overlayLocked: false });
    const { container } = render(viewFor("control-card"));
    await act(() => flush());
    expect(container.querySelector(".card-shell--mini")).not.toBeNull();
    act(() => bridge.fire("ui-config", { uiLanguage: "ja", theme: "dark", monitorMutedNoHeadphones: true }));
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(container.querySelector(".mini-bar__text")?.textContent).toBe("通訳を一時停止中");
    expect(sessionStore.get().monitorMutedNoHeadphones).toBe(true);
  });
});

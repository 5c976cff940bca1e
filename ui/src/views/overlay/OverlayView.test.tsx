// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setBridge } from "../../bridge/bridge";
import { resetSettingsForTests } from "../../settings/store";
import { FakeBridge, flush } from "../../test/fakeBridge";
import { viewFor } from "../choose";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge().on("get_session_state", { status: "running", overlayLocked: true });
  setBridge(bridge);
  resetSettingsForTests();
});
afterEach(() => {
  cleanup();
  setBridge(null);
});

describe("overlay window", () => {
  it("asks the main window for its look once subscribed, then shows captions in that look", async () => {
    const { container } = render(viewFor("overlay"));
    await act(() => flush());
    expect(container.querySelector(".overlay-shell")).not.toBeNull();
    expect(container.querySelector(".main-view")).toBeNull();
    expect(bridge.emits).toEqual([{ target: "main", event: "overlay-config-request", payload: null }]);
    expect(bridge.logs[0].message.startsWith("overlay: mounted (ua: ")).toBe(true);
    act(() => bridge.fire("overlay-config", { captionMode: "translation", speakerLabel: "Talker {{n}}" }));
    act(() =>
      bridge.fire("caption-event", {
        type: "caption.close",
        payload: { segmentId: "a", source: { finalText: "hi", pendingText: "" }, translation: { finalText: "你好", pendingText: "" }, speakerLabel: "2" },
      }),
    );
    const item = container.querySelector('[data-testid="caption-item"]')!;
    expect(item.className).toBe("caption-item caption-item--closed");
    expect(item.querySelector(".caption-speaker")?.textContent).toBe("Talker 2");
    expect(container.querySelector(".overlay-shell")?.className).toContain("caption-hide-source");
    expect(container.querySelector(".overlay-shell")?.className).toContain("overlay-shell--locked");
  });

  it("a snapshot without overlayLocked unlocks; the end of the session clears the captions", async () => {
    const { container } = render(viewFor("overlay"));
    await act(() => flush());
    act(() => bridge.fire("caption-event", { type: "caption.close", payload: { segmentId: "a", source: { finalText: "x", pendingText: "" } } }));
    act(() => bridge.fire("session-state", { status: "running" }));
    expect(container.querySelector(".overlay-shell")?.className).toContain("overlay-shell--unlocked");
    expect(container.querySelectorAll('[data-testid="caption-item"]')).toHaveLength(1);
    act(() => bridge.fire("session-state", { status: "stopped", overlayLocked: true }));
    expect(container.querySelectorAll('[data-testid="caption-item"]')).toHaveLength(0);
  });

  it("edit mode without a session shows placeholder samples and the toolbar sends intents", async () => {
    bridge.on("get_session_state", { status: "idle", overlayLocked: false });
    const { container } = render(viewFor("overlay"));
    await act(() => flush());
    act(() => bridge.fire("overlay-editing", { on: true, padX: 10, band: 40 }));
    expect(container.querySelector(".overlay-root--editing")).not.toBeNull();
    expect(container.querySelectorAll('[data-testid="caption-item"]').length).toBeGreaterThan(0);
    const done = [...container.querySelectorAll(".overlay-edit-chip button")][2] as HTMLButtonElement;
    act(() => done.click());
    expect(bridge.emits.at(-1)).toEqual({ target: "main", event: "overlay-intent", payload: { type: "editDone" } });
  });
});

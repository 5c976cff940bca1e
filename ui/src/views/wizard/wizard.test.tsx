// @vitest-environment jsdom
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setBridge } from "../../bridge/bridge";
import { changeLanguage } from "../../i18n/i18n";
import { resetSettingsForTests, settingsStore } from "../../settings/store";
import { FakeBridge, flush } from "../../test/fakeBridge";
import { Wizard } from "./Wizard";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge();
  setBridge(bridge);
  resetSettingsForTests();
  changeLanguage("en");
});
afterEach(() => {
  cleanup();
  setBridge(null);
  vi.useRealTimers();
});

const events = (name: string) => bridge.calls.filter((c) => c.cmd === "record_client_event" && c.args.event === name).map((c) => c.args.data);

describe("setup wizard", () => {
  it("bundle present without a device opens on Restart needed and moves on when the device appears", async () => {
    vi.useFakeTimers();
    bridge.on("probe_virtual_mic", { cable: null, bundlePresent: true, driverOutdated: false });
    const { container } = render(<Wizard onFinished={() => {}} onClosed={() => {}} />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(container.textContent).toContain("Restart needed");
    bridge.on("probe_virtual_mic", { cable: { id: "d", name: "Tolvex Microphone" } });
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(container.textContent).toContain("Tolvex Microphone detected");
    expect(container.textContent).toContain("Restart your meeting app");
  });

  it("an install with no device after 10 s says a restart is needed", async () => {
    vi.useFakeTimers();
    bridge.on("probe_virtual_mic", { cable: null, bundlePresent: false });
    bridge.on("install_virtual_mic", { status: "installed" });
    const { container } = render(<Wizard onFinished={() => {}} onClosed={() => {}} />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    await act(async () => {
      fireEvent.click(container.querySelector(".wizard__body button.primary")!);
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(container.textContent).toContain("Waiting for the device to appear…");
    await act(() => vi.advanceTimersByTimeAsync(11_000));
    expect(container.textContent).toContain("Restart needed");
    expect(events("driver_install").map((d) => (d as { outcome: string }).outcome)).toEqual(["installed", "needs_reboot"]);
  });

  it("a taken shortcut keeps the previous one; closing reports the step abandoned", async () => {
    bridge.on("set_voice_mode_hotkey", () => Promise.reject("could not register cmd+alt+m: taken"));
    const closed = vi.fn();
    const { container } = render(<Wizard initialStep="mode" onFinished={() => {}} onClosed={closed} />);
    await act(() => flush());
    await act(async () => {
      fireEvent.change(container.querySelector("select")!, { target: { value: "cmd-alt-m" } });
      await flush();
    });
    expect(settingsStore.get().voiceModeHotkey).toBe("cmd-ctrl-i");
    expect(container.textContent).toContain("That shortcut is taken by another app — the previous one is kept.");
    act(() => fireEvent.keyDown(window, { key: "Escape" }));
    expect(closed).toHaveBeenCalled();
    expect(events("wizard_step").at(-1)).toEqual({ step: "mode", phase: "abandoned" });
  });

  it("finish enables start at login and reports it", async () => {
    const done = vi.fn();
    const { getByText } = render(<Wizard initialStep="finish" onFinished={done} onClosed={() => {}} />);
    await act(async () => {
      fireEvent.click(getByText("Finish"));
      await flush();
    });
    expect(bridge.commands()).toContain("autostart.enable");
    expect(events("wizard_step").at(-1)).toEqual({ step: "finish", phase: "done", autostart: true });
    expect(done).toHaveBeenCalled();
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setBridge } from "../bridge/bridge";
import { FakeBridge, flush } from "../test/fakeBridge";
import { applyLoadedSettings, resetSettingsForTests, settingsStore, startSettingsSaver } from "./store";

let bridge: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  bridge = new FakeBridge().on("app.version", "2.0.0");
  setBridge(bridge);
  resetSettingsForTests();
});
afterEach(() => {
  vi.useRealTimers();
  setBridge(null);
});

const writes = () => bridge.calls.filter((c) => c.cmd === "store.set");

describe("settings store and saver", () => {
  it("a fresh file loads defaults, marks the running version seen and is written whole once ready", async () => {
    bridge.on("store.get", null);
    const stop = startSettingsSaver();
    expect(writes()).toHaveLength(0);
    await applyLoadedSettings();
    expect(settingsStore.get().ready).toBe(true);
    expect(settingsStore.get().lastSeenVersion).toBe("2.0.0");
    expect(writes()).toHaveLength(1);
    const form = writes()[0].args.value as Record<string, unknown>;
    expect(form.schemaVersion).toBe(2);
    expect(form.lastSeenVersion).toBe("2.0.0");
    expect(writes()[0].args).toMatchObject({ path: "settings.json", key: "settings" });
    vi.advanceTimersByTime(150);
    expect(bridge.commands().filter((c) => c === "store.save")).toHaveLength(1);
    stop();
  });

  it("an unreadable store leaves the defaults and does not reset the seen version", async () => {
    bridge.on("store.load", () => Promise.reject("disk on fire"));
    await applyLoadedSettings();
    expect(settingsStore.get().ready).toBe(true);
    expect(settingsStore.get().lastSeenVersion).toBeNull();
  });

  it("glossary-only changes are written once per pause; other changes at once; stop flushes", async () => {
    bridge.on("store.get", { schemaVersion: 2, theme: "dark" });
    await applyLoadedSettings();
    const stop = startSettingsSaver();
    expect(writes()).toHaveLength(1);
    for (let i = 0; i < 5; i++) {
      settingsStore.set({ glossaries: [{ id: "g", name: `n${i}`, text: "", terms: [] }] });
      vi.advanceTimersByTime(20);
    }
    expect(writes()).toHaveLength(1);
    vi.advanceTimersByTime(149);
    expect(writes()).toHaveLength(2);
    expect((writes()[1].args.value as { glossaries: { name: string }[] }).glossaries[0].name).toBe("n4");

    settingsStore.set({ glossaries: [] });
    settingsStore.set({ theme: "light" });
    expect(writes()).toHaveLength(3);
    vi.advanceTimersByTime(1000);
    expect(writes()).toHaveLength(3);

    settingsStore.set({ glossaries: [{ id: "h", name: "", text: "", terms: [] }] });
    stop();
    expect(writes()).toHaveLength(4);
    settingsStore.set({ theme: "dark" });
    await flush();
    expect(writes()).toHaveLength(4);
  });
});

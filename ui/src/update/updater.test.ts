import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setBridge } from "../bridge/bridge";
import { FakeBridge } from "../test/fakeBridge";
import { downloadUpdate, installUpdate, isTrivial, parseReleaseNotes, releaseNotesFor, type DownloadEvent, type Update } from "./updater";

const CHANGELOG = "# Changelog\r\n\r\n## [2.0.0] - 2027-01-02\r\n**Big one**\r\nIntro line\r\ncontinued\r\n\r\n### New\r\n- Item one\r\n  wrapped\r\n- Item **two**\r\n\r\n## [1.9.0] - 2026-12-01\r\n- Old\r\n";

describe("release notes", () => {
  it("collects one version's section", () => {
    expect(releaseNotesFor(CHANGELOG, "1.9.0")).toBe("- Old");
    expect(releaseNotesFor(CHANGELOG, "3.0.0")).toBe("");
    const notes = parseReleaseNotes(releaseNotesFor(CHANGELOG, "2.0.0"));
    expect(notes).toEqual({
      lede: "Big one",
      paragraphs: ["Intro line continued"],
      sections: [{ title: "New", items: ["Item one wrapped", "Item **two**"] }],
    });
  });

  it.each([
    ["### Fixed\n- Minor bug fixes and improvements.", true],
    ["**Lede**\n### Fixed\n- Minor bug fixes and improvements.", false],
    ["- Minor bug fixes and improvements.\n- Another", false],
  ])("%j trivial: %s", (text, trivial) => {
    expect(isTrivial(parseReleaseNotes(text))).toBe(trivial);
  });

  it("a continuation without indentation becomes a paragraph", () => {
    expect(parseReleaseNotes("- item\nnot indented")).toEqual({ paragraphs: ["not indented"], sections: [{ items: ["item"] }] });
  });
});

function fakeUpdate(events: DownloadEvent[]): Update & { installed: number } {
  return {
    version: "2.0.0",
    body: "",
    installed: 0,
    async download(on) {
      for (const e of events) on(e);
    },
    async install() {
      this.installed++;
    },
    async close() {},
  };
}

describe("download and install", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = new FakeBridge();
    setBridge(bridge);
  });
  afterEach(() => {
    setBridge(null);
    vi.useRealTimers();
  });

  it("reports whole percents, and none without an announced size", async () => {
    const seen: number[] = [];
    await downloadUpdate(fakeUpdate([{ event: "Started", data: { contentLength: 300 } }, { event: "Progress", data: { chunkLength: 100 } }, { event: "Progress", data: { chunkLength: 200 } }, { event: "Finished" }]), (p) => seen.push(p));
    expect(seen).toEqual([33, 100]);
    const none: number[] = [];
    await downloadUpdate(fakeUpdate([{ event: "Started" }, { event: "Progress", data: { chunkLength: 5 } }]), (p) => none.push(p));
    expect(none).toEqual([]);
  });

  it("a session that does not stop within 5 s does not hold the install back", async () => {
    vi.useFakeTimers();
    const u = fakeUpdate([]);
    const p = installUpdate(u, () => new Promise(() => {}));
    await vi.advanceTimersByTimeAsync(5000);
    await p;
    expect(u.installed).toBe(1);
    expect(bridge.commands()).toEqual(["restart_app"]);
  });
});

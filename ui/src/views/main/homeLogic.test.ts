import { describe, expect, it } from "vitest";
import { dayHeading, durationParts, groupByDay, meterPercent, proposedSourceLanguage, statusLine, type HistorySummary } from "./homeLogic";

const at = (y: number, mo: number, d: number, h = 12, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();
const summary = (startedAtMs: number): HistorySummary => ({
  fileName: `${startedAtMs}.jsonl`, sessionId: "", startedAtMs, endedAtMs: startedAtMs, entryCount: 0, kind: null, gameProfile: null,
  sourceLanguage: null, targetLanguage: null,
});

describe("home logic", () => {
  it.each([
    [20_000, { h: 0, m: 1 }],
    [(3 * 3600 + 5 * 60 + 59) * 1000, { h: 3, m: 5 }],
    [-5, { h: 0, m: 1 }],
  ])("a session of %i ms lasts %j", (ms, parts) => {
    expect(durationParts(1000, 1000 + ms)).toEqual(parts);
  });

  it("groups by local day: yesterday 23:59, older dates with the year when it differs", () => {
    const now = at(2026, 12, 15, 9);
    expect(dayHeading(at(2026, 12, 14, 23, 59), now)).toEqual({ kind: "yesterday" });
    expect(dayHeading(at(2026, 12, 15, 0, 1), now)).toEqual({ kind: "today" });
    expect(dayHeading(at(2025, 12, 20), now)).toMatchObject({ kind: "date", withYear: true });
    expect(dayHeading(at(2026, 3, 2), now)).toMatchObject({ kind: "date", withYear: false });
    const groups = groupByDay([at(2026, 12, 15, 8), at(2026, 12, 15, 7), at(2026, 12, 13), at(2026, 12, 15, 1)].map(summary), now);
    expect(groups.map((g) => g.sessions.length)).toEqual([2, 1, 1]);
    expect(groupByDay(Array.from({ length: 60 }, (_, i) => summary(now - i)), now)[0].sessions).toHaveLength(50);
  });

  it.each([
    [null, "en", "zh"],
    [null, "zh-CN", "en"],
    ["ko", "en", "ko"],
  ] as const)("last %s with interface %s proposes %s", (last, ui, lang) => {
    expect(proposedSourceLanguage(last, ui)).toBe(lang);
  });

  it.each([
    [0, 0],
    [-1, 0],
    [1, 100],
    [0.001, 0],
    [0.1, 67],
    [2, 100],
  ])("peak %f shows %i percent", (peak, pct) => {
    expect(meterPercent(peak)).toBe(pct);
  });

  const base = { cable: true, driverOutdated: false, krispPresent: false, wizardDone: true, passthrough: true, link: { state: "up" } };
  it.each([
    [{ cable: null }, null],
    [{ cable: false }, "launcher.statusCableMissingMac"],
    [{ wizardDone: false }, "launcher.statusSetupUnfinished"],
    [{ link: { state: "permission", permission: "denied" } }, "launcher.micPermission"],
    [{ driverOutdated: true }, "launcher.statusDriverOutdated"],
    [{ link: { state: "off" } }, null],
    [{ link: { state: "down" } }, "launcher.statusMicLinkDown"],
    [{ krispPresent: true }, "launcher.krispWarning"],
    [{}, "launcher.statusReady"],
    [{ passthrough: false }, "launcher.micLinkOff"],
  ])("status line for %j", (patch, key) => {
    const line = statusLine({ ...base, ...patch } as Parameters<typeof statusLine>[0]);
    expect(line?.key ?? null).toBe(key);
  });
});

// @vitest-environment jsdom
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setBridge } from "../../bridge/bridge";
import { changeLanguage } from "../../i18n/i18n";
import { resetSettingsForTests, settingsStore } from "../../settings/store";
import { initialSessionState, sessionStore } from "../../session/store";
import { FakeBridge, flush } from "../../test/fakeBridge";
import { initialMainState, mainStore } from "../main/mainState";
import { addTerm, GlossaryPage } from "./GlossaryPage";
import { HistoryPage } from "./HistoryPage";
import { ReportPage } from "./ReportPage";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge();
  setBridge(bridge);
  resetSettingsForTests();
  sessionStore.set(initialSessionState());
  mainStore.set(initialMainState());
  changeLanguage("en");
});
afterEach(() => {
  cleanup();
  setBridge(null);
});

describe("glossary", () => {
  it.each([
    [["a"], "  a  ", ["a"]],
    [["a"], "   ", ["a"]],
    [[], "x".repeat(70), ["x".repeat(64)]],
    [Array.from({ length: 200 }, (_, i) => `t${i}`), "new", Array.from({ length: 200 }, (_, i) => `t${i}`)],
  ])("adding to %j the text %j", (terms, typed, out) => {
    expect(addTerm(terms, typed)).toEqual(out);
  });

  it("deleting the glossary selected for sessions clears the selection", () => {
    settingsStore.set({ glossaries: [{ id: "g1", name: "Sync", text: "", terms: ["a", "b"] }], selectedGlossaryId: "g1" });
    const { container, getByText, getByLabelText } = render(<GlossaryPage />);
    expect(getByText("2 terms")).toBeTruthy();
    act(() => fireEvent.click(getByLabelText("Delete Sync")));
    act(() => fireEvent.click(getByText("Delete")));
    expect(settingsStore.get().glossaries).toEqual([]);
    expect(settingsStore.get().selectedGlossaryId).toBeNull();
    expect(container.textContent).toContain("Names, products and jargon the interpreter should get right");
  });
});

describe("report", () => {
  it.each([
    [() => Promise.reject("diag_disabled"), "Reporting is off in dev builds (set TOLVEX_DIAG_FORCE=1 to enable)."],
    [() => Promise.reject("network"), "Couldn't send the report. Check your connection and try again."],
    [() => null, "Report sent — thank you. We may follow up by email."],
  ])("sends the trimmed text and shows the outcome", async (answer, text) => {
    bridge.on("submit_report", answer);
    const { container, getByRole } = render(<ReportPage />);
    const area = container.querySelector("textarea")!;
    const send = getByRole("button");
    fireEvent.change(area, { target: { value: "   " } });
    expect((send as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(area, { target: { value: "  it broke  " } });
    await act(async () => {
      fireEvent.click(send);
      await flush();
    });
    expect(bridge.argsOf("submit_report")).toEqual({ text: "it broke" });
    expect(container.textContent).toContain(text);
  });
});

describe("history", () => {
  it("lists sessions with counts, opens one and deletes one", async () => {
    const summary = { fileName: "a.jsonl", sessionId: "s", startedAtMs: 0, endedAtMs: 59_400, entryCount: 3, kind: "captions", gameProfile: null, sourceLanguage: "en", targetLanguage: "ja" };
    mainStore.set({ history: [summary] });
    bridge.on("read_history", { entries: [{ segmentId: "x", sourceText: "hi", translatedText: "やあ", tsMs: 0 }], meta: {} });
    bridge.on("list_history", []);
    const { container, getByText, getByLabelText } = render(<HistoryPage />);
    expect(container.textContent).toContain("1 session · 3 captions");
    expect(container.textContent).toContain("3 captions · 59s");
    await act(async () => {
      fireEvent.click(container.querySelector(".history__row button")!);
      await flush();
    });
    expect(container.querySelector(".transcript__time")?.textContent).toBe("--:--:--");
    act(() => fireEvent.click(getByText("← Back")));
    await act(async () => {
      fireEvent.click(getByLabelText("Delete session transcript"));
      await flush();
    });
    expect(bridge.argsOf("delete_history")).toEqual({ fileName: "a.jsonl" });
    expect(mainStore.get().history).toEqual([]);
  });
});

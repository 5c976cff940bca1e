// The built pages in headless Chromium against a loopback stand-in for the core: the real bridge over a real
// WebSocket, windows talking to each other through the core.
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type Browser } from "playwright-core";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { FakeCore } from "./fakeCore";

const CHROMIUM = "/usr/bin/chromium";
const outDir = mkdtempSync(join(tmpdir(), "tolvex-ui-"));
let core: FakeCore;
let browser: Browser;

beforeAll(async () => {
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing; scripts/setup installs it`);
  await build({ root: join(__dirname, "../.."), logLevel: "silent", build: { outDir, emptyOutDir: true } });
  core = new FakeCore(outDir)
    .on("get_session_state", { status: "running", kind: "captions", overlayLocked: true, startedAtMs: Date.now(), languagePair: { theirs: "en", mine: "ja" } })
    .on("store.get", { schemaVersion: 2, uiLanguage: "en" })
    .on("app.version", "1.20.3")
    .on("app.platform", "mac");
  await core.start();
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await core?.stop();
  rmSync(outDir, { recursive: true, force: true });
});

// Browser start-up on a busy two-core machine can take seconds; the limit is generous, not a measurement.
describe("pages in the browser", { timeout: 60_000 }, () => {
  it("the overlay asks the main window for its look over the bridge and shows the core's captions", async () => {
    const page = await browser.newPage();
    await page.goto(core.windowUrl("overlay"));
    await expect.poll(() => core.received.some((r) => r.label === "overlay" && r.message.event === "overlay-config-request"), { timeout: 20_000 }).toBe(true);
    expect(await page.evaluate(() => document.documentElement.getAttribute("data-platform"))).toBe("mac");
    core.emit("overlay", "caption-event", {
      type: "caption.close",
      sessionId: "s",
      payload: { segmentId: "a", source: { finalText: "Hello there", pendingText: "" }, translation: { finalText: "やあ", pendingText: "" }, targetLanguage: "ja" },
    });
    await page.waitForSelector('[data-testid="caption-item"]');
    expect(await page.textContent(".caption-source")).toBe("Hello there");
    const log = core.received.find((r) => r.message.kind === "log");
    expect(String(log?.message.message)).toMatch(/^overlay: mounted \(ua: /);
    await page.close();
  });

  it("the card window renders the snapshot and a refused command is answered with its error", async () => {
    core.on("set_overlay_hidden", () => {
      throw "overlay window not found";
    });
    const page = await browser.newPage();
    await page.goto(core.windowUrl("control-card"));
    await page.waitForSelector(".session-card");
    expect(await page.textContent(".session-card__pair")).toBe("English → Japanese (日本語)");
    await page.click("text=Hide captions");
    await expect
      .poll(() => core.received.some((r) => r.message.kind === "log" && r.message.message === "ui: set_overlay_hidden failed: overlay window not found"), { timeout: 20_000 })
      .toBe(true);
    await page.close();
  });

  it("a page without a known token gets no bridge", async () => {
    const page = await browser.newPage();
    const before = core.received.length;
    const refused = core.refused;
    await page.goto(`http://127.0.0.1:${core.port}/?window=control-card#t=unknown`);
    await expect.poll(() => core.refused, { timeout: 20_000 }).toBeGreaterThan(refused);
    expect(core.received.length).toBe(before);
    expect(await page.$(".session-card")).toBeNull();
    await page.close();
  });
});

import { afterEach, describe, expect, it, vi } from "vitest";
import { BridgeTransport, bridgeUrl, RECONNECT_FIRST_MS, tokenFromHash, type SocketLike } from "./transport";

afterEach(() => vi.useRealTimers());

class FakeSocket implements SocketLike {
  readyState = 0;
  binaryType = "blob";
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  sent: unknown[] = [];
  constructor(public url: string) {}
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close() {
    this.readyState = 3;
    this.onclose?.({});
  }
  opened() {
    this.readyState = 1;
    this.onopen?.({});
  }
  deliver(data: unknown) {
    this.onmessage?.({ data: typeof data === "string" || data instanceof ArrayBuffer ? data : JSON.stringify(data) });
  }
}

function setup() {
  const sockets: FakeSocket[] = [];
  const t = new BridgeTransport("ws://127.0.0.1:1/bridge?t=x", (url) => {
    const s = new FakeSocket(url);
    sockets.push(s);
    return s;
  });
  return { t, sockets };
}

describe("bridge transport", () => {
  it("queues until open, then matches answers to calls by id in any order", async () => {
    const { t, sockets } = setup();
    const a = t.invoke("get_session_state", {});
    const b = t.invoke("set_lane_mode", { mode: "direct" });
    const s = sockets[0];
    expect(s.sent).toEqual([]);
    s.opened();
    expect(s.sent).toEqual([
      { kind: "invoke", id: 1, cmd: "get_session_state", args: {} },
      { kind: "invoke", id: 2, cmd: "set_lane_mode", args: { mode: "direct" } },
    ]);
    s.deliver({ kind: "result", id: 2, ok: false, error: "Direct needs the raw-voice lane, which is not armed" });
    s.deliver({ kind: "result", id: 1, ok: true, value: { status: "idle" } });
    await expect(b).rejects.toBe("Direct needs the raw-voice lane, which is not armed");
    await expect(a).resolves.toEqual({ status: "idle" });
    expect(t.pendingCount()).toBe(0);
  });

  it("resolves a null result as nothing and a bytes frame with its little-endian id", async () => {
    const { t, sockets } = setup();
    t.listen("x", () => {});
    const s = sockets[0];
    s.opened();
    const nul = t.invoke("stop_session", {});
    const font = t.invoke("read_caption_font", { lang: "ja" });
    s.deliver({ kind: "result", id: 1, ok: true, value: null });
    const frame = new Uint8Array([2, 0, 0, 0, 0, 0, 0, 0, 7, 8, 9]);
    s.deliver(frame.buffer);
    await expect(nul).resolves.toBeUndefined();
    expect(Array.from((await font) as Uint8Array)).toEqual([7, 8, 9]);
  });

  it("routes events by name to every listener until each unsubscribes", () => {
    const { t, sockets } = setup();
    const got: unknown[] = [];
    const off1 = t.listen("session-state", (p) => got.push(["a", p]));
    t.listen("session-state", (p) => got.push(["b", p]));
    t.listen("other", (p) => got.push(["c", p]));
    const s = sockets[0];
    s.opened();
    s.deliver({ kind: "event", event: "session-state", payload: { status: "running" } });
    off1();
    s.deliver({ kind: "event", event: "session-state", payload: 2 });
    s.deliver("not json");
    s.deliver({ kind: "result", id: 99, ok: true, value: 1 });
    expect(got).toEqual([
      ["a", { status: "running" }],
      ["b", { status: "running" }],
      ["b", 2],
    ]);
  });

  it("sends emit, log and open messages and fails pending calls when the socket closes", async () => {
    const { t, sockets } = setup();
    const p = t.invoke("start_session", {});
    t.emit("main", "overlay-config-request", undefined);
    t.log("error", "ui: x failed: y");
    t.openUrl("https://example.com/");
    const s = sockets[0];
    s.opened();
    expect(s.sent.slice(1)).toEqual([
      { kind: "emit", target: "main", event: "overlay-config-request", payload: null },
      { kind: "log", level: "error", message: "ui: x failed: y" },
      { kind: "open", url: "https://example.com/" },
    ]);
    s.close();
    await expect(p).rejects.toBe("bridge connection closed");
    // The next call opens a new connection.
    void t.invoke("get_session_state", {}).catch(() => {});
    expect(sockets.length).toBe(2);
  });

  it("a listening window reconnects after a drop, backing off, and hears events again", () => {
    vi.useFakeTimers();
    const { t, sockets } = setup();
    const got: unknown[] = [];
    t.listen("session-state", (p) => got.push(p));
    sockets[0].opened();
    sockets[0].close();
    vi.advanceTimersByTime(RECONNECT_FIRST_MS - 1);
    expect(sockets).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(sockets).toHaveLength(2);
    sockets[1].close();
    vi.advanceTimersByTime(RECONNECT_FIRST_MS);
    expect(sockets).toHaveLength(2);
    vi.advanceTimersByTime(RECONNECT_FIRST_MS);
    expect(sockets).toHaveLength(3);
    sockets[2].opened();
    sockets[2].deliver({ kind: "event", event: "session-state", payload: 1 });
    expect(got).toEqual([1]);
  });

  it.each([
    ["#t=abc", "abc"],
    ["#x=1&t=a%2Fb", "a/b"],
    ["", ""],
    ["#t=", ""],
  ])("reads the window token from %j", (hash, token) => {
    expect(tokenFromHash(hash)).toBe(token);
  });

  it("builds the bridge address with the token", () => {
    expect(bridgeUrl("127.0.0.1:4321", "t0k")).toBe("ws://127.0.0.1:4321/bridge?t=t0k");
  });
});

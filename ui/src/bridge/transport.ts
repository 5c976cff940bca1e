// The page's end of the loopback WebSocket to the core. One connection per window; calls are matched to their
// answers by id, events are routed to local listeners by name. The socket opens lazily on the first message and
// opens again after a drop, so a core restart or a slow start never wedges the page.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface SocketLike {
  readonly readyState: number;
  binaryType: string;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  send(data: string): void;
  close(): void;
}

export type SocketFactory = (url: string) => SocketLike;

const OPEN = 1;
// A window that only listens must not stay deaf after a dropped connection: reconnect, backing off.
export const RECONNECT_FIRST_MS = 250;
export const RECONNECT_MAX_MS = 5000;
// Incoming frames larger than this are dropped unread: the core never sends one, and a page must not be made to
// parse arbitrary amounts of text.
const MAX_TEXT_FRAME = 1 << 20;

type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void };
type Handler = (payload: unknown) => void;

export class BridgeTransport {
  private socket: SocketLike | null = null;
  private open = false;
  private queue: string[] = [];
  private nextId = 1;
  private pending = new Map<number, Pending>();
  private handlers = new Map<string, Set<Handler>>();
  private retryMs = RECONNECT_FIRST_MS;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly url: string,
    private readonly factory: SocketFactory,
  ) {}

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.send({ kind: "invoke", id, cmd, args });
    });
  }

  emit(target: string, event: string, payload: unknown): void {
    this.send({ kind: "emit", target, event, payload: payload === undefined ? null : payload });
  }

  log(level: string, message: string): void {
    this.send({ kind: "log", level, message });
  }

  openUrl(url: string): void {
    this.send({ kind: "open", url });
  }

  listen(event: string, handler: Handler): () => void {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    // A wrapper per subscription, so the same function subscribed twice is two subscriptions.
    const entry: Handler = (p) => handler(p);
    set.add(entry);
    this.ensureSocket();
    return () => {
      const s = this.handlers.get(event);
      if (!s) return;
      s.delete(entry);
      if (s.size === 0) this.handlers.delete(event);
    };
  }

  /** Number of calls still waiting for an answer (tests). */
  pendingCount(): number {
    return this.pending.size;
  }

  private send(message: unknown): void {
    const text = JSON.stringify(message);
    this.ensureSocket();
    if (this.open && this.socket && this.socket.readyState === OPEN) {
      this.socket.send(text);
    } else {
      this.queue.push(text);
    }
  }

  private ensureSocket(): void {
    if (this.socket) return;
    let socket: SocketLike;
    try {
      socket = this.factory(this.url);
    } catch (e) {
      this.failAll(`bridge connection failed: ${String(e)}`);
      return;
    }
    this.socket = socket;
    socket.binaryType = "arraybuffer";
    socket.onopen = () => {
      this.open = true;
      this.retryMs = RECONNECT_FIRST_MS;
      const queued = this.queue;
      this.queue = [];
      for (const text of queued) socket.send(text);
    };
    socket.onmessage = (ev) => this.receive(ev.data);
    socket.onerror = () => {};
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.open = false;
      this.failAll("bridge connection closed");
      this.scheduleReconnect();
    };
  }

  private scheduleReconnect(): void {
    if (this.handlers.size === 0 || this.retryTimer) return;
    const delay = this.retryMs;
    this.retryMs = Math.min(RECONNECT_MAX_MS, this.retryMs * 2);
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      if (!this.socket && this.handlers.size > 0) this.ensureSocket();
    }, delay);
  }

  private failAll(reason: string): void {
    // Messages queued for a socket that never opened are lost with it; their callers get the failure.
    this.queue = [];
    const pending = this.pending;
    this.pending = new Map();
    for (const p of pending.values()) p.reject(reason);
  }

  private receive(data: unknown): void {
    if (typeof data === "string") {
      if (data.length > MAX_TEXT_FRAME) return;
      let msg: unknown;
      try {
        msg = JSON.parse(data);
      } catch {
        return;
      }
      this.route(msg);
      return;
    }
    const bytes = toBytes(data);
    if (!bytes || bytes.byteLength < 8) return;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const id = Number(view.getBigUint64(0, true));
    const p = this.pending.get(id);
    if (!p) return;
    this.pending.delete(id);
    p.resolve(bytes.slice(8));
  }

  private route(msg: unknown): void {
    if (!msg || typeof msg !== "object") return;
    const m = msg as Record<string, unknown>;
    if (m.kind === "result" && typeof m.id === "number") {
      const p = this.pending.get(m.id);
      if (!p) return;
      this.pending.delete(m.id);
      if (m.ok === true) p.resolve(m.value === null ? undefined : m.value);
      else p.reject(typeof m.error === "string" ? m.error : String(m.error));
      return;
    }
    if (m.kind === "event" && typeof m.event === "string") {
      const set = this.handlers.get(m.event);
      if (!set) return;
      for (const h of [...set]) {
        try {
          h(m.payload);
        } catch (e) {
          console.error(e);
        }
      }
    }
  }
}

function toBytes(data: unknown): Uint8Array | null {
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return null;
}

/** The token of this window, from the address fragment "#t=TOKEN" (empty when absent). */
export function tokenFromHash(hash: string): string {
  const h = hash.startsWith("#") ? hash.slice(1) : hash;
  for (const part of h.split("&")) {
    const eq = part.indexOf("=");
    if (eq > 0 && part.slice(0, eq) === "t") return decodeURIComponent(part.slice(eq + 1));
  }
  return "";
}

export function bridgeUrl(host: string, token: string): string {
  return `ws://${host}/bridge?t=${encodeURIComponent(token)}`;
}

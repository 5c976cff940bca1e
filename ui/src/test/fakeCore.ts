// A stand-in for the program's loopback server in browser tests: serves the built pages over HTTP and speaks the
// bridge protocol over a real WebSocket, answering commands from a table.
import { createHash } from "node:crypto";
import { readFile } from "node:fs/promises";
import { createServer, type IncomingMessage, type Server } from "node:http";
import type { Socket } from "node:net";
import { extname, join, normalize } from "node:path";

const WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
};

export interface PageConnection {
  label: string;
  send(message: unknown): void;
  sendBytes(id: number, bytes: Uint8Array): void;
}

export type Answer = (args: Record<string, unknown>, conn: PageConnection) => unknown;

function frame(opcode: number, payload: Buffer): Buffer {
  const len = payload.length;
  const head = len < 126 ? Buffer.from([0x80 | opcode, len]) : len < 65536 ? Buffer.alloc(4) : Buffer.alloc(10);
  if (len >= 126 && len < 65536) {
    head[0] = 0x80 | opcode;
    head[1] = 126;
    head.writeUInt16BE(len, 2);
  } else if (len >= 65536) {
    head[0] = 0x80 | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(len), 2);
  }
  return Buffer.concat([head, payload]);
}

export class FakeCore {
  readonly tokens = new Map<string, string>();
  readonly received: Array<{ label: string; message: Record<string, unknown> }> = [];
  refused = 0;
  private answers = new Map<string, Answer>();
  private conns: Array<PageConnection & { socket: Socket }> = [];
  private server: Server;
  port = 0;

  constructor(private readonly root: string) {
    this.server = createServer((req, res) => void this.serve(req, res));
    this.server.on("upgrade", (req, socket) => this.upgrade(req, socket as Socket));
  }

  on(cmd: string, answer: Answer | unknown): this {
    this.answers.set(cmd, typeof answer === "function" ? (answer as Answer) : () => answer);
    return this;
  }

  async start(): Promise<void> {
    await new Promise<void>((r) => this.server.listen(0, "127.0.0.1", r));
    const addr = this.server.address();
    this.port = typeof addr === "object" && addr ? addr.port : 0;
  }

  async stop(): Promise<void> {
    for (const c of this.conns) c.socket.destroy();
    await new Promise<void>((r) => this.server.close(() => r()));
  }

  windowUrl(label: string): string {
    const token = createHash("sha256").update(`${label}-${Math.random()}`).digest("hex");
    this.tokens.set(token, label);
    return `http://127.0.0.1:${this.port}/?window=${label}#t=${token}`;
  }

  emit(label: string, event: string, payload: unknown): void {
    for (const c of this.conns) if (c.label === label) c.send({ kind: "event", event, payload });
  }

  private async serve(req: IncomingMessage, res: import("node:http").ServerResponse): Promise<void> {
    const path = new URL(req.url ?? "/", "http://x").pathname;
    const rel = normalize(path === "/" ? "/index.html" : path).replace(/^(\.\.[/\\])+/, "");
    try {
      const body = await readFile(join(this.root, rel));
      res.writeHead(200, { "content-type": TYPES[extname(rel)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  }

  private upgrade(req: IncomingMessage, socket: Socket): void {
    // A page that goes away resets its socket; that is not a failure of the test.
    socket.on("error", () => {});
    const url = new URL(req.url ?? "/", "http://x");
    const label = this.tokens.get(url.searchParams.get("t") ?? "");
    const key = req.headers["sec-websocket-key"];
    if (url.pathname !== "/bridge" || !label || typeof key !== "string") {
      this.refused++;
      socket.end("HTTP/1.1 403 Forbidden\r\n\r\n");
      return;
    }
    const accept = createHash("sha1").update(key + WS_GUID).digest("base64");
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    const conn = {
      label,
      socket,
      send: (m: unknown) => socket.write(frame(1, Buffer.from(JSON.stringify(m)))),
      sendBytes: (id: number, bytes: Uint8Array) => {
        const head = Buffer.alloc(8);
        head.writeBigUInt64LE(BigInt(id));
        socket.write(frame(2, Buffer.concat([head, Buffer.from(bytes)])));
      },
    };
    this.conns.push(conn);
    let buf = Buffer.alloc(0);
    socket.on("data", (chunk: Buffer) => {
      buf = Buffer.concat([buf, chunk]);
      for (;;) {
        if (buf.length < 2) return;
        const opcode = buf[0] & 0x0f;
        let len = buf[1] & 0x7f;
        let off = 2;
        if (len === 126) {
          if (buf.length < 4) return;
          len = buf.readUInt16BE(2);
          off = 4;
        } else if (len === 127) {
          if (buf.length < 10) return;
          len = Number(buf.readBigUInt64BE(2));
          off = 10;
        }
        const masked = (buf[1] & 0x80) !== 0;
        const need = off + (masked ? 4 : 0) + len;
        if (buf.length < need) return;
        const mask = masked ? buf.subarray(off, off + 4) : null;
        const data = Buffer.from(buf.subarray(off + (masked ? 4 : 0), need));
        if (mask) for (let i = 0; i < data.length; i++) data[i] ^= mask[i % 4];
        buf = buf.subarray(need);
        if (opcode === 8) {
          socket.end(frame(8, Buffer.alloc(0)));
          return;
        }
        if (opcode === 1) void this.handle(conn, JSON.parse(data.toString("utf8")));
      }
    });
    socket.on("close", () => {
      this.conns = this.conns.filter((c) => c !== conn);
    });
  }

  private async handle(conn: PageConnection, m: Record<string, unknown>): Promise<void> {
    this.received.push({ label: conn.label, message: m });
    if (m.kind === "emit") {
      this.emit(String(m.target), String(m.event), m.payload);
      return;
    }
    if (m.kind !== "invoke") return;
    const answer = this.answers.get(String(m.cmd));
    try {
      const value = answer ? await answer((m.args as Record<string, unknown>) ?? {}, conn) : null;
      if (value instanceof Uint8Array) conn.sendBytes(Number(m.id), value);
      else conn.send({ kind: "result", id: m.id, ok: true, value: value ?? null });
    } catch (e) {
      conn.send({ kind: "result", id: m.id, ok: false, error: String(e) });
    }
  }
}

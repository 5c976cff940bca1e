// A stand-in for the core's end of the bridge: answers commands from a table, records what the page sent, and
// delivers events as the core would.
import type { Bridge } from "../bridge/bridge";

export type Answer = (args: Record<string, unknown>) => unknown;

export class FakeBridge implements Bridge {
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  emits: Array<{ target: string; event: string; payload: unknown }> = [];
  logs: Array<{ level: string; message: string }> = [];
  opened: string[] = [];
  private answers = new Map<string, Answer>();
  private listeners = new Map<string, Set<(p: unknown) => void>>();

  /** A command's answer: a value, a function of the arguments, or a rejected promise for a refusal. */
  on(cmd: string, answer: Answer | unknown): this {
    this.answers.set(cmd, typeof answer === "function" ? (answer as Answer) : () => answer);
    return this;
  }

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const a = this.answers.get(cmd);
    if (!a) return Promise.resolve(undefined);
    try {
      return Promise.resolve(a(args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  emit(target: string, event: string, payload: unknown): void {
    this.emits.push({ target, event, payload });
  }

  log(level: string, message: string): void {
    this.logs.push({ level, message });
  }

  openUrl(url: string): void {
    this.opened.push(url);
  }

  listen(event: string, handler: (payload: unknown) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const h = (p: unknown) => handler(p);
    set.add(h);
    return () => set!.delete(h);
  }

  fire(event: string, payload: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  argsOf(cmd: string): Record<string, unknown> | undefined {
    return [...this.calls].reverse().find((c) => c.cmd === cmd)?.args;
  }
}

/** Lets queued promise callbacks run. */
export async function flush(times = 10): Promise<void> {
  for (let i = 0; i < times; i++) await Promise.resolve();
}

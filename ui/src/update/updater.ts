// The pages' side of self-update: check, download with progress, end the session and install; and the release
// notes the pages carry.
import { hasDesktopBridge, invokeCommand, listenEvent, SERVICE } from "../bridge/bridge";

export interface Update {
  version: string;
  body: string;
  download(onEvent: (ev: DownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
  close(): Promise<void>;
}

export type DownloadEvent =
  | { event: "Started"; data?: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

function bridgeUpdate(version: string, body: string): Update {
  return {
    version,
    body,
    async download(onEvent) {
      const off = await listenEvent<DownloadEvent>("updater-progress", (p) => {
        if (p && typeof p === "object" && typeof p.event === "string") onEvent(p);
      });
      try {
        await invokeCommand(SERVICE.updaterDownload, { version });
      } finally {
        off?.();
      }
    },
    async install() {
      await invokeCommand(SERVICE.updaterInstall, { version });
    },
    async close() {
      await invokeCommand(SERVICE.updaterClose, { version }).catch(() => {});
    },
  };
}

export async function checkForUpdate(): Promise<Update | undefined> {
  if (!hasDesktopBridge()) return undefined;
  const v = await invokeCommand<{ version?: unknown; body?: unknown }>(SERVICE.updaterCheck);
  if (!v || typeof v.version !== "string") return undefined;
  return bridgeUpdate(v.version, typeof v.body === "string" ? v.body : "");
}

/** Downloads and reports whole percents; without an announced size the percent stays where it is. */
export async function downloadUpdate(update: Update, onPercent: (p: number) => void): Promise<void> {
  let total = 0;
  let done = 0;
  await update.download((ev) => {
    if (ev.event === "Started") total = ev.data?.contentLength ?? 0;
    else if (ev.event === "Progress") {
      done += ev.data.chunkLength;
      if (total > 0) onPercent(Math.round((done / total) * 100));
    }
  });
}

export const STOP_WAIT_MS = 5000;

export async function installUpdate(update: Update, stop: () => Promise<void>, mac = true): Promise<void> {
  await Promise.race([stop().catch(() => {}), new Promise((r) => setTimeout(r, STOP_WAIT_MS))]);
  await update.install();
  if (mac) await invokeCommand("restart_app");
}

// ---------------------------------------------------------------------------------------------------------------
// Release notes.

export function releaseNotesFor(changelog: string, version: string): string {
  const out: string[] = [];
  let collecting = false;
  for (const line of changelog.split(/\r?\n/)) {
    if (line.startsWith("## [")) {
      if (collecting) break;
      if (line.startsWith(`## [${version}]`)) collecting = true;
      continue;
    }
    if (collecting) out.push(line);
  }
  return out.join("\n").trim();
}

export interface ReleaseNotes {
  lede?: string;
  paragraphs: string[];
  sections: Array<{ title?: string; items: string[] }>;
}

export function parseReleaseNotes(text: string): ReleaseNotes {
  const notes: ReleaseNotes = { paragraphs: [], sections: [] };
  let para: number | null = null;
  let item: { section: number; index: number } | null = null;
  for (const line of text.split(/\r?\n/)) {
    if (line.trim() === "") {
      para = null;
      item = null;
      continue;
    }
    if (line.startsWith("### ")) {
      notes.sections.push({ title: line.slice(4).trim(), items: [] });
      para = null;
      item = null;
      continue;
    }
    if (line.startsWith("- ")) {
      if (notes.sections.length === 0) notes.sections.push({ items: [] });
      const s = notes.sections.length - 1;
      notes.sections[s].items.push(line.slice(2).trim());
      item = { section: s, index: notes.sections[s].items.length - 1 };
      para = null;
      continue;
    }
    if (item && /^\s/.test(line)) {
      const items = notes.sections[item.section].items;
      items[item.index] = `${items[item.index]} ${line.trim()}`;
      continue;
    }
    item = null;
    const bold = /^\*\*(.+)\*\*$/.exec(line.trim());
    if (bold && notes.lede === undefined && notes.sections.length === 0 && notes.paragraphs.length === 0) {
      notes.lede = bold[1];
      continue;
    }
    if (para !== null) notes.paragraphs[para] = `${notes.paragraphs[para]} ${line.trim()}`;
    else {
      notes.paragraphs.push(line.trim());
      para = notes.paragraphs.length - 1;
    }
  }
  return notes;
}

export const TRIVIAL_ITEM = "Minor bug fixes and improvements.";

export function isTrivial(n: ReleaseNotes): boolean {
  const items = n.sections.flatMap((s) => s.items);
  return n.lede === undefined && n.paragraphs.length === 0 && items.length === 1 && items[0] === TRIVIAL_ITEM;
}

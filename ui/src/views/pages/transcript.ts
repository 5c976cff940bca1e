// Transcript helpers shared by History and Home: history rows as entries, and the plain-text copy.
import type { TranscriptEntry } from "../../session/store";

export interface HistoryRow {
  segmentId?: string;
  sourceText?: string;
  translatedText?: string;
  tsMs?: number;
  speaker?: string;
  speakerLabel?: string;
  direction?: string;
  status?: string;
  sourceSegmentId?: string;
  errorCode?: string;
}

export function rowToEntry(row: HistoryRow, index: number): TranscriptEntry {
  const e: TranscriptEntry = {
    id: row.segmentId ?? `row-${index}`,
    source: row.sourceText ?? "",
    translated: row.translatedText ?? "",
    pending: false,
    at: row.tsMs ?? 0,
    speaker: row.speaker,
    speakerLabel: row.speakerLabel,
    direction: row.direction,
    sourceSegmentId: row.sourceSegmentId,
  };
  if (row.direction === "out") e.status = row.status === "error" || row.status === "dropped" ? row.status : "done";
  if (row.errorCode) e.errorCode = row.errorCode;
  return e;
}

const UNSPACED = /[\u3000-\u30ff\u3400-\u9fff\uf900-\ufaff\uff00-\uffef]/u;

/** Joins pieces with one space, except next to Chinese and Japanese characters. */
export function joinPieces(pieces: readonly string[]): string {
  let out = "";
  for (const p of pieces) {
    if (!p) continue;
    if (!out) {
      out = p;
      continue;
    }
    const last = Array.from(out).at(-1) ?? "";
    const first = Array.from(p)[0] ?? "";
    out += UNSPACED.test(last) || UNSPACED.test(first) ? p : ` ${p}`;
  }
  return out;
}

export interface CopyLabels {
  interpreter: string;
  me: string;
  speaker: (n: string) => string;
}

export function transcriptCopyText(title: string, rows: readonly TranscriptEntry[], labels: CopyLabels): string {
  const merged: Array<{ e: TranscriptEntry; sources: string[]; translations: string[] }> = [];
  for (const e of rows) {
    const last = merged.at(-1);
    if (last && e.direction === "out" && last.e.direction === "out" && e.sourceSegmentId !== undefined && e.sourceSegmentId === last.e.sourceSegmentId) {
      last.sources.push(e.source);
      last.translations.push(e.translated);
    } else merged.push({ e, sources: [e.source], translations: [e.translated] });
  }
  const parts = [title];
  for (const m of merged) {
    const text = [joinPieces(m.translations), joinPieces(m.sources)].filter((x) => x !== "").join("\n");
    if (!text) continue;
    if (m.e.direction === "out") parts.push(`[${labels.interpreter}]\n${text}`);
    else if (m.e.speaker === "self") parts.push(`[${labels.me}]\n${text}`);
    else if (m.e.speakerLabel) parts.push(`${labels.speaker(m.e.speakerLabel)}: ${text}`);
    else parts.push(text);
  }
  return parts.join("\n\n");
}

/** Whole seconds of a session, rounded and never negative, as minutes and seconds. */
export function copyDuration(startedAtMs: number, endedAtMs: number): { m: number; s: number } {
  const total = Math.max(0, Math.round((endedAtMs - startedAtMs) / 1000));
  return { m: Math.floor(total / 60), s: total % 60 };
}

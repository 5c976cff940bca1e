// Release notes as shown in the update banner and the What's new card (always English text).
import type { ReactNode } from "react";
import changelog from "../../CHANGELOG.md?raw";
import { isTrivial, parseReleaseNotes, releaseNotesFor, type ReleaseNotes } from "./updater";

export const PAGES_VERSION: string = __PAGES_VERSION__;

export function ownNotes(): ReleaseNotes | null {
  const text = releaseNotesFor(changelog, PAGES_VERSION);
  if (!text) return null;
  const notes = parseReleaseNotes(text);
  return isTrivial(notes) ? null : notes;
}

function inline(text: string): ReactNode[] {
  return text.split("**").map((part, i) => (i % 2 === 1 ? <strong key={i}>{part}</strong> : part));
}

export function NotesView({ notes }: { notes: ReleaseNotes }) {
  return (
    <div className="release-notes" lang="en">
      {notes.lede && <p className="release-notes__lede">{inline(notes.lede)}</p>}
      {notes.paragraphs.map((p, i) => (
        <p key={i}>{inline(p)}</p>
      ))}
      {notes.sections.map((s, i) => (
        <div key={i}>
          {s.title && <h4>{s.title}</h4>}
          <ul>
            {s.items.map((it, j) => (
              <li key={j}>{inline(it)}</li>
            ))}
          </ul>
        </div>
      ))}
    </div>
  );
}

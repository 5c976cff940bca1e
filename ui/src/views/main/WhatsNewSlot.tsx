// The What's new card on Home, shown once after an update to a version whose notes say something.
import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { settingsStore } from "../../settings/store";
import { NotesView, ownNotes, PAGES_VERSION } from "../../update/notes";

export function dismissWhatsNew(): void {
  settingsStore.set({ whatsNewDismissed: true, lastSeenVersion: PAGES_VERSION });
}

export function useWhatsNew(): boolean {
  const due = settingsStore.use((s) => s.ready && s.lastSeenVersion !== PAGES_VERSION && !s.whatsNewDismissed);
  const notes = due ? ownNotes() : null;
  useEffect(() => {
    if (due && !notes) dismissWhatsNew();
  }, [due, notes]);
  return due && notes !== null;
}

export function WhatsNewSlot() {
  const { t } = useTranslation();
  const show = useWhatsNew();
  if (!show) return null;
  const notes = ownNotes()!;
  return (
    <section className="whats-new">
      <h2>
        {t("whatsNew.title")} <span className="whats-new__version">{PAGES_VERSION}</span>
      </h2>
      <NotesView notes={notes} />
      <button type="button" onClick={dismissWhatsNew}>
        {t("whatsNew.gotIt")}
      </button>
    </section>
  );
}

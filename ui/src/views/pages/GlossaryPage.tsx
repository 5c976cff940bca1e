// Glossary: the term lists a session can send to the relay, edited straight into the settings.
import { useRef, useState } from "react";
import { Icon } from "../common/Icon";
import { useTranslation } from "react-i18next";
import { charCount, cutChars, GLOSSARY_LIMITS, type Glossary } from "../../settings/model";
import { settingsStore } from "../../settings/store";

/** The glossary list after adding a term: trimmed, cut, and only when new and under the limit. */
export function addTerm(terms: readonly string[], typed: string): string[] {
  const term = cutChars(typed.trim(), GLOSSARY_LIMITS.term);
  if (!term || terms.includes(term) || terms.length >= GLOSSARY_LIMITS.terms) return [...terms];
  return [...terms, term];
}

function update(id: string, patch: Partial<Glossary>): void {
  settingsStore.set((s) => ({ glossaries: s.glossaries.map((g) => (g.id === id ? { ...g, ...patch } : g)) }));
}

function Editor({ g, nameRef }: { g: Glossary; nameRef: React.RefObject<HTMLInputElement | null> }) {
  const { t, i18n } = useTranslation();
  const [typed, setTyped] = useState("");
  const [filter, setFilter] = useState("");
  const addRef = useRef<HTMLInputElement>(null);
  const full = g.terms.length >= GLOSSARY_LIMITS.terms;
  const needle = filter.toLocaleLowerCase(i18n.language);
  const shown = g.terms.filter((term) => term.toLocaleLowerCase(i18n.language).includes(needle));
  return (
    <div className="glossary__editor">
      <label>
        {t("glossary.nameLabel")}
        <input
          ref={nameRef}
          maxLength={GLOSSARY_LIMITS.name}
          placeholder={t("glossary.namePlaceholder")}
          value={g.name}
          onChange={(e) => update(g.id, { name: cutChars(e.currentTarget.value, GLOSSARY_LIMITS.name) })}
        />
      </label>
      <label>
        {t("glossary.aboutLabel")}
        <textarea
          maxLength={GLOSSARY_LIMITS.text}
          placeholder={t("glossary.aboutPlaceholder")}
          value={g.text}
          onChange={(e) => update(g.id, { text: cutChars(e.currentTarget.value, GLOSSARY_LIMITS.text) })}
        />
        <span className="glossary__count">{t("glossary.charCount", { used: charCount(g.text), max: GLOSSARY_LIMITS.text })}</span>
      </label>
      <div className="glossary__terms">
        <span>{t("glossary.termsLabel")}</span>
        <input
          ref={addRef}
          maxLength={GLOSSARY_LIMITS.term}
          disabled={full}
          placeholder={full ? t("glossary.termsFull") : t("glossary.addTerm")}
          value={typed}
          onChange={(e) => setTyped(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.nativeEvent.isComposing) {
              e.preventDefault();
              update(g.id, { terms: addTerm(g.terms, typed) });
              setTyped("");
            } else if (e.key === "Escape") setTyped("");
          }}
        />
        {g.terms.length > 0 && (
          <input type="search" placeholder={t("glossary.searchTerms")} aria-label={t("glossary.searchTerms")} value={filter} onChange={(e) => setFilter(e.currentTarget.value)} />
        )}
        {g.terms.length === 0 ? (
          <p>{t("glossary.noTerms")}</p>
        ) : shown.length === 0 ? (
          <p>{t("glossary.noMatches")}</p>
        ) : (
          <ul className="glossary__term-list">
            {shown.map((term) => (
              <li key={term}>
                {term}
                <button
                  type="button"
                  className="icon-button"
                  title={t("glossary.removeTerm", { term })}
                  aria-label={t("glossary.removeTerm", { term })}
                  onClick={() => {
                    update(g.id, { terms: g.terms.filter((x) => x !== term) });
                    addRef.current?.focus();
                  }}
                >
                  ×
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}

export function GlossaryPage() {
  const { t } = useTranslation();
  const glossaries = settingsStore.use((s) => s.glossaries);
  const selectedId = settingsStore.use((s) => s.selectedGlossaryId);
  const [shownId, setShownId] = useState<string | null>(() => selectedId);
  const [confirming, setConfirming] = useState<string | null>(null);
  const nameRef = useRef<HTMLInputElement>(null);
  const shown = glossaries.find((g) => g.id === shownId) ?? glossaries[0];

  const create = () => {
    const g: Glossary = { id: crypto.randomUUID(), name: "", text: "", terms: [] };
    settingsStore.set((s) => ({ glossaries: [...s.glossaries, g] }));
    setShownId(g.id);
    setTimeout(() => nameRef.current?.focus(), 0);
  };
  const remove = (id: string) => {
    settingsStore.set((s) => ({
      glossaries: s.glossaries.filter((g) => g.id !== id),
      selectedGlossaryId: s.selectedGlossaryId === id ? null : s.selectedGlossaryId,
    }));
    setConfirming(null);
  };

  return (
    <section className="page glossary">
      <h1>{t("glossary.title")}</h1>
      {glossaries.length === 0 ? (
        <div className="glossary__empty">
          <h2>{t("glossary.emptyTitle")}</h2>
          <p>{t("glossary.emptyBody")}</p>
          <button type="button" className="primary" onClick={create}>
            {t("glossary.newGlossary")}
          </button>
        </div>
      ) : (
        <div className="glossary__layout">
          <ul className="glossary__list" aria-label={t("glossary.listLabel")}>
            <li>
              <button type="button" onClick={create}>
                + {t("glossary.newGlossary")}
              </button>
            </li>
            {glossaries.map((g) => {
              const name = g.name.trim() || t("glossary.untitled");
              return (
                <li key={g.id} aria-current={g.id === shown?.id ? "true" : undefined}>
                  {confirming === g.id ? (
                    <div className="glossary__confirm">
                      <span>{t("glossary.confirmDelete")}</span>
                      <button type="button" onClick={() => remove(g.id)}>
                        {t("glossary.delete")}
                      </button>
                      <button type="button" onClick={() => setConfirming(null)}>
                        {t("glossary.cancel")}
                      </button>
                    </div>
                  ) : (
                    <>
                      <button type="button" onClick={() => setShownId(g.id)}>
                        <span>{name}</span>
                        <span className="glossary__meta">{t("glossary.termCount", { count: g.terms.length })}</span>
                      </button>
                      <button type="button" className="icon-button" title={t("glossary.deleteGlossary", { name })} aria-label={t("glossary.deleteGlossary", { name })} onClick={() => setConfirming(g.id)}>
                        <Icon name="trash" />
                      </button>
                    </>
                  )}
                </li>
              );
            })}
          </ul>
          {shown && <Editor key={shown.id} g={shown} nameRef={nameRef} />}
        </div>
      )}
    </section>
  );
}

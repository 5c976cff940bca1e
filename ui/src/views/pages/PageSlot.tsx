import type { Page } from "../main/mainState";

// The History, Glossary and Report pages.
export function PageSlot({ page }: { page: Exclude<Page, "home"> }) {
  return <div className={`page page--${page}`} />;
}

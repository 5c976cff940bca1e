import type { Page } from "../main/mainState";
import { GlossaryPage } from "./GlossaryPage";
import { HistoryPage } from "./HistoryPage";
import { ReportPage } from "./ReportPage";

// The History, Glossary and Report pages.
export function PageSlot({ page }: { page: Exclude<Page, "home"> }) {
  if (page === "history") return <HistoryPage />;
  if (page === "glossary") return <GlossaryPage />;
  return <ReportPage />;
}

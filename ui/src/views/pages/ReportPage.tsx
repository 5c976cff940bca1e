// Report a problem: a free-text report sent to the maker through the core.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { invokeCommand, messageOf } from "../../bridge/bridge";

const MAX_REPORT = 4096;

export function ReportPage() {
  const { t } = useTranslation();
  const [text, setText] = useState("");
  const [sending, setSending] = useState(false);
  const [outcome, setOutcome] = useState<"sent" | "disabled" | "error" | null>(null);
  const send = async () => {
    const trimmed = text.trim();
    if (!trimmed || sending) return;
    setSending(true);
    setOutcome(null);
    try {
      await invokeCommand("submit_report", { text: trimmed });
      setOutcome("sent");
      setText("");
    } catch (e) {
      setOutcome(messageOf(e).includes("diag_disabled") ? "disabled" : "error");
    } finally {
      setSending(false);
    }
  };
  return (
    <section className="page report">
      <h1>{t("report.title")}</h1>
      <p>{t("report.hint")}</p>
      <label>
        {t("report.label")}
        <textarea
          rows={6}
          maxLength={MAX_REPORT}
          placeholder={t("report.placeholder")}
          value={text}
          onChange={(e) => {
            setText(e.currentTarget.value);
            if (outcome === "sent") setOutcome(null);
          }}
        />
      </label>
      <button type="button" className="primary" disabled={sending || text.trim() === ""} onClick={() => void send()}>
        {sending ? t("report.sending") : t("report.send")}
      </button>
      {outcome === "sent" && <p className="ok">{t("report.sent")}</p>}
      {outcome === "disabled" && <p className="error">{t("report.devDisabled")}</p>}
      {outcome === "error" && <p className="error">{t("report.error")}</p>}
    </section>
  );
}

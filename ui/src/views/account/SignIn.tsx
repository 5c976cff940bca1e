// The sign-in view shown while nobody is signed in, and the Account tab of the settings dialog.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { openExternal } from "../../bridge/bridge";
import {
  accountFields,
  accountStore,
  backToEmail,
  COMMUNITY_URL,
  signInWithBrowser,
  signOut,
  submitCode,
  submitEmail,
} from "../../account/account";

const RESEND_SECONDS = 60;
const DIGITS = 6;

function EmailStep() {
  const { t } = useTranslation();
  const busy = accountStore.use((s) => s.busy);
  const email = accountFields.use((f) => f.email);
  return (
    <div className="signin__email">
      <button type="button" className="signin__google" disabled={busy} onClick={() => void signInWithBrowser()}>
        <span className="g-mark" aria-hidden="true">
          G
        </span>
        {t("onboarding.continueWithGoogle")}
      </button>
      <div className="divider">{t("onboarding.orEmail")}</div>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void submitEmail();
        }}
      >
        <input
          type="email"
          autoFocus
          placeholder={t("account.emailPlaceholder")}
          value={email}
          onChange={(e) => accountFields.set({ email: e.currentTarget.value })}
        />
        <button type="submit" disabled={busy || email.trim() === ""}>
          {t("account.sendCode")}
        </button>
      </form>
    </div>
  );
}

/** Spreads typed or pasted digits over the cells from index i on; returns the new cells and the focus index. */
export function fillDigits(cells: string[], i: number, input: string): { cells: string[]; focus: number } {
  const digits = input.replace(/\D/g, "");
  const next = cells.slice();
  if (digits === "") {
    next[i] = "";
    return { cells: next, focus: i };
  }
  const take = digits.slice(0, DIGITS - i);
  for (let k = 0; k < take.length; k++) next[i + k] = take[k];
  return { cells: next, focus: Math.min(i + take.length, DIGITS - 1) };
}

function CodeStep() {
  const { t } = useTranslation();
  const busy = accountStore.use((s) => s.busy);
  const error = accountStore.use((s) => s.error);
  const email = accountFields.use((f) => f.email.trim());
  const [cells, setCells] = useState<string[]>(() => Array(DIGITS).fill(""));
  const [seconds, setSeconds] = useState(RESEND_SECONDS);
  const blocked = useRef(false);
  const refs = useRef<Array<HTMLInputElement | null>>([]);

  useEffect(() => {
    refs.current[0]?.focus();
  }, []);
  useEffect(() => {
    if (seconds <= 0) return;
    const id = setTimeout(() => setSeconds((s) => s - 1), 1000);
    return () => clearTimeout(id);
  }, [seconds]);
  useEffect(() => {
    if (error) blocked.current = false;
  }, [error]);

  const onInput = (i: number, value: string) => {
    const r = fillDigits(cells, i, value);
    setCells(r.cells);
    refs.current[r.focus]?.focus();
    const code = r.cells.join("");
    if (/^\d{6}$/.test(code) && !blocked.current) {
      blocked.current = true;
      void submitCode(code);
    }
  };
  const resend = () => {
    setCells(Array(DIGITS).fill(""));
    blocked.current = false;
    setSeconds(RESEND_SECONDS);
    void submitEmail();
    refs.current[0]?.focus();
  };

  return (
    <div className="signin__code">
      <p>{t("account.codeSentTo", { email })}</p>
      <div className="code-cells">
        {cells.map((c, i) => (
          <input
            key={i}
            ref={(el) => {
              refs.current[i] = el;
            }}
            inputMode="numeric"
            autoComplete="one-time-code"
            maxLength={DIGITS}
            aria-label={t("onboarding.digitLabel", { index: i + 1 })}
            disabled={busy}
            value={c}
            onChange={(e) => onInput(i, e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Backspace" && cells[i] === "" && i > 0) refs.current[i - 1]?.focus();
            }}
          />
        ))}
      </div>
      <div className="signin__actions">
        <button type="button" disabled={busy} onClick={backToEmail}>
          ← {t("account.back")}
        </button>
        <button type="button" disabled={busy || seconds > 0} onClick={resend}>
          {seconds > 0 ? t("onboarding.resendIn", { seconds }) : t("onboarding.resend")}
        </button>
      </div>
    </div>
  );
}

export function SignInView() {
  const { t } = useTranslation();
  const stage = accountStore.use((s) => s.authStage);
  const error = accountStore.use((s) => s.error);
  return (
    <div className="signin">
      <div className="signin__card">
        <div className="brand">
          <span className="brand__logo" aria-hidden="true" />
          <h1>Tolvex</h1>
        </div>
        <p className="signin__tagline">{t("onboarding.taglineInterpreter")}</p>
        {stage === "codeSent" ? <CodeStep /> : <EmailStep />}
        {error && <p className="error">{error}</p>}
      </div>
    </div>
  );
}

export function AccountView() {
  const { t } = useTranslation();
  const s = accountStore.use((x) => x);
  const f = accountFields.use((x) => x);
  if (s.authStage === "signedIn") {
    const email = s.authUserEmail ?? "";
    return (
      <div className="account">
        <div className="account__identity">
          <span className="avatar">{email ? email[0].toUpperCase() : "?"}</span>
          <span>{email}</span>
        </div>
        <button type="button" className="link" onClick={() => openExternal(COMMUNITY_URL)}>
          Community
        </button>
        <button type="button" disabled={s.busy} onClick={() => void signOut()}>
          {t("account.signOut")}
        </button>
        {s.error && <p className="error">{s.error}</p>}
      </div>
    );
  }
  return (
    <div className="account">
      {s.authStage === "codeSent" ? (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void submitCode();
          }}
        >
          <label>
            {t("account.codeSentTo", { email: f.email.trim() })}
            <input
              inputMode="numeric"
              autoComplete="one-time-code"
              placeholder={t("account.codePlaceholder")}
              value={f.code}
              onChange={(e) => accountFields.set({ code: e.currentTarget.value })}
            />
          </label>
          <button type="submit" disabled={s.busy || f.code.trim() === ""}>
            {t("account.signIn")}
          </button>
          <button type="button" disabled={s.busy} onClick={backToEmail}>
            {t("account.back")}
          </button>
        </form>
      ) : (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void submitEmail();
          }}
        >
          <label>
            {t("account.email")}
            <input
              type="email"
              placeholder={t("account.emailPlaceholder")}
              value={f.email}
              onChange={(e) => accountFields.set({ email: e.currentTarget.value })}
            />
          </label>
          <button type="submit" disabled={s.busy || f.email.trim() === ""}>
            {t("account.sendCode")}
          </button>
        </form>
      )}
      {s.error && <p className="error">{s.error}</p>}
      <button type="button" className="link" onClick={() => openExternal(COMMUNITY_URL)}>
        Community
      </button>
    </div>
  );
}

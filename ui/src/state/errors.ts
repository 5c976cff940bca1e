// Error codes at the start of core errors (or carried by relay API errors) and the texts shown for them.
import { t } from "../i18n/i18n";

export const errorCodeTable: Readonly<Record<string, string>> = {
  session_active_elsewhere: "home.activeElsewhere",
  session_taken_over: "home.takenOver",
  update_required: "home.updateRequired",
  auth_required: "home.authExpired",
  upstream_unavailable: "errors.upstreamUnavailable",
  relay_error: "errors.relayError",
  mic_unavailable: "errors.micUnavailable",
  rate_limited: "errors.tooManyAttempts",
  INVALID_OTP: "errors.otpInvalid",
  OTP_EXPIRED: "errors.otpInvalid",
  TOO_MANY_ATTEMPTS: "errors.tooManyAttempts",
  EMAIL_NOT_SUPPORTED: "errors.emailNotSupported",
};

/** An error of the relay's HTTP API, carrying the API's own code. */
export class ApiError extends Error {
  code?: string;
  constructor(message: string, code?: string) {
    super(message);
    this.name = "ApiError";
    this.code = code;
  }
}

const CODE_PATTERN = /^([a-z][a-z0-9_]*):/;

export function errorCodeOf(message: string): string | undefined {
  const m = CODE_PATTERN.exec(message);
  if (!m) return undefined;
  return Object.prototype.hasOwnProperty.call(errorCodeTable, m[1]) ? m[1] : undefined;
}

function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string")
    return (error as { message: string }).message;
  return String(error ?? "");
}

export function errorText(error: unknown): string {
  const message = errorMessage(error);
  const own = error instanceof ApiError && error.code ? error.code : undefined;
  const code = own ?? errorCodeOf(message);
  if (code) return codeText(code);
  return message || t("errors.unknown");
}

export function codeText(code: string | null | undefined): string {
  if (!code) return t("errors.unknown");
  const key = Object.prototype.hasOwnProperty.call(errorCodeTable, code) ? errorCodeTable[code] : undefined;
  return key ? t(key) : t("errors.unknownWithCode", { code });
}

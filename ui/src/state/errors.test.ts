import { describe, expect, it } from "vitest";
import { ApiError, codeText, errorCodeOf, errorText } from "./errors";

describe("error codes", () => {
  it.each([
    ["auth_required: the relay rejected this connection (401); sign in and try again", "auth_required"],
    ["session already running; stop it first", undefined],
    ["Auth_required: x", undefined],
    ["not_listed: something", undefined],
    ["INVALID_OTP: upper case codes only come from the API", undefined],
    ["mic_unavailable:", "mic_unavailable"],
  ])("errorCodeOf(%j) = %s", (msg, code) => {
    expect(errorCodeOf(msg)).toBe(code);
  });

  it.each<[unknown, string]>([
    ["upstream_unavailable: relay said 503", "The caption service is temporarily unavailable — please try again in a moment."],
    ["session already running; stop it first", "session already running; stop it first"],
    ["", "Something went wrong — please try again."],
    [new ApiError("ignored", "OTP_EXPIRED"), "Invalid or expired code — check the newest email or request a new one."],
    [new ApiError("x", "WEIRD"), "Something went wrong (WEIRD) — please try again."],
    [new ApiError("relay did not return an auth token"), "relay did not return an auth token"],
    [new Error("rate_limited: slow down"), "Too many attempts — try again later"],
  ])("errorText(%j)", (err, text) => {
    expect(errorText(err)).toBe(text);
  });

  it.each([
    [undefined, "Something went wrong — please try again."],
    ["session_taken_over", "Captions stopped — this account started a session on another device."],
    ["nope", "Something went wrong (nope) — please try again."],
  ])("codeText(%j)", (code, text) => {
    expect(codeText(code)).toBe(text);
  });
});

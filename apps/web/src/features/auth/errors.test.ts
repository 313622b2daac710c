import type { TFunction } from "i18next";
import { describe, expect, it } from "vitest";
import { BridgeError } from "../../bridge";
import { authErrorText, returnPath } from "./errors";

const t = ((key: string) => `t:${key}`) as unknown as TFunction;

describe("authErrorText", () => {
  it.each([
    ["network", new BridgeError("Failed to connect", "CLOUD_NETWORK"), "sign-in", "t:auth.networkError"],
    ["wrong password", new BridgeError("Invalid email or password.", "CLOUD_HTTP_401"), "password", "t:auth.wrongPassword"],
    ["rate limit", new BridgeError("Too many sign-in attempts.", "CLOUD_HTTP_429"), "password", "t:auth.tooManyAttempts"],
    ["wrong code", new BridgeError("Invalid or expired code.", "CLOUD_HTTP_400"), "code", "t:auth.invalidCode"],
    ["registration refused: the service's words", new BridgeError("This e-mail is already registered.", "CLOUD_HTTP_409"), "sign-in", "This e-mail is already registered."],
    ["service down while checking a code", new BridgeError("Service unavailable", "CLOUD_HTTP_503"), "code", "Service unavailable"],
  ] as const)("%s", (_name, error, context, expected) => {
    expect(authErrorText(error, t, context)).toBe(expected);
  });
});

describe("returnPath", () => {
  it.each([
    ["/settings/account", "/settings/account"],
    ["/invite/abc", "/invite/abc"],
    ["/object/x", "/"],
    ["https://evil.example/settings", "/"],
    [null, "/"],
  ])("%s -> %s", (returnTo, expected) => {
    expect(returnPath(returnTo)).toBe(expected);
  });
});

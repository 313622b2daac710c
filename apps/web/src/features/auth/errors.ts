import type { TFunction } from "i18next";
import { BridgeError } from "../../bridge";

/** The HTTP status of a failed cloud call, from the engine's "CLOUD_HTTP_<status>" code. */
export function cloudStatus(error: unknown): number | null {
  if (!(error instanceof BridgeError) || !error.code?.startsWith("CLOUD_HTTP_")) return null;
  const status = Number(error.code.slice("CLOUD_HTTP_".length));
  return Number.isInteger(status) ? status : null;
}

export function isNetworkFailure(error: unknown): boolean {
  return error instanceof BridgeError && error.code === "CLOUD_NETWORK";
}

/** What a sign-in screen says about a failure: the service's own words, or ours for the network. */
export function authErrorText(error: unknown, t: TFunction, context: "sign-in" | "password" | "code" = "sign-in"): string {
  if (isNetworkFailure(error)) return t("auth.networkError");
  const status = cloudStatus(error);
  if (status === 429) return t("auth.tooManyAttempts");
  if (context === "code" && status !== null && status >= 400 && status < 500) return t("auth.invalidCode");
  // The service's words are English; the usual refusal is said in the reader's language.
  if (context === "password" && status === 401) return t("auth.wrongPassword");
  return error instanceof Error && error.message ? error.message : String(error);
}

/** Where a finished sign-in goes: back to an invitation or the settings, else home. */
export function returnPath(returnTo: string | null): string {
  if (returnTo && (returnTo.startsWith("/invite/") || returnTo.startsWith("/settings"))) return returnTo;
  return "/";
}

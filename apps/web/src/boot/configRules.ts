import type { DesktopConfig } from "../bridge";

export const API_URL_OVERRIDE_KEY = "quorel:apiUrlOverride";
export const API_URL_OVERRIDE_SOURCE_KEY = "quorel:apiUrlOverrideSource";
export const DEBUG_BOOT_KEY = "quorel:debugBoot";
export const DEBUG_BOOT_TRACE_KEY = "quorel:debugBootTrace";

export const SOURCE_DESKTOP_CONFIG = "desktop-config";
export const SOURCE_DESKTOP_DEV_DEFAULT = "desktop-dev-default";

export type StorageChange = { op: "set"; key: string; value: string } | { op: "remove"; key: string };

export interface StoredOverride {
  apiUrlOverride: string | null;
  apiUrlOverrideSource: string | null;
}

/** The local development server a development host talks to, by the page's host name. */
export function devDefaultApiUrl(hostname: string): string | null {
  switch (hostname) {
    case "localhost":
      return "http://localhost:3000";
    case "127.0.0.1":
      return "http://127.0.0.1:3000";
    case "::1":
    case "[::1]":
      return "http://[::1]:3000";
    default:
      return null;
  }
}

/**
 * What the host's configuration record changes in settings storage. A record that
 * could not be parsed never touches a stored override, so a typo in config.json
 * does not silently switch the user back to the built-in server.
 */
export function planConfigApply(config: DesktopConfig, stored: StoredOverride, hostname: string): StorageChange[] {
  const changes: StorageChange[] = [];
  if (typeof config.apiUrl === "string" && config.apiUrl.trim() !== "") {
    changes.push({ op: "set", key: API_URL_OVERRIDE_KEY, value: config.apiUrl });
    changes.push({ op: "set", key: API_URL_OVERRIDE_SOURCE_KEY, value: SOURCE_DESKTOP_CONFIG });
  } else if (!config.exists && config.devMode && config.parseError === null) {
    const fallback = devDefaultApiUrl(hostname);
    const noOverride = stored.apiUrlOverride === null || stored.apiUrlOverride.trim() === "";
    const sourceAllows =
      stored.apiUrlOverrideSource === null || stored.apiUrlOverrideSource === SOURCE_DESKTOP_DEV_DEFAULT;
    if (fallback !== null && noOverride && sourceAllows) {
      changes.push({ op: "set", key: API_URL_OVERRIDE_KEY, value: fallback });
      changes.push({ op: "set", key: API_URL_OVERRIDE_SOURCE_KEY, value: SOURCE_DESKTOP_DEV_DEFAULT });
    }
  } else if (config.exists && config.parseError === null) {
    changes.push({ op: "remove", key: API_URL_OVERRIDE_KEY });
    changes.push({ op: "remove", key: API_URL_OVERRIDE_SOURCE_KEY });
  }
  changes.push(config.debugBoot ? { op: "set", key: DEBUG_BOOT_KEY, value: "1" } : { op: "remove", key: DEBUG_BOOT_KEY });
  return changes;
}

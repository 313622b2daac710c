// Interface preferences kept together under one settings key.
import { useEffect, useMemo, useState } from "react";
import { readSetting, settingsStorage } from "./storage";

export const PREFERENCES_KEY = "quorel:preferences";

export interface Preferences {
  /** Links that leave the app open outside it (default on). */
  openLinksInBrowser: boolean;
  /** `open_with` of the chosen browser; absent for the system default. */
  browserOverrideApp?: string;
  /** Translucent sidebar where the window allows it. */
  sidebarVibrancy: boolean;
}

const DEFAULTS: Preferences = { openLinksInBrowser: true, sidebarVibrancy: false };

export function readPreferences(): Preferences {
  let stored: Record<string, unknown> = {};
  try {
    const parsed: unknown = JSON.parse(readSetting(PREFERENCES_KEY) ?? "{}");
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) stored = parsed as Record<string, unknown>;
  } catch {
    // A damaged value reads as the defaults; the next change rewrites it.
  }
  const prefs: Preferences = {
    openLinksInBrowser: typeof stored.openLinksInBrowser === "boolean" ? stored.openLinksInBrowser : DEFAULTS.openLinksInBrowser,
    sidebarVibrancy: typeof stored.sidebarVibrancy === "boolean" ? stored.sidebarVibrancy : DEFAULTS.sidebarVibrancy,
  };
  if (typeof stored.browserOverrideApp === "string" && stored.browserOverrideApp.trim() !== "") {
    prefs.browserOverrideApp = stored.browserOverrideApp;
  }
  return prefs;
}

/** Changes some preferences and keeps the others (also keys this version does not know). */
export function updatePreferences(change: Partial<Preferences> & { browserOverrideApp?: string | undefined }): void {
  let stored: Record<string, unknown> = {};
  try {
    const parsed: unknown = JSON.parse(readSetting(PREFERENCES_KEY) ?? "{}");
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) stored = parsed as Record<string, unknown>;
  } catch {
    stored = {};
  }
  const next: Record<string, unknown> = { ...stored, ...change };
  for (const [key, value] of Object.entries(next)) if (value === undefined) delete next[key];
  settingsStorage().setItem(PREFERENCES_KEY, JSON.stringify(next));
}

/** Re-reads on every storage event, so a change in another window shows here too. */
export function useSetting(key: string): string | null {
  const [value, setValue] = useState(() => readSetting(key));
  useEffect(() => {
    const reread = () => setValue(readSetting(key));
    window.addEventListener("storage", reread);
    reread();
    return () => window.removeEventListener("storage", reread);
  }, [key]);
  return value;
}

export function usePreferences(): Preferences {
  const raw = useSetting(PREFERENCES_KEY);
  return useMemo(() => readPreferences(), [raw]);
}

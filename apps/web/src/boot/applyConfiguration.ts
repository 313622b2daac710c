import { invoke, isDesktopHost, waitForBridge, type DesktopConfig } from "../bridge";
import { settingsStorage } from "../platform/storage";
import { API_URL_OVERRIDE_KEY, API_URL_OVERRIDE_SOURCE_KEY, planConfigApply } from "./configRules";

const CONFIG_RETRIES = 20;
const RETRY_DELAY_MS = 100;

const pause = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

async function fetchDesktopConfig(): Promise<DesktopConfig | null> {
  if (!(await waitForBridge(20, RETRY_DELAY_MS))) return null;
  for (let attempt = 0; attempt <= CONFIG_RETRIES; attempt += 1) {
    try {
      return await invoke("host_get_desktop_config");
    } catch (err) {
      if (attempt === CONFIG_RETRIES) {
        console.warn("[boot] desktop configuration unavailable:", err instanceof Error ? err.message : err);
      } else {
        await pause(RETRY_DELAY_MS);
      }
    }
  }
  return null;
}

/** Asks the host for its configuration; it needs no settings, so start-up asks for both at once. */
export function readDesktopConfiguration(): Promise<DesktopConfig | null> {
  return isDesktopHost() ? fetchDesktopConfig() : Promise.resolve(null);
}

/** Applies the host's configuration to settings storage before the main bundle loads. */
export async function applyDesktopConfiguration(read: Promise<DesktopConfig | null> = readDesktopConfiguration()): Promise<void> {
  if (!isDesktopHost()) return;
  const config = await read;
  if (!config) return;
  try {
    const storage = settingsStorage();
    const changes = planConfigApply(
      config,
      {
        apiUrlOverride: storage.getItem(API_URL_OVERRIDE_KEY),
        apiUrlOverrideSource: storage.getItem(API_URL_OVERRIDE_SOURCE_KEY),
      },
      window.location.hostname,
    );
    for (const change of changes) {
      try {
        if (change.op === "set") storage.setItem(change.key, change.value);
        else storage.removeItem(change.key);
      } catch {
        // Storage failures leave the previous value; start-up goes on.
      }
    }
  } catch {
    // Same as above: the configuration is an optional layer.
  }
}

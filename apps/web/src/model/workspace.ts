import { SETTING_KEYS } from "../bridge/commands.gen";
import { settingsStorage } from "../platform/storage";
import { newId } from "./ids";

export const LAST_WORKSPACE_KEY = SETTING_KEYS.lastWorkspace;
export const LOCAL_WORKSPACE_KEY = "quorel:localWorkspace";

/**
 * The workspace new objects go to: the active one, else the default local one, else a
 * new default local workspace id, remembered so that every later start (and the
 * engine's per-workspace keys) agree on it. The workspace catalog takes this over.
 */
export function currentWorkspaceId(storage: Storage = settingsStorage()): string {
  const active = storage.getItem(LAST_WORKSPACE_KEY)?.trim();
  if (active) return active;
  let local = storage.getItem(LOCAL_WORKSPACE_KEY)?.trim();
  if (!local) {
    local = newId();
    storage.setItem(LOCAL_WORKSPACE_KEY, local);
  }
  storage.setItem(LAST_WORKSPACE_KEY, local);
  return local;
}

import { hasBridge, tryInvoke } from "../../bridge";

export const RECOVERY_HELD_EVENT = "quorel:idbRecoveryHeld";

/**
 * The engine opens the local database before any page listens, so a held recovery
 * is announced before this page existed: ask for it once and announce it here.
 */
export async function replayHeldRecovery(target: EventTarget = window): Promise<boolean> {
  if (!hasBridge()) return false;
  const info = await tryInvoke("getLocalDatabaseInfo", {}, null);
  if (!info?.recoveryHeld) return false;
  target.dispatchEvent(new CustomEvent(RECOVERY_HELD_EVENT, { detail: info.recoveryHeld }));
  return true;
}

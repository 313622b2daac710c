import { invoke, isDesktopHost } from "../bridge";
import { readSetting } from "../platform/storage";

export const SIDEBAR_VIBRANCY_KEY = "quorel:sidebarVibrancy";
export const VIBRANCY_CLASS = "host-vibrancy";

/** Brings the host window in step with the stored look once per start. */
export function applyStartupVibrancy(): void {
  if (!isDesktopHost() || readSetting(SIDEBAR_VIBRANCY_KEY) !== "1") return;
  document.body.classList.add(VIBRANCY_CLASS);
  invoke("host_set_vibrancy", { enabled: true }).catch((err: unknown) => {
    console.error("host_set_vibrancy failed:", err);
  });
}

import { invoke, isDesktopHost } from "../bridge";
import { readPreferences, updatePreferences } from "../platform/preferences";

export const VIBRANCY_CLASS = "host-vibrancy";

function tellHost(enabled: boolean): void {
  invoke("host_set_vibrancy", { enabled }).catch((err: unknown) => {
    console.error("host_set_vibrancy failed:", err);
  });
}

/** Brings the host window in step with the stored look once per start. */
export function applyStartupVibrancy(): void {
  if (!readPreferences().sidebarVibrancy) return;
  document.body.classList.add(VIBRANCY_CLASS);
  if (isDesktopHost()) tellHost(true);
}

export function setVibrancy(enabled: boolean): void {
  document.body.classList.toggle(VIBRANCY_CLASS, enabled);
  updatePreferences({ sidebarVibrancy: enabled });
  if (isDesktopHost()) tellHost(enabled);
}

import { useEffect } from "react";
import { Outlet, useNavigate } from "react-router";
import { AuthProvider } from "../features/auth/AuthProvider";
import { applyStoredLanguage } from "../features/settings/language";
import { LANGUAGE_KEY } from "../i18n/language";
import { installLinkHandler } from "../platform/links";
import { installRuntimeLogWriters } from "../platform/nativeLog";
import { DesktopGate } from "./DesktopGate";
import { ToastProvider } from "./toast";

export const MOUNTED_CLASS = "quorel-app-mounted";

/** The frame around every screen: desktop gate, session, toasts, links and the mounted mark. */
export function AppFrame() {
  const navigate = useNavigate();

  useEffect(() => {
    document.documentElement.classList.add(MOUNTED_CLASS);
    document.body.classList.add(MOUNTED_CLASS);
    return () => {
      document.documentElement.classList.remove(MOUNTED_CLASS);
      document.body.classList.remove(MOUNTED_CLASS);
    };
  }, []);

  useEffect(() => installLinkHandler((path) => void navigate(path)), [navigate]);
  useEffect(() => installRuntimeLogWriters(), []);
  useEffect(() => {
    // A language chosen in another window (or by the engine) applies here too.
    const onStorage = (event: StorageEvent) => {
      if (event.key === null || event.key === LANGUAGE_KEY) void applyStoredLanguage();
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, []);

  return (
    <DesktopGate>
      <AuthProvider>
        <ToastProvider>
          <Outlet />
        </ToastProvider>
      </AuthProvider>
    </DesktopGate>
  );
}

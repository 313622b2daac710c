import { useEffect, useState, type ReactNode } from "react";
import { useLocation } from "react-router";
import { invoke, isDesktopHost, windowAction } from "../bridge";
import { SETTING_KEYS } from "../bridge/commands.gen";
import { engineSettings } from "../platform/settings";
import { webkitHandler } from "../bridge/webkit";
import { recordBootStage } from "../boot/trace";
import { LoadingScreen } from "./LoadingScreen";
import { ACTIVATION_DELAY_MS, activateMainWindow } from "./windowActivation";

/** A restore that hangs (a locked keyring asking for its password) must not keep the window blank. */
const RESTORE_LIMIT_MS = 8_000;

async function restoreRememberedSignIn(): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    await Promise.race([
      invoke("restoreDesktopSession"),
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`no answer within ${RESTORE_LIMIT_MS} ms`)), RESTORE_LIMIT_MS);
      }),
    ]);
  } catch (err) {
    console.error("[desktop-auth] Failed to restore session from secure storage:", err);
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Only a sign-in that an earlier run stored in the keyring is worth holding the window
 * for; without one the restore finds nothing and runs behind the screens.
 */
export function rememberedSignInExpected(raw: string | null | undefined): boolean {
  if (!raw) return false;
  try {
    const state = JSON.parse(raw) as { status?: unknown } | null;
    return state?.status === "secure";
  } catch {
    return false;
  }
}

/**
 * Holds the screens back until the remembered sign-in is restored, then brings the main
 * window forward. Outside the host it passes at once; the capture window skips it.
 */
export function DesktopGate({ children }: { children: ReactNode }) {
  const { pathname } = useLocation();
  const capture = pathname === "/capture";
  const [ready, setReady] = useState(
    () =>
      capture ||
      !isDesktopHost() ||
      !rememberedSignInExpected(engineSettings()?.getItem(SETTING_KEYS.desktopAuthStorageState)),
  );

  useEffect(() => {
    if (capture || !isDesktopHost()) return;
    if (ready) {
      void restoreRememberedSignIn();
      return;
    }
    let live = true;
    recordBootStage("boot: desktop-gate/start");
    void restoreRememberedSignIn().then(() => {
      recordBootStage("boot: desktop-gate/ready");
      if (live) setReady(true);
    });
    return () => {
      live = false;
    };
    // Runs once per window: the gate never closes again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (capture || webkitHandler() === null) return;
    const timer = setTimeout(() => {
      void activateMainWindow({
        activate: () => windowAction("activate"),
        hasFocus: () => document.hasFocus(),
        wait: (ms) => new Promise((done) => setTimeout(done, ms)),
      });
    }, ACTIVATION_DELAY_MS);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return ready ? <>{children}</> : <LoadingScreen />;
}

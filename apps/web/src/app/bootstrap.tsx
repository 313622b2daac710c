import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { RouterProvider } from "react-router";
import { recordBootStage } from "../boot/trace";
import { initI18n } from "../i18n";
import { createAppRouter } from "../routes/router";
import { replayHeldRecovery } from "../features/storage/recoveryNotice";
import { startSignOutCleanup } from "../features/workspace/signOutCleanup";
import { AppErrorBoundary } from "./ErrorViews";
import { applyStartupVibrancy } from "./vibrancy";
import "./styles.css";

export async function startApp(): Promise<void> {
  recordBootStage("boot: bootstrap/start");
  startSignOutCleanup();
  const i18n = await initI18n();
  applyStartupVibrancy();
  document.documentElement.dataset.quorelApp ??= "1";
  const container = document.getElementById("root");
  if (!container) throw new Error("The page has no #root element");
  createRoot(container).render(
    <StrictMode>
      <I18nextProvider i18n={i18n}>
        <AppErrorBoundary>
          <RouterProvider router={createAppRouter()} />
        </AppErrorBoundary>
      </I18nextProvider>
    </StrictMode>,
  );
  requestAnimationFrame(() => recordBootStage("boot: bootstrap/rendered"));
  void replayHeldRecovery();
}

import { applyDesktopConfiguration } from "./boot/applyConfiguration";
import { recordBootStage } from "./boot/trace";
import { initBridge } from "./bridge";
import { loadEngineSettings } from "./platform/settings";
import { ensureWorkingStorage } from "./platform/storage";
// The palettes load with the entry, so the loading screen already has its colours.
import "./app/themes.css";

async function main(): Promise<void> {
  // The frame's code loads while the settings and configuration are read; nothing in it
  // runs until startApp, after them.
  const app = import("./app/bootstrap");
  ensureWorkingStorage();
  initBridge();
  // Everything after this line, the trace flag included, reads the engine's settings.
  await loadEngineSettings();
  recordBootStage("boot: main/start", { fresh: true });
  await applyDesktopConfiguration();
  recordBootStage("boot: main/config-applied");
  const { startApp } = await app;
  await startApp();
}

main().catch((err: unknown) => {
  console.error("[boot] start-up failed:", err);
});

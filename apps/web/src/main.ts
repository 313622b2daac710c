import { applyDesktopConfiguration, readDesktopConfiguration } from "./boot/applyConfiguration";
import { recordBootStage } from "./boot/trace";
import { initBridge } from "./bridge";
import { startAuthStateRead } from "./features/auth/authState";
import { startEarlyReads } from "./features/workspace/earlyReads";
import { loadEngineSettings } from "./platform/settings";
import { ensureWorkingStorage } from "./platform/storage";
// The palettes load with the entry, so the loading screen already has its colours.
import "./app/themes.css";

async function main(): Promise<void> {
  ensureWorkingStorage();
  initBridge();
  // Who is signed in decides what the frame shows first; it needs no settings.
  void startAuthStateRead();
  // The host's configuration needs no settings: both are asked for at once.
  const config = readDesktopConfiguration();
  // Everything after this line, the trace flag included, reads the engine's settings.
  await loadEngineSettings();
  recordBootStage("boot: main/start", { fresh: true });
  // The first screen's data is asked for now, while the frame's code still loads.
  startEarlyReads();
  // The frame's code has been fetching since the page was read (index.html preloads it);
  // it is evaluated only now, so that the reads above went out first. Nothing in it runs
  // until startApp, after the configuration.
  const app = import("./app/bootstrap");
  await applyDesktopConfiguration(config);
  recordBootStage("boot: main/config-applied");
  const { startApp } = await app;
  await startApp();
}

main().catch((err: unknown) => {
  console.error("[boot] start-up failed:", err);
});

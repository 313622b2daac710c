import { readSetting, settingsStorage } from "../platform/storage";
import { DEBUG_BOOT_KEY, DEBUG_BOOT_TRACE_KEY } from "./configRules";

export const BOOT_OVERLAY_ID = "quorel-boot-debug-overlay";
const TRACE_SEPARATOR = " -> ";

function overlay(): HTMLElement {
  const existing = document.getElementById(BOOT_OVERLAY_ID);
  if (existing) return existing;
  const el = document.createElement("div");
  el.id = BOOT_OVERLAY_ID;
  el.setAttribute("aria-hidden", "true");
  Object.assign(el.style, {
    position: "fixed",
    top: "12px",
    left: "12px",
    zIndex: "2147483647",
    pointerEvents: "none",
    font: "12px/1.4 ui-monospace, SFMono-Regular, Menlo, Consolas, monospace",
    color: "#f1f4fb",
    background: "rgba(12, 15, 22, 0.82)",
    padding: "6px 10px",
    borderRadius: "8px",
    boxShadow: "0 4px 16px rgba(0, 0, 0, 0.35)",
    maxWidth: "calc(100vw - 24px)",
    whiteSpace: "pre-wrap",
  });
  el.textContent = "boot: debug overlay initializing";
  (document.body ?? document.documentElement).appendChild(el);
  return el;
}

/**
 * Records a start-up stage while debug boot is on ("quorel:debugBoot" = "1"). `fresh` begins a new trace, so each page load keeps
 * only its own stages.
 */
export function recordBootStage(stage: string, options: { fresh?: boolean } = {}): void {
  if (readSetting(DEBUG_BOOT_KEY) !== "1") {
    // The configuration may switch the trace off half-way through a start.
    document.getElementById(BOOT_OVERLAY_ID)?.remove();
    return;
  }
  // Only with debug boot on: the console of a normal start stays quiet.
  console.info(`[bootDebug] ${stage}`);
  try {
    const storage = settingsStorage();
    const previous = options.fresh ? null : storage.getItem(DEBUG_BOOT_TRACE_KEY);
    storage.setItem(DEBUG_BOOT_TRACE_KEY, previous ? previous + TRACE_SEPARATOR + stage : stage);
  } catch {
    // The trace is a debugging aid; a full storage must not stop start-up.
  }
  document.documentElement.dataset.quorelBootStage = stage;
  overlay().textContent = stage;
}

// Opens the fonts the palette draws with before its first opening, off the main thread:
// the first emoji of a window costs the main thread 15-50 ms of font fallback search and
// loading, more than the rest of the palette's first paint.
import { BUILTIN_TYPES } from "../../model/builtinTypes";

let started = false;

export function warmPaletteFonts(): void {
  if (started || typeof Worker === "undefined" || typeof OffscreenCanvas === "undefined") return;
  started = true;
  const family = getComputedStyle(document.body).fontFamily || "sans-serif";
  const icons = BUILTIN_TYPES.map((t) => t.icon ?? "").join("");
  try {
    const worker = new Worker(new URL("./fontWarmup.worker.ts", import.meta.url), { type: "module" });
    // The input's size, the headings' weight, the rows' text and every type icon.
    worker.postMessage({ fonts: [`16px ${family}`, `600 12px ${family}`], text: `Aa·… ${icons}` });
  } catch {
    // Without a worker the first opening only loads them itself.
  }
}

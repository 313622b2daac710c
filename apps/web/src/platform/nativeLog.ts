// The interface's entries in the host's native log. Every write is best effort: a
// failure never reaches the code that logged.
import { isDesktopHost, tryInvoke } from "../bridge";

export type LogLevel = "info" | "warn" | "error";

type Detail = Record<string, unknown>;

/** JSON of a small object without its undefined members, or null when nothing is left. */
function detailText(detail: Detail | null | undefined): string | null {
  if (!detail) return null;
  const kept = Object.fromEntries(Object.entries(detail).filter(([, value]) => value !== undefined));
  return Object.keys(kept).length === 0 ? null : JSON.stringify(kept);
}

export async function appendNativeLog(level: LogLevel, area: string, message: string, detail: string | null = null): Promise<boolean> {
  if (!isDesktopHost()) return false;
  const done = await tryInvoke("host_append_desktop_native_log", { level, area, message, detail }, false);
  return done !== false;
}

export interface SyncLogEvent {
  workspaceId?: string;
  collection?: string;
  recordId?: string;
  queueEntryId?: string;
  operation?: string;
}

/** "Sync <event>": failures and dead letters as errors, retries as warnings. */
export function syncLogLevel(event: string): LogLevel {
  const name = event.toLowerCase();
  if (/(fail|error|dead)/.test(name)) return "error";
  if (/(retry|conflict|skip|stale)/.test(name)) return "warn";
  return "info";
}

export function logSyncEvent(event: string, detail: SyncLogEvent = {}): Promise<boolean> {
  return appendNativeLog(syncLogLevel(event), "web-sync", `Sync ${event}`, detailText({ ...detail }));
}

export interface PerformanceMeasure {
  status?: string;
  elapsedMs?: number;
  budgetMs?: number;
  [key: string]: unknown;
}

export function performanceLogLevel(measure: PerformanceMeasure): LogLevel {
  if (measure.status === "error") return "warn";
  if (typeof measure.elapsedMs === "number" && typeof measure.budgetMs === "number" && measure.elapsedMs > measure.budgetMs) return "warn";
  return "info";
}

export function logPerformance(metric: string, measure: PerformanceMeasure): Promise<boolean> {
  return appendNativeLog(performanceLogLevel(measure), "web-performance", `Offline performance ${metric}`, detailText(measure));
}

export function logStall(kind: "Long task" | "Event loop stall", durationMs: number, detail: Detail = {}): Promise<boolean> {
  return appendNativeLog(durationMs >= 1000 ? "warn" : "info", "web-performance", kind, detailText({ durationMs: Math.round(durationMs), ...detail }));
}

const TOKEN_SHAPE = /\b[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b/g;
const SECRET_PAIR = /\b(token|refreshToken|accessToken|password|secret|authorization)=\S*/gi;
const DIAGNOSTIC_LIMIT = 280;

/** A runtime diagnostic's message made safe for the log file. */
export function cleanDiagnosticMessage(message: string): string {
  const cleaned = message
    .replace(TOKEN_SHAPE, "[jwt-redacted]")
    .replace(SECRET_PAIR, (_match, key: string) => `${key}=[redacted]`)
    .replace(/\s+/g, " ")
    .trim();
  return cleaned.length > DIAGNOSTIC_LIMIT ? `${cleaned.slice(0, DIAGNOSTIC_LIMIT - 3)}...` : cleaned;
}

export function logRuntimeDiagnostic(area: string, level: "warn" | "error", event: string, message: string, detail: Detail = {}): Promise<boolean> {
  return appendNativeLog(level, `web-${area}`, event, detailText({ message: cleanDiagnosticMessage(message), ...detail }));
}

export function logOnboardingFailure(detail: Detail = {}): Promise<boolean> {
  return appendNativeLog("error", "onboarding", "Onboarding failed", detailText(detail));
}

/**
 * Writes the page's runtime diagnostics and performance reports into the native log, and
 * watches for long tasks and a stalled event loop. Returns the remover.
 */
export function installRuntimeLogWriters(): () => void {
  const cleanups: Array<() => void> = [];

  const onDiagnostic = (event: Event) => {
    const d = ((event as CustomEvent).detail ?? {}) as Record<string, unknown>;
    const level = d.level === "error" ? "error" : "warn";
    const area = typeof d.area === "string" && d.area ? d.area : "runtime";
    const name = typeof d.event === "string" ? d.event : typeof d.name === "string" ? d.name : "runtime-diagnostic";
    void logRuntimeDiagnostic(area, level, name, typeof d.message === "string" ? d.message : "");
  };
  window.addEventListener("quorel:runtimeDiagnostic", onDiagnostic);
  cleanups.push(() => window.removeEventListener("quorel:runtimeDiagnostic", onDiagnostic));

  const onPerformance = (event: Event) => {
    const d = ((event as CustomEvent).detail ?? {}) as PerformanceMeasure & { metric?: unknown };
    if (typeof d.metric !== "string") return;
    const { metric, ...measure } = d;
    void logPerformance(metric, measure);
  };
  window.addEventListener("quorel:offlinePerformanceDebug", onPerformance);
  cleanups.push(() => window.removeEventListener("quorel:offlinePerformanceDebug", onPerformance));

  // Long tasks (where the engine reports them) and timer drift; only the ones a user
  // notices are logged, so the short log keeps room for the rest.
  const NOTICEABLE_MS = 200;
  if (typeof PerformanceObserver !== "undefined" && PerformanceObserver.supportedEntryTypes?.includes("longtask")) {
    const observer = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) {
        if (entry.duration >= NOTICEABLE_MS) void logStall("Long task", entry.duration, { name: entry.name });
      }
    });
    observer.observe({ type: "longtask", buffered: false });
    cleanups.push(() => observer.disconnect());
  }
  const TICK_MS = 1_000;
  let last = performance.now();
  const timer = setInterval(() => {
    const now = performance.now();
    const late = now - last - TICK_MS;
    last = now;
    // A hidden window's timers are throttled on purpose; that is no stall.
    if (late >= NOTICEABLE_MS && document.visibilityState === "visible") void logStall("Event loop stall", late);
  }, TICK_MS);
  cleanups.push(() => clearInterval(timer));

  return () => cleanups.forEach((cleanup) => cleanup());
}

// The desktop diagnostics export: one JSON document a user can attach to a support
// request. Sections whose feature is not part of this build are null or empty.
import type { DesktopNativeLogs, DesktopRuntimeInfo } from "../../bridge";
import { exportFileName } from "../../platform/exportFile";

export const DIAGNOSTICS_FILE_PREFIX = "quorel-desktop-diagnostics-";
export const HYDRATION_LOG_KEY = "quorel:debug:workspaceHydration";
const PERFORMANCE_LOG_KEY = "quorel:debug:offlinePerformance";
const SYNC_DIAGNOSTICS_KEY = "quorel:debug:syncDiagnostics";
const SIDEBAR_LOG_KEY = "quorel:debug:sidebarRender";
const RUNTIME_DIAGNOSTICS_KEY = "quorel:diagnostics:runtime";
const FILE_ACTIVITY_KEY = "quorel:desktopFileActivity";

export interface DiagnosticsSources {
  now(): Date;
  setting(key: string): string | null;
  runtimeInfo(): Promise<DesktopRuntimeInfo | null>;
  nativeLogs(): Promise<DesktopNativeLogs>;
  /** The last native log read, used when a fresh read fails. */
  lastNativeLogs: DesktopNativeLogs | null;
  secureStoreSupported(): Promise<boolean>;
  syncQueue(workspaceId: string): Promise<unknown[]>;
  mode: "desktop" | "browser";
  language: string;
  userAgent: string;
}

function parsed(text: string | null): unknown {
  if (text === null) return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
}

function list(text: string | null): unknown[] {
  const value = parsed(text);
  return Array.isArray(value) ? value : [];
}

function ring(text: string | null, last: number) {
  const entries = list(text);
  return { meta: { total: entries.length, kept: Math.min(entries.length, last) }, entries: entries.slice(-last) };
}

function workspaceName(sources: DiagnosticsSources, id: string | null): string | null {
  if (!id) return null;
  const entry = list(sources.setting("quorel:localWorkspaceCatalog")).find(
    (item): item is { id: string; name?: unknown } => !!item && typeof item === "object" && (item as { id?: unknown }).id === id,
  );
  if (entry && typeof entry.name === "string") return entry.name;
  return sources.setting("quorel:folderWorkspace") === id ? sources.setting("quorel:folderWorkspaceName") : null;
}

export async function buildDiagnosticsExport(sources: DiagnosticsSources): Promise<{ fileName: string; text: string }> {
  const at = sources.now();
  const workspaceId = sources.setting("quorel:lastWorkspace");
  const [runtime, nativeLogs, secure, queue] = await Promise.all([
    sources.runtimeInfo().catch(() => null),
    sources.nativeLogs().catch(() => sources.lastNativeLogs),
    sources.secureStoreSupported().catch(() => false),
    workspaceId ? sources.syncQueue(workspaceId).catch(() => []) : Promise.resolve([]),
  ]);
  const syncDiagnostics = parsed(sources.setting(SYNC_DIAGNOSTICS_KEY)) as { trace?: unknown; entries?: unknown } | null;
  const document = {
    exportedAt: at.toISOString(),
    workspace: {
      id: workspaceId,
      name: workspaceName(sources, workspaceId),
      tier: sources.setting("quorel:syncTier"),
      mode: sources.mode,
    },
    runtime,
    paths: { rootFolderPath: null, workspaceFolderPath: null, markdownFolderPath: null },
    watcher: {
      status: null,
      lastExternalFolderImport: null,
      recentActivity: list(sources.setting(FILE_ACTIVITY_KEY)),
      folderConflicts: [],
    },
    readOnlyState: null,
    syncHealth: null,
    syncSummary: { queued: queue.length },
    syncQueue: { entries: queue.length, recentRuns: [], pendingItems: queue.slice(0, 50) },
    syncDiagnostics: {
      trace: Array.isArray(syncDiagnostics?.trace) ? syncDiagnostics.trace : [],
      entries: Array.isArray(syncDiagnostics?.entries) ? syncDiagnostics.entries.slice(-200) : [],
    },
    updates: {
      channel: null,
      state: null,
      updaterUnavailable: runtime ? (runtime.updaterConfigured ? null : (runtime.updaterReason ?? true)) : null,
    },
    nativeLogs,
    authStorage: parsed(sources.setting("quorel:desktopAuthStorageState")),
    secureStorage: { supported: secure },
    hydrationDebug: ring(sources.setting(HYDRATION_LOG_KEY), 20),
    sidebarDebug: ring(sources.setting(SIDEBAR_LOG_KEY), 20),
    performanceDebug: ring(sources.setting(PERFORMANCE_LOG_KEY), 100),
    runtimeDiagnostics: list(sources.setting(RUNTIME_DIAGNOSTICS_KEY)).slice(-100),
    browser: { language: sources.language, userAgent: sources.userAgent },
  };
  return { fileName: exportFileName(DIAGNOSTICS_FILE_PREFIX, at), text: JSON.stringify(document, null, 2) };
}

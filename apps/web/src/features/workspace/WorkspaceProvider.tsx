import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import {
  invoke,
  isDesktopHost,
  type ObjectIdsDetail,
  type ObjectTypeRecord,
  type ObjectView,
  type WorkspaceCatalog,
  type WorkspaceEntry,
} from "../../bridge";
import { settingsStorage } from "../../platform/storage";
import { useCurrentUser } from "./currentUser";
import { answeredEarlyOutline, firstWorkspaceName, sidebarIds, takeEarlyCatalog, takeEarlyCatalogRead, takeEarlyOutline } from "./earlyReads";
import {
  CACHE_SNAPSHOT_LIMIT_MS,
  cloudReadPhase,
  EMPTY_SNAPSHOT_RETRY_MS,
  FULL_SNAPSHOT_LIMIT_MS,
  isObjectPage,
  LOCAL_REREAD_LIMIT_MS,
  mergeChanged,
  objectsAfterSnapshot,
  readSnapshotPages,
  RunGate,
  toMap,
  withTimeout,
} from "./hydration";

export type SyncTier = "local" | "folder" | "cloud";
const TIERS: readonly string[] = ["local", "folder", "cloud"];
const TIER_KEY = "quorel:syncTier";
const ID_MIGRATION_FLAG = "quorel:id15migrated_v3";

// ---- storage tier ----

interface SyncTierApi {
  tier: SyncTier | null;
  setTier(tier: SyncTier): Promise<void>;
}

const SyncTierContext = createContext<SyncTierApi | null>(null);

function storedTier(): SyncTier | null {
  const value = settingsStorage().getItem(TIER_KEY);
  return value && TIERS.includes(value) ? (value as SyncTier) : null;
}

export function SyncTierProvider({ children }: { children: ReactNode }) {
  const [tier, setTierState] = useState<SyncTier | null>(storedTier);

  useEffect(() => {
    // Missing or invalid: the engine derives it once from the catalog keys and stores it.
    if (!storedTier()) void invoke("getSyncTier").then(setTierState, () => setTierState("cloud"));
    const reread = () => setTierState((current) => storedTier() ?? current);
    const onChanged = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      if (typeof detail === "string" && TIERS.includes(detail)) setTierState(detail as SyncTier);
    };
    window.addEventListener("storage", reread);
    window.addEventListener("quorel:syncTierChanged", onChanged);
    return () => {
      window.removeEventListener("storage", reread);
      window.removeEventListener("quorel:syncTierChanged", onChanged);
    };
  }, []);

  const api = useMemo<SyncTierApi>(
    () => ({
      tier,
      setTier: async (next) => {
        await invoke("setSyncTier", { tier: next });
        setTierState(next);
      },
    }),
    [tier],
  );
  return <SyncTierContext.Provider value={api}>{children}</SyncTierContext.Provider>;
}

export function useSyncTier(): SyncTierApi {
  const api = useContext(SyncTierContext);
  if (!api) throw new Error("useSyncTier must be used inside SyncTierProvider");
  return api;
}

// ---- workspace ----

export type WorkspaceRole = "owner" | "editor" | "viewer" | "member";

export interface WorkspaceMeta {
  workspaceId: string | null;
  workspaces: WorkspaceEntry[];
  activeWorkspace: WorkspaceEntry | null;
  loading: boolean;
  needsMigration: boolean;
  currentUserRole: WorkspaceRole | null;
  isViewer: boolean;
  folderWatcherActive: boolean;
  /** Signed out in the cloud tier: nothing to show until a sign-in or another tier. */
  needsSignIn: boolean;
}

export interface WorkspaceObjects {
  objects: ObjectView[];
  objectsById: ReadonlyMap<string, ObjectView>;
  objectTypes: ObjectTypeRecord[];
  /** Objects filed under a space by their `space_id` property. */
  spaceAssignments: ReadonlyMap<string, string>;
  /** Every live object of the workspace has been read (not only the outline). */
  complete: boolean;
}

export interface WorkspaceActions {
  refresh(): Promise<void>;
  addObject(type: string, title: string, parentId: string | null): Promise<ObjectView>;
  switchWorkspace(id: string): Promise<void>;
  createNewWorkspace(name: string, skipExamples?: boolean, activate?: boolean, initialSettings?: Record<string, unknown>): Promise<string>;
  renameWorkspace(id: string, name: string): Promise<void>;
  leaveWorkspace(id: string): Promise<void>;
  /** The service's failures, if any: then the workspace and its local copy stay. */
  deleteWorkspace(id: string): Promise<string[]>;
  clearWorkspaceState(): Promise<void>;
  reopenFolder(): Promise<void>;
}

const MetaContext = createContext<WorkspaceMeta | null>(null);
const ObjectsContext = createContext<WorkspaceObjects | null>(null);
const ActionsContext = createContext<WorkspaceActions | null>(null);

function logStage(record: {
  workspaceId: string | null;
  refreshRunId: number;
  stage: string;
  tier: string;
  objects?: number;
  objectTypes?: number;
  elapsedMs: number;
  message?: string | null;
}): void {
  void invoke("appendWorkspaceHydrationLog", {
    record: { ...record, browser: navigator.userAgent, at: new Date().toISOString(), elapsedMs: Math.round(record.elapsedMs) },
  }).catch(() => undefined);
}

const EMPTY_MAP: ReadonlyMap<string, ObjectView> = new Map();

/** Resolves after the next frame is painted (or soon, where no frames are drawn: a hidden window). */
function afterNextPaint(): Promise<void> {
  return new Promise((resolve) => {
    const fallback = setTimeout(resolve, 100);
    if (typeof requestAnimationFrame !== "function") return;
    requestAnimationFrame(() =>
      setTimeout(() => {
        clearTimeout(fallback);
        resolve();
      }, 0),
    );
  });
}

// Pages of 1,000 keep each page's parse under a frame or two and its strings out of the old
// generation: pages of 2,500 left 50–250 ms tasks and major collections after the frame
// showed, which a key pressed then waited for.
const SNAPSHOT_PAGE = 1000;

const readSnapshot = (workspaceId: string, isCurrent: () => boolean) =>
  readSnapshotPages((after) => invoke("getWorkspaceSnapshotPage", { workspaceId, after, limit: SNAPSHOT_PAGE }), isCurrent);

export function WorkspaceProvider({ children }: { children: ReactNode }) {
  const { tier } = useSyncTier();
  const { userId, known: userKnown } = useCurrentUser();
  const userRef = useRef(userId);
  userRef.current = userId;
  const [early] = useState(takeEarlyCatalog);
  // Not answered yet: the start's read is awaited rather than asked again.
  const [earlyRead] = useState(() => (early ? null : takeEarlyCatalogRead()));
  const [catalog, setCatalog] = useState<WorkspaceCatalog | null>(early);
  const [catalogLoading, setCatalogLoading] = useState(early === null);
  const skipFirstLoad = useRef(early !== null || earlyRead !== null);
  const catalogReads = useRef(0);
  const [hydrating, setHydrating] = useState(false);
  // The start's outline, when it is already in, is drawn by the very first render.
  const [seed] = useState(() => {
    const workspaceId = early?.activeWorkspaceId ?? null;
    const outline = workspaceId ? answeredEarlyOutline(workspaceId) : null;
    return workspaceId && outline ? { workspaceId, objects: toMap(outline.objects) } : null;
  });
  const seededFor = useRef(seed?.workspaceId ?? null);
  const [objectsById, setObjectsById] = useState<ReadonlyMap<string, ObjectView>>(seed?.objects ?? EMPTY_MAP);
  const [objectTypes, setObjectTypes] = useState<ObjectTypeRecord[]>([]);
  const [spaceAssignments, setSpaceAssignments] = useState<ReadonlyMap<string, string>>(new Map());
  const [complete, setComplete] = useState(false);
  const [role, setRole] = useState<WorkspaceRole | null>(null);
  const gate = useRef(new RunGate());
  // The identifier migration runs once per device before anything is hydrated; the
  // engine runs it at start, so it is only still due here when that run failed.
  const [needsMigration, setNeedsMigration] = useState(() => settingsStorage().getItem(ID_MIGRATION_FLAG) !== "1");
  const migration = useRef<Promise<void> | null>(null);
  if (migration.current === null) {
    migration.current = !needsMigration
      ? Promise.resolve()
      : invoke("runIdentifierMigration").then(
          () => setNeedsMigration(settingsStorage().getItem(ID_MIGRATION_FLAG) !== "1"),
          (err: unknown) => console.warn("[workspace] identifier migration failed:", err instanceof Error ? err.message : err),
        );
  }
  const activeRef = useRef<string | null>(null);
  const shownRef = useRef<ReadonlyMap<string, ObjectView>>(EMPTY_MAP);
  shownRef.current = objectsById;

  const activeId = catalog?.activeWorkspaceId ?? null;
  activeRef.current = activeId;
  const effectiveTier: SyncTier = catalog?.tier ?? tier ?? "cloud";

  const loadCatalog = useCallback(async () => {
    catalogReads.current += 1;
    try {
      const next = await invoke("loadWorkspaceCatalog", { firstName: firstWorkspaceName() });
      setCatalog(next);
    } catch (err) {
      console.warn("[workspace] catalog unavailable:", err instanceof Error ? err.message : err);
    } finally {
      setCatalogLoading(false);
    }
  }, []);

  useEffect(() => {
    if (tier === null) return;
    // The catalog read at start is this one.
    if (skipFirstLoad.current) {
      skipFirstLoad.current = false;
      if (early && tier === early.tier) return;
      if (earlyRead) {
        const readsBefore = catalogReads.current;
        void earlyRead.then((value) => {
          // A read started meanwhile (another user, a changed catalog) is newer.
          if (catalogReads.current !== readsBefore) return;
          if (value && value.tier === tier) {
            setCatalog(value);
            setCatalogLoading(false);
          } else void loadCatalog();
        });
        return;
      }
    }
    void loadCatalog();
  }, [tier, userId, loadCatalog, early, earlyRead]);

  useEffect(() => {
    const onChanged = () => void loadCatalog();
    window.addEventListener("quorel:workspaceCatalogChanged", onChanged);
    if (effectiveTier !== "cloud") return () => window.removeEventListener("quorel:workspaceCatalogChanged", onChanged);
    // The service's catalog may have changed while the window was in the background.
    const onVisible = () => document.visibilityState === "visible" && void loadCatalog();
    window.addEventListener("focus", onChanged);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("quorel:workspaceCatalogChanged", onChanged);
      window.removeEventListener("focus", onChanged);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [effectiveTier, loadCatalog]);

  const hydrate = useCallback(
    (workspaceId: string, tierNow: SyncTier): Promise<void> => {
      const joined = gate.current.joinable(workspaceId);
      if (joined) return joined;
      return gate.current.start(workspaceId, async (run) => {
        const current = () => gate.current.isCurrent(run, workspaceId, activeRef.current);
        const log = (stage: string, elapsedMs: number, extra: { objects?: number; objectTypes?: number; message?: string | null } = {}) =>
          logStage({ workspaceId, refreshRunId: run, stage, tier: tierNow, elapsedMs, ...extra });
        setHydrating(shownRef.current.size === 0);
        await migration.current;
        if (!current()) return log("stale-refresh-aborted", 0);
        // How many objects this run has put on screen; in the cloud tier the loading
        // state stays until something is shown or the cloud has answered.
        let shownCount = shownRef.current.size;
        try {
          // What the frame draws first: spaces, lists, journal, templates and recent objects.
          const firstRead = takeEarlyOutline(workspaceId) ?? invoke("getWorkspaceOutline", { workspaceId, ids: sidebarIds(userRef.current) });
          let outline = await withTimeout(firstRead, CACHE_SNAPSHOT_LIMIT_MS);
          if (!current()) return log("stale-refresh-aborted", outline.elapsedMs);
          if (tierNow === "cloud" && outline.ok && !outline.value.hasObjects) {
            await new Promise((resolve) => setTimeout(resolve, EMPTY_SNAPSHOT_RETRY_MS));
            const again = await withTimeout(invoke("getWorkspaceOutline", { workspaceId, ids: sidebarIds(userRef.current) }), CACHE_SNAPSHOT_LIMIT_MS);
            if (!current()) return log("stale-refresh-aborted", again.elapsedMs);
            if (again.ok && again.value.hasObjects) outline = again;
          }
          if (outline.ok) {
            const value = outline.value;
            // An outline only adds to what is shown; the full read below decides.
            setObjectsById((shown) => {
              // Already drawn (the first render took the same outline): nothing to redraw.
              if (value.objects.every((o) => shown.get(o.id) === o)) return shown;
              const next = new Map(shown);
              for (const o of value.objects) next.set(o.id, o);
              return next;
            });
            shownCount = Math.max(shownCount, value.objects.length);
            if (tierNow !== "cloud" || shownCount > 0) setHydrating(false);
            log("cache-outline", outline.elapsedMs, { objects: value.objects.length });
          } else {
            log("cache-outline", outline.elapsedMs, {
              message: outline.timedOut ? `cache-outline exceeded ${CACHE_SNAPSHOT_LIMIT_MS}ms` : String(outline.error),
            });
          }
          // Every object is asked for once the outline is on screen: the engine takes a while
          // to write a large workspace, and the first paint should not share the processor.
          await afterNextPaint();
          if (!current()) return log("stale-refresh-aborted", 0);
          const full = await withTimeout(readSnapshot(workspaceId, current), FULL_SNAPSHOT_LIMIT_MS);
          if (!current() || (full.ok && !full.value)) return log("stale-refresh-aborted", full.elapsedMs);
          if (full.ok && full.value) {
            const snapshot = full.value;
            setObjectsById((shown) => objectsAfterSnapshot(tierNow, shown, snapshot.objects));
            if (tierNow !== "cloud" || snapshot.objects.size > 0) shownCount = snapshot.objects.size;
            setObjectTypes(snapshot.objectTypes);
            setComplete(true);
            log("cache-snapshot", full.elapsedMs, { objects: snapshot.objects.size, objectTypes: snapshot.objectTypes.length });
            const assignments = await withTimeout(invoke("getSpaceAssignments", { workspaceId }), FULL_SNAPSHOT_LIMIT_MS);
            if (!current()) return log("stale-refresh-aborted", assignments.elapsedMs);
            if (assignments.ok) setSpaceAssignments(new Map(assignments.value.map((a) => [a.objectId, a.spaceId])));
          } else if (!full.ok) {
            log("cache-snapshot", full.elapsedMs, {
              message: full.timedOut ? `cache-snapshot exceeded ${FULL_SNAPSHOT_LIMIT_MS}ms` : String(full.error),
            });
          }
          if (tierNow !== "cloud") {
            setRole("owner");
            return;
          }
          const shownBefore = shownCount;
          const phase = () =>
            cloudReadPhase({
              isCurrent: current,
              holdsCloudRead: () => isDesktopHost() && shownBefore > 0 && isObjectPage(window.location.pathname),
              read: () => invoke("readCloudWorkspace", { workspaceId, refreshRunId: run, browser: navigator.userAgent }),
              log,
              apply: async (result) => {
                if (result.role) setRole(result.role);
                // Pulled objects reach the screen through the engine's change events; a
                // screen that shows nothing yet gets them before the loading state ends.
                if (shownBefore > 0 || result.objects.written === 0) return;
                const again = await withTimeout(readSnapshot(workspaceId, current), FULL_SNAPSHOT_LIMIT_MS);
                if (!current() || (again.ok && !again.value)) return log("stale-refresh-aborted", again.elapsedMs);
                if (!again.ok) return log("cloud-shown", again.elapsedMs, { message: again.timedOut ? `cloud-shown exceeded ${FULL_SNAPSHOT_LIMIT_MS}ms` : String(again.error) });
                const snapshot = again.value;
                if (!snapshot) return;
                setObjectsById((shown) => objectsAfterSnapshot("cloud", shown, snapshot.objects));
                setObjectTypes(snapshot.objectTypes);
                setComplete(true);
                log("cloud-shown", again.elapsedMs, { objects: snapshot.objects.size, objectTypes: snapshot.objectTypes.length });
              },
            });
          if (isDesktopHost() && shownBefore > 0 && isObjectPage(window.location.pathname)) {
            // Deferred: the run ends here and the read follows in the background.
            void phase();
            return;
          }
          await phase();
        } finally {
          if (current()) setHydrating(false);
        }
      });
    },
    [],
  );

  // A run still waiting (a deferred cloud read) ends with the provider.
  useEffect(() => {
    const runs = gate.current;
    return () => runs.invalidate();
  }, []);

  // A new active workspace starts from an empty screen and hydrates.
  useEffect(() => {
    gate.current.invalidate();
    // The first workspace drawn from the start's outline stays on screen while it hydrates.
    if (seededFor.current === null || seededFor.current !== activeId) {
      setObjectsById(EMPTY_MAP);
      // The run below judges what is on screen before the next render.
      shownRef.current = EMPTY_MAP;
    }
    seededFor.current = null;
    // Unchanged empty values keep their identity: a mount does not redraw the screens.
    setObjectTypes((types) => (types.length === 0 ? types : []));
    setSpaceAssignments((assignments) => (assignments.size === 0 ? assignments : new Map()));
    setComplete(false);
    setRole(null);
    if (activeId) void hydrate(activeId, effectiveTier);
  }, [activeId, effectiveTier, hydrate]);

  // Changes written elsewhere (this window's screens, the capture window, a sync) are re-read.
  useEffect(() => {
    if (!activeId) return;
    const workspaceId = activeId;
    const onObjects = async (event: Event) => {
      const ids = (event as CustomEvent<ObjectIdsDetail | null>).detail?.objectIds;
      if (!ids || ids.length === 0) {
        // Too many to name: the workspace is read again, a page at a time.
        const all = await withTimeout(readSnapshot(workspaceId, () => activeRef.current === workspaceId), LOCAL_REREAD_LIMIT_MS);
        if (activeRef.current !== workspaceId) return;
        if (all.ok && all.value) setObjectsById(all.value.objects);
        else if (!all.ok) console.warn("[workspace] objects exceeded 1200ms; keeping current UI state.");
        return;
      }
      const result = await withTimeout(invoke("getObjectsByIds", { ids }), LOCAL_REREAD_LIMIT_MS);
      if (activeRef.current !== workspaceId) return;
      if (!result.ok) {
        console.warn("[workspace] objects exceeded 1200ms; keeping current UI state.");
        return;
      }
      setObjectsById((shown) => mergeChanged(shown, ids, result.value, workspaceId));
      if (event.type === "quorel:propertiesChanged" && ids && ids.length > 0) {
        // Only the changed objects' rows: a space assignment may have come or gone.
        const rows = await withTimeout(invoke("getProperties", { objectIds: ids }), LOCAL_REREAD_LIMIT_MS);
        if (!rows.ok || activeRef.current !== workspaceId) return;
        setSpaceAssignments((current) => {
          const next = new Map(current);
          for (const id of ids) next.delete(id);
          for (const row of rows.value) {
            const space = row.value_ref ?? row.value_text;
            if (row.key === "space_id" && space) next.set(row.object_id, space);
          }
          return next;
        });
      }
    };
    const onTypes = async () => {
      const result = await withTimeout(invoke("listObjectTypes", { workspaceId }), LOCAL_REREAD_LIMIT_MS);
      if (activeRef.current !== workspaceId) return;
      if (result.ok) setObjectTypes(result.value);
      else console.warn("[workspace] object types exceeded 1200ms; keeping current UI state.");
    };
    const objectsListener = (event: Event) => void onObjects(event);
    const typesListener = () => void onTypes();
    window.addEventListener("quorel:objectsChanged", objectsListener);
    window.addEventListener("quorel:propertiesChanged", objectsListener);
    window.addEventListener("quorel:objectTypesChanged", typesListener);
    return () => {
      window.removeEventListener("quorel:objectsChanged", objectsListener);
      window.removeEventListener("quorel:propertiesChanged", objectsListener);
      window.removeEventListener("quorel:objectTypesChanged", typesListener);
    };
  }, [activeId]);

  const actions = useMemo<WorkspaceActions>(
    () => ({
      refresh: async () => {
        const id = activeRef.current;
        if (id) await hydrate(id, effectiveTier);
      },
      addObject: async (type, title, parentId) => {
        const workspaceId = activeRef.current;
        if (!workspaceId) throw new Error("No workspace is open.");
        const created = await invoke("createObject", { workspaceId, type, title, parentId });
        // Filed under the parent's space: the parent itself when it is one.
        if (parentId) {
          const parent = shownRef.current.get(parentId);
          const spaceId = parent?.type === "space" ? parent.id : spaceAssignmentsRef.current.get(parentId) ?? spaceOf(parentId);
          if (spaceId) await invoke("upsertProperty", { objectId: created.id, key: "space_id", valueType: "text", value: spaceId });
        }
        setObjectsById((shown) => new Map(shown).set(created.id, created));
        return created;
      },
      switchWorkspace: async (id) => {
        await invoke("switchWorkspace", { id });
        setCatalog((c) => (c ? { ...c, activeWorkspaceId: id } : c));
      },
      createNewWorkspace: async (name, skipExamples = false, activate = true, initialSettings = {}) => {
        const entry = await invoke("createWorkspace", { name, skipExamples, activate, initialSettings });
        await loadCatalog();
        return entry.id;
      },
      renameWorkspace: async (id, name) => {
        await invoke("renameWorkspace", { id, name });
        await loadCatalog();
      },
      leaveWorkspace: async (id) => {
        await invoke("leaveWorkspace", { id });
        await loadCatalog();
      },
      deleteWorkspace: async (id) => {
        const result = await invoke("deleteWorkspace", { id });
        await loadCatalog();
        return result.deleted && result.localDataDeleted ? [] : result.failures.length ? result.failures : ["workspaces " + id];
      },
      clearWorkspaceState: async () => {
        await invoke("clearActiveWorkspace");
        gate.current.invalidate();
        setCatalog((c) => (c ? { ...c, activeWorkspaceId: null } : c));
      },
      reopenFolder: async () => {
        await loadCatalog();
      },
    }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [effectiveTier, hydrate, loadCatalog],
  );

  const spaceAssignmentsRef = useRef(spaceAssignments);
  spaceAssignmentsRef.current = spaceAssignments;
  const spaceOf = (id: string): string | null => {
    // Up the parent chain to the first space.
    const seen = new Set<string>();
    let current = shownRef.current.get(id);
    while (current && !seen.has(current.id)) {
      if (current.type === "space") return current.id;
      seen.add(current.id);
      current = current.parent_id ? shownRef.current.get(current.parent_id) : undefined;
    }
    return null;
  };

  const workspaces = catalog?.workspaces ?? [];
  const activeWorkspace = workspaces.find((w) => w.id === activeId) ?? null;
  const currentUserRole: WorkspaceRole | null =
    effectiveTier === "cloud" ? (role ?? (activeWorkspace ? activeWorkspace.role : null)) : activeWorkspace ? "owner" : null;
  const meta = useMemo<WorkspaceMeta>(
    () => ({
      workspaceId: activeId,
      workspaces,
      activeWorkspace,
      loading: catalogLoading || hydrating,
      needsMigration,
      currentUserRole,
      isViewer: currentUserRole === "viewer",
      folderWatcherActive: false,
      // Only once the session is known: a restored sign-in must not flash the choice.
      needsSignIn: userKnown && userId === null && effectiveTier === "cloud" && catalog !== null && catalog.userId === null,
    }),
    [activeId, workspaces, activeWorkspace, catalogLoading, hydrating, needsMigration, currentUserRole, effectiveTier, catalog, userKnown, userId],
  );
  const objects = useMemo<WorkspaceObjects>(
    () => ({ objects: [...objectsById.values()], objectsById, objectTypes, spaceAssignments, complete }),
    [objectsById, objectTypes, spaceAssignments, complete],
  );

  return (
    <MetaContext.Provider value={meta}>
      <ActionsContext.Provider value={actions}>
        <ObjectsContext.Provider value={objects}>{children}</ObjectsContext.Provider>
      </ActionsContext.Provider>
    </MetaContext.Provider>
  );
}

export function useWorkspaceMeta(): WorkspaceMeta {
  const value = useContext(MetaContext);
  if (!value) throw new Error("useWorkspaceMeta must be used inside WorkspaceProvider");
  return value;
}

export function useWorkspaceObjects(): WorkspaceObjects {
  const value = useContext(ObjectsContext);
  if (!value) throw new Error("useWorkspaceObjects must be used inside WorkspaceProvider");
  return value;
}

export function useWorkspaceActions(): WorkspaceActions {
  const value = useContext(ActionsContext);
  if (!value) throw new Error("useWorkspaceActions must be used inside WorkspaceProvider");
  return value;
}

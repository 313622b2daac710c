// Rules of bringing a workspace onto the screen, free of React: time limits, which run
// may still show its result, and when a snapshot may replace what is shown.
import type { CloudWorkspaceRead, ObjectTypeRecord, ObjectView, WorkspaceSnapshotPage } from "../../bridge";

export const CACHE_SNAPSHOT_LIMIT_MS = 1_500;
export const EMPTY_SNAPSHOT_RETRY_MS = 250;
export const FULL_SNAPSHOT_LIMIT_MS = 8_000;
export const LOCAL_REREAD_LIMIT_MS = 1_200;
export const ROLE_LIMIT_MS = 4_000;
export const DEFERRED_CLOUD_READ_MS = 30_000;

/** An object page ("/object/<id>") is the current route. */
export function isObjectPage(pathname: string): boolean {
  return /^\/object\/[^/]+\/?$/.test(pathname);
}

export type Timed<T> = { ok: true; value: T; elapsedMs: number } | { ok: false; timedOut: boolean; error?: unknown; elapsedMs: number };

/** Races the work against its limit; a late answer is dropped, never awaited. */
export async function withTimeout<T>(work: Promise<T>, limitMs: number, now: () => number = () => performance.now()): Promise<Timed<T>> {
  const started = now();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<"timeout">((resolve) => {
    timer = setTimeout(() => resolve("timeout"), limitMs);
  });
  try {
    const result = await Promise.race([work.then((value) => ({ value })), limit]);
    if (result === "timeout") return { ok: false, timedOut: true, elapsedMs: now() - started };
    return { ok: true, value: result.value, elapsedMs: now() - started };
  } catch (error) {
    return { ok: false, timedOut: false, error, elapsedMs: now() - started };
  } finally {
    clearTimeout(timer);
  }
}

/** Numbers hydration runs; only the newest run for the still-active workspace may show its result. */
export class RunGate {
  private newest = 0;
  private readonly running = new Map<string, { run: number; done: Promise<void> }>();

  /** The running refresh of this workspace, if any, to join instead of starting another. */
  joinable(workspaceId: string): Promise<void> | null {
    return this.running.get(workspaceId)?.done ?? null;
  }

  start(workspaceId: string, body: (run: number) => Promise<void>): Promise<void> {
    const run = ++this.newest;
    const done = body(run).finally(() => {
      if (this.running.get(workspaceId)?.run === run) this.running.delete(workspaceId);
    });
    this.running.set(workspaceId, { run, done });
    return done;
  }

  /** Bumps the run number so every run still going is stale (a switch, a reset). */
  invalidate(): void {
    this.newest += 1;
    this.running.clear();
  }

  isCurrent(run: number, workspaceId: string, activeWorkspaceId: string | null): boolean {
    return run === this.newest && workspaceId === activeWorkspaceId;
  }
}

export function toMap(objects: readonly ObjectView[]): Map<string, ObjectView> {
  const map = new Map<string, ObjectView>();
  for (const o of objects) map.set(o.id, o);
  return map;
}

/**
 * What to show after a snapshot: in the cloud tier an empty snapshot never blanks
 * objects already on screen (the local store may simply not have them yet).
 */
export function objectsAfterSnapshot(
  tier: string,
  shown: ReadonlyMap<string, ObjectView>,
  snapshot: ReadonlyMap<string, ObjectView>,
): ReadonlyMap<string, ObjectView> {
  if (tier === "cloud" && snapshot.size === 0 && shown.size > 0) return shown;
  return snapshot;
}

export interface Snapshot {
  objects: Map<string, ObjectView>;
  objectTypes: ObjectTypeRecord[];
}

/**
 * Every live object of a workspace, read a page at a time: each answer is read and parsed
 * in a task of its own, so a key pressed while a large workspace loads is answered within
 * a page's time instead of after one answer of many megabytes. Null when the run went
 * stale on the way.
 */
export async function readSnapshotPages(
  readPage: (after: number) => Promise<WorkspaceSnapshotPage>,
  isCurrent: () => boolean = () => true,
): Promise<Snapshot | null> {
  const snapshot: Snapshot = { objects: new Map(), objectTypes: [] };
  let after = 0;
  for (;;) {
    const page = await readPage(after);
    if (!isCurrent()) return null;
    if (page.objectTypes) snapshot.objectTypes = page.objectTypes;
    for (const o of page.objects) snapshot.objects.set(o.id, o);
    if (page.next === null) return snapshot;
    after = page.next;
  }
}

/** Folds re-read objects into what is shown: deleted or missing ones leave. */
export function mergeChanged(
  shown: ReadonlyMap<string, ObjectView>,
  changedIds: readonly string[],
  reread: readonly ObjectView[],
  workspaceId: string,
): Map<string, ObjectView> {
  const next = new Map(shown);
  for (const id of changedIds) next.delete(id);
  for (const o of reread) if (o.workspace_id === workspaceId && !o.is_deleted) next.set(o.id, o);
  return next;
}

export type HydrationLog = (stage: string, elapsedMs: number, extra?: { objects?: number; objectTypes?: number; message?: string | null }) => void;

export interface CloudReadRun {
  /** This run is still the newest one for the active workspace. */
  isCurrent(): boolean;
  /** On the desktop with cached data shown and an object page open: the cloud read waits. */
  holdsCloudRead(): boolean;
  read(): Promise<CloudWorkspaceRead>;
  /** Shows the answer; only called while the run is current. */
  apply(result: CloudWorkspaceRead): Promise<void> | void;
  log: HydrationLog;
  sleep?: (ms: number) => Promise<void>;
}

export type CloudReadOutcome = "applied" | "stale" | "failed";

/**
 * The cloud read of a hydration run. While an object page is open over cached data it
 * waits 30 s at a time (an editor should not compete with a workspace-wide read); an
 * answer that arrives after a newer run started, or after the workspace changed, is
 * dropped.
 */
export async function cloudReadPhase(run: CloudReadRun): Promise<CloudReadOutcome> {
  const sleep = run.sleep ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
  while (run.holdsCloudRead()) {
    run.log("cloud-read-deferred", 0, { message: `deferred ${DEFERRED_CLOUD_READ_MS}ms while an object page is open` });
    await sleep(DEFERRED_CLOUD_READ_MS);
    if (!run.isCurrent()) {
      run.log("stale-refresh-aborted", 0);
      return "stale";
    }
  }
  const started = performance.now();
  let result: CloudWorkspaceRead;
  try {
    result = await run.read();
  } catch (error) {
    if (!run.isCurrent()) {
      run.log("stale-refresh-aborted", performance.now() - started);
      return "stale";
    }
    run.log("cloud-read", performance.now() - started, { message: error instanceof Error ? error.message : String(error) });
    return "failed";
  }
  if (!run.isCurrent()) {
    run.log("stale-refresh-aborted", performance.now() - started);
    return "stale";
  }
  await run.apply(result);
  return "applied";
}

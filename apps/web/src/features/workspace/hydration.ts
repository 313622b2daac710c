// Rules of bringing a workspace onto the screen, free of React: time limits, which run
// may still show its result, and when a snapshot may replace what is shown.
import type { ObjectView } from "../../bridge";

export const CACHE_SNAPSHOT_LIMIT_MS = 1_500;
export const EMPTY_SNAPSHOT_RETRY_MS = 250;
export const FULL_SNAPSHOT_LIMIT_MS = 8_000;
export const LOCAL_REREAD_LIMIT_MS = 1_200;
export const ROLE_LIMIT_MS = 4_000;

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
  snapshot: readonly ObjectView[],
): ReadonlyMap<string, ObjectView> {
  if (tier === "cloud" && snapshot.length === 0 && shown.size > 0) return shown;
  return toMap(snapshot);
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

// A screen whose code cannot be fetched (usually a stale cache after an update) gets one
// page reload per window session; a second failure shows the error view instead of
// reloading in a loop.

export const CHUNK_RELOAD_FLAG = "quorel:chunk-reload-attempted";

const CHUNK_MESSAGES = [
  "failed to fetch dynamically imported module",
  "error loading dynamically imported module",
  "importing a module script failed",
];

export function isChunkLoadError(error: unknown): boolean {
  if (!error || typeof error !== "object") return false;
  const { name, message } = error as { name?: unknown; message?: unknown };
  if (name === "ChunkLoadError") return true;
  if (typeof message !== "string") return false;
  const text = message.toLowerCase();
  return CHUNK_MESSAGES.some((m) => text.includes(m)) || text.startsWith("load failed");
}

export type ViewFailure = "reloading" | "chunk" | "other";

export interface ReloadDeps {
  session: Pick<Storage, "getItem" | "setItem">;
  reload(): void;
}

/** Decides what a failed view shows, reloading the page when the rule allows it. */
export function handleViewFailure(error: unknown, deps: ReloadDeps): ViewFailure {
  if (!isChunkLoadError(error)) return "other";
  let attempted = true;
  try {
    attempted = deps.session.getItem(CHUNK_RELOAD_FLAG) === "1";
    if (!attempted) deps.session.setItem(CHUNK_RELOAD_FLAG, "1");
  } catch {
    // Without session storage a reload could repeat forever: show the view instead.
    attempted = true;
  }
  if (attempted) return "chunk";
  deps.reload();
  return "reloading";
}

// Favourites, flagged, pinned and recently visited objects: per user and workspace in
// settings storage, so each workspace keeps its own lists on this device.
import { LAST_WORKSPACE_KEY } from "../../model/workspace";
import type { PinnedEntry } from "./model";

interface Store {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export const UI_STATE_EVENT = "quorel:workspaceUiStateChanged";

export function listScope(storage: Pick<Store, "getItem">, userId: string | null): string {
  const workspace = storage.getItem(LAST_WORKSPACE_KEY)?.trim() || "default";
  return `${userId || "anon"}:${workspace}`;
}

function parse(raw: string | null): unknown[] | null {
  if (raw === null) return null;
  try {
    const value: unknown = JSON.parse(raw);
    return Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

function uniqueIds(list: unknown[] | null): string[] {
  const out: string[] = [];
  for (const item of list ?? []) if (typeof item === "string" && item !== "" && !out.includes(item)) out.push(item);
  return out;
}

export function favoritesKey(scope: string): string {
  return `quorel:favorites:${scope}`;
}

export function flaggedKey(scope: string): string {
  return `quorel:flagged:${scope}`;
}

export function pinnedKey(scope: string): string {
  return `quorel:pinnedObjects:${scope}`;
}

export function recentKey(scope: string): string {
  return `quorel:recent-pages:${scope}`;
}

export function readFavorites(storage: Store, userId: string | null): string[] {
  const scope = listScope(storage, userId);
  const key = favoritesKey(scope);
  const raw = storage.getItem(key);
  if (raw === null) {
    // Lists kept per user only, before workspaces had their own, move here once.
    const older = storage.getItem(`quorel:favorites:${userId || "anon"}`);
    const ids = uniqueIds(parse(older));
    if (older !== null) storage.setItem(key, JSON.stringify(ids));
    return ids;
  }
  return uniqueIds(parse(raw));
}

export function readFlagged(storage: Store, userId: string | null): string[] {
  return uniqueIds(parse(storage.getItem(flaggedKey(listScope(storage, userId)))));
}

export function readPinned(storage: Store, userId: string | null): PinnedEntry[] {
  const out: PinnedEntry[] = [];
  for (const item of parse(storage.getItem(pinnedKey(listScope(storage, userId)))) ?? []) {
    if (!item || typeof item !== "object") continue;
    const { id, showNested } = item as { id?: unknown; showNested?: unknown };
    if (typeof id !== "string" || id === "" || out.some((p) => p.id === id)) continue;
    out.push({ id, showNested: showNested !== false });
  }
  return out;
}

export interface RecentPage {
  id: string;
  title: string | null;
  icon: string | null;
  objectType: string;
  openedAt: string;
}

export function readRecent(storage: Store, userId: string | null): RecentPage[] {
  const key = recentKey(listScope(storage, userId));
  let raw = storage.getItem(key);
  if (raw === null) {
    const older = storage.getItem(`quorel:recent-pages:${userId || "anon"}`);
    if (older !== null) {
      storage.setItem(key, older);
      raw = older;
    }
  }
  const out: RecentPage[] = [];
  for (const item of parse(raw) ?? []) {
    if (!item || typeof item !== "object") continue;
    const r = item as Record<string, unknown>;
    if (typeof r.id !== "string" || typeof r.objectType !== "string" || typeof r.openedAt !== "string") continue;
    out.push({
      id: r.id,
      title: typeof r.title === "string" ? r.title : null,
      icon: typeof r.icon === "string" ? r.icon : null,
      objectType: r.objectType,
      openedAt: r.openedAt,
    });
  }
  return out.slice(0, 10);
}

function announce(): void {
  window.dispatchEvent(new Event(UI_STATE_EVENT));
}

/** Adds the object at the front, or removes it when listed. */
export function toggleIn(list: readonly string[], id: string): string[] {
  return list.includes(id) ? list.filter((x) => x !== id) : [id, ...list];
}

export function toggleFavorite(storage: Store, userId: string | null, id: string): void {
  storage.setItem(favoritesKey(listScope(storage, userId)), JSON.stringify(toggleIn(readFavorites(storage, userId), id)));
  announce();
}

export function toggleFlagged(storage: Store, userId: string | null, id: string): void {
  storage.setItem(flaggedKey(listScope(storage, userId)), JSON.stringify(toggleIn(readFlagged(storage, userId), id)));
  announce();
}

export function togglePinned(storage: Store, userId: string | null, id: string): void {
  const list = readPinned(storage, userId);
  const next = list.some((p) => p.id === id) ? list.filter((p) => p.id !== id) : [...list, { id, showNested: true }];
  storage.setItem(pinnedKey(listScope(storage, userId)), JSON.stringify(next));
  announce();
}

/** Records an object page that was shown; unchanged entries at the front are left alone. */
export function recordVisit(
  storage: Store,
  userId: string | null,
  object: { id: string; title: string | null; icon: string | null; type: string },
  now: Date = new Date(),
): void {
  const list = readRecent(storage, userId);
  const first = list[0];
  if (first && first.id === object.id && first.title === object.title && first.icon === object.icon && first.objectType === object.type)
    return;
  const next: RecentPage[] = [
    { id: object.id, title: object.title, icon: object.icon, objectType: object.type, openedAt: now.toISOString() },
    ...list.filter((r) => r.id !== object.id),
  ].slice(0, 10);
  storage.setItem(recentKey(listScope(storage, userId)), JSON.stringify(next));
  announce();
}

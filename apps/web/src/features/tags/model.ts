// The tags screens' rules: the index's order, the tag screen's sort, and the per-tag
// view and sort kept in settings storage. Kept free of React so each rule is tested directly.
import type { TagCount, TaggedObject } from "../../bridge";

export type TagView = "list" | "gallery";
export type SortKey = "title" | "created_at" | "updated_at" | "type";
export type SortDir = "asc" | "desc";
export interface TagSort {
  key: SortKey;
  dir: SortDir;
}

export const SORT_KEYS: readonly SortKey[] = ["title", "created_at", "updated_at", "type"];
export const DEFAULT_SORT: TagSort = { key: "created_at", dir: "asc" };
export const VIEW_PREFIX = "quorel:tagView:";
export const SORT_PREFIX = "quorel:tagSort:";

type Reader = Pick<Storage, "getItem">;
type Writer = Pick<Storage, "setItem">;

/** Locale order that ignores case and accents and reads digit runs as numbers ("2" before "10"). */
export function tagCollator(locale?: string): Intl.Collator {
  return new Intl.Collator(locale, { numeric: true, sensitivity: "base" });
}

/** Most used first; equal counts by name in locale order, then by the exact text so "Alpha" and "alpha" keep one order. */
export function sortTagIndex(tags: readonly TagCount[], collator: Intl.Collator): TagCount[] {
  return [...tags].sort((a, b) => b.count - a.count || collator.compare(a.tag, b.tag) || (a.tag < b.tag ? -1 : a.tag > b.tag ? 1 : 0));
}

/** The tagged objects in the chosen order; a missing value sorts as empty text. */
export function sortTagged(objects: readonly TaggedObject[], sort: TagSort, collator: Intl.Collator): TaggedObject[] {
  const sign = sort.dir === "desc" ? -1 : 1;
  const text = (o: TaggedObject) => o[sort.key] ?? "";
  // Equal texts keep a stable order by id, in both directions.
  return [...objects].sort((a, b) => sign * collator.compare(text(a), text(b)) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

export function readTagView(storage: Reader, tag: string): TagView {
  return storage.getItem(VIEW_PREFIX + tag) === "gallery" ? "gallery" : "list";
}

/** The stored sort, or the default for anything that is not one of the four keys with a direction. */
export function readTagSort(storage: Reader, tag: string): TagSort {
  const raw = storage.getItem(SORT_PREFIX + tag);
  if (!raw) return DEFAULT_SORT;
  try {
    const value: unknown = JSON.parse(raw);
    if (!value || typeof value !== "object") return DEFAULT_SORT;
    const { key, dir } = value as { key?: unknown; dir?: unknown };
    if (!SORT_KEYS.includes(key as SortKey) || (dir !== "asc" && dir !== "desc")) return DEFAULT_SORT;
    return { key: key as SortKey, dir };
  } catch {
    return DEFAULT_SORT;
  }
}

export function writeTagView(storage: Writer, tag: string, view: TagView): void {
  storage.setItem(VIEW_PREFIX + tag, view);
}

export function writeTagSort(storage: Writer, tag: string, sort: TagSort): void {
  storage.setItem(SORT_PREFIX + tag, JSON.stringify({ key: sort.key, dir: sort.dir }));
}

/** The tag screen's address: the tag URL-encoded as one path segment. */
export function tagPath(tag: string): string {
  return `/tags/${encodeURIComponent(tag)}`;
}

// What the command palette and quick jump list, kept apart from their components so the
// rules can be checked without a page.
import type { ObjectView } from "../../bridge/commands.gen";
import type { RecentPage } from "../sidebar/lists";

/** Every character of the lower-cased query occurs in the lower-cased text, in order. */
export function subsequenceMatch(query: string, text: string): boolean {
  if (query === "") return true;
  const q = query.toLowerCase();
  const s = text.toLowerCase();
  let i = 0;
  for (let j = 0; j < s.length && i < q.length; j++) if (s[j] === q[i]) i++;
  return i === q.length;
}

/** The text split around the first occurrence of the query, ignoring case. */
export function highlightParts(text: string, query: string): { before: string; match: string; after: string } | null {
  if (query === "") return null;
  const at = text.toLowerCase().indexOf(query.toLowerCase());
  if (at < 0) return null;
  return { before: text.slice(0, at), match: text.slice(at, at + query.length), after: text.slice(at + query.length) };
}

export type RelativeTime =
  | { key: "justNow" }
  | { key: "minutesAgo"; count: number }
  | { key: "hoursAgo"; count: number }
  | { key: "daysAgo"; count: number }
  | { key: "date"; date: Date };

export function relativeTime(iso: string, now: Date = new Date()): RelativeTime {
  const then = new Date(iso);
  const diff = now.getTime() - then.getTime();
  if (!Number.isFinite(diff) || diff < 60_000) return { key: "justNow" };
  if (diff < 3_600_000) return { key: "minutesAgo", count: Math.floor(diff / 60_000) };
  if (diff < 86_400_000) return { key: "hoursAgo", count: Math.floor(diff / 3_600_000) };
  if (diff < 7 * 86_400_000) return { key: "daysAgo", count: Math.floor(diff / 86_400_000) };
  return { key: "date", date: then };
}

/**
 * The day and short month of a date in the local time zone, the month taken from the
 * language's space-separated list. Written without the Intl formatters: the first of them
 * in a window costs 80-150 ms of locale data, paid by the first palette that showed a date.
 */
export function shortDateParts(date: Date, months: string): { day: number; month: string } {
  return { day: date.getDate(), month: months.split(" ")[date.getMonth()] ?? String(date.getMonth() + 1) };
}

/** Down and Up wrap over all entries. */
export function moveHighlight(index: number, count: number, delta: 1 | -1): number {
  if (count <= 0) return 0;
  return (((index + delta) % count) + count) % count;
}

function live(o: ObjectView | undefined): o is ObjectView {
  return !!o && !o.is_deleted && !o.is_template;
}

export const TITLE_LIMIT = 8;
export const CONTENT_LIMIT = 5;

/** The live objects with their titles lower-cased once: matching then costs no string work per keystroke. */
export type TitleIndex = readonly { object: ObjectView; lower: string }[];

const titleIndexes = new WeakMap<readonly ObjectView[], TitleIndex>();

/** Made once per object list (the workspace hands out a new list when objects change) and kept across openings. */
export function titleIndex(objects: readonly ObjectView[]): TitleIndex {
  const known = titleIndexes.get(objects);
  if (known) return known;
  const index: { object: ObjectView; lower: string }[] = [];
  for (const o of objects) if (live(o)) index.push({ object: o, lower: (o.title ?? "").toLowerCase() });
  titleIndexes.set(objects, index);
  return index;
}

/** The first eight live objects, in list order, whose titles hold the query's characters in order. */
export function titleMatches(index: TitleIndex, query: string): ObjectView[] {
  const out: ObjectView[] = [];
  const q = query.toLowerCase();
  for (const { object, lower } of index) {
    let i = 0;
    for (let j = 0; j < lower.length && i < q.length; j++) if (lower.charCodeAt(j) === q.charCodeAt(i)) i++;
    if (i === q.length && out.push(object) === TITLE_LIMIT) break;
  }
  return out;
}

/** The recently visited entries that still name a live object, at most eight. */
export function recentObjects(recent: readonly RecentPage[], byId: ReadonlyMap<string, ObjectView>): ObjectView[] {
  const out: ObjectView[] = [];
  for (const r of recent) {
    const o = byId.get(r.id);
    if (live(o) && !out.includes(o)) out.push(o);
    if (out.length === 8) break;
  }
  return out;
}

export interface ContentHit {
  id: string;
  snippet: string;
}

/** Content hits not already listed among the titles, at most five. */
export function contentRows(hits: readonly ContentHit[], titles: readonly ObjectView[], byId: ReadonlyMap<string, ObjectView>) {
  const listed = new Set(titles.map((o) => o.id));
  const out: { object: ObjectView; snippet: string }[] = [];
  for (const h of hits) {
    const o = byId.get(h.id);
    if (!live(o) || listed.has(h.id)) continue;
    listed.add(h.id);
    out.push({ object: o, snippet: h.snippet });
    if (out.length === CONTENT_LIMIT) break;
  }
  return out;
}

// Quick jump.

export interface RecentCreate {
  id: string;
  title: string | null;
  icon: string | null;
  objectType: string;
  createdAt: string;
}

export function parseRecentCreates(raw: string | null): RecentCreate[] {
  let value: unknown;
  try {
    value = raw === null ? [] : JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const out: RecentCreate[] = [];
  for (const item of value) {
    if (!item || typeof item !== "object") continue;
    const r = item as Record<string, unknown>;
    if (typeof r.id !== "string" || typeof r.createdAt !== "string") continue;
    out.push({
      id: r.id,
      title: typeof r.title === "string" ? r.title : null,
      icon: typeof r.icon === "string" ? r.icon : null,
      objectType: typeof r.objectType === "string" ? r.objectType : "",
      createdAt: r.createdAt,
    });
  }
  return out.slice(0, 10);
}

export interface JumpRow {
  id: string;
  title: string | null;
  icon: string | null;
  objectType: string;
  at: string;
}

export function recentlyOpenedRows(recent: readonly RecentPage[], byId: ReadonlyMap<string, ObjectView>): JumpRow[] {
  return recent.map((r) => {
    const o = byId.get(r.id);
    return o
      ? { id: r.id, title: o.title, icon: o.icon, objectType: o.type, at: r.openedAt }
      : { id: r.id, title: r.title, icon: r.icon, objectType: r.objectType, at: r.openedAt };
  });
}

/**
 * The workspace's objects by creation, newest first (with a signed-in user only theirs and
 * those without a creator), overlaid by the recently created list, at most ten.
 */
export function recentlyCreatedRows(
  objects: readonly ObjectView[],
  creates: readonly RecentCreate[],
  userId: string | null,
): JumpRow[] {
  const rows = new Map<string, JumpRow>();
  const byId = new Map<string, ObjectView>();
  for (const o of objects) {
    if (o.is_deleted) continue;
    byId.set(o.id, o);
    if (userId && o.created_by && o.created_by !== userId) continue;
    rows.set(o.id, { id: o.id, title: o.title, icon: o.icon, objectType: o.type, at: o.created_at });
  }
  for (const c of creates) {
    const o = byId.get(c.id);
    rows.set(
      c.id,
      o
        ? { id: o.id, title: o.title, icon: o.icon, objectType: o.type, at: o.created_at }
        : { id: c.id, title: c.title, icon: c.icon, objectType: c.objectType, at: c.createdAt },
    );
  }
  return [...rows.values()].sort((a, b) => (a.at < b.at ? 1 : a.at > b.at ? -1 : 0)).slice(0, 10);
}

/** Rows whose title, a space and the type label match the filter by subsequence. */
export function filterRows(rows: readonly JumpRow[], filter: string, label: (row: JumpRow) => string, untitled: string): JumpRow[] {
  return rows.filter((r) => subsequenceMatch(filter, `${r.title || untitled} ${label(r)}`));
}

// Pinned widgets.

export const PINNED_WIDGETS_KEY = "quorel:pinnedWidgets";

export interface PinnedWidget {
  id: string;
  objectId: string;
  label: string;
}

export function readPinnedWidgets(raw: string | null): PinnedWidget[] {
  try {
    const value: unknown = raw === null ? [] : JSON.parse(raw);
    if (!Array.isArray(value)) return [];
    return value.filter(
      (w): w is PinnedWidget =>
        !!w && typeof w === "object" && typeof (w as PinnedWidget).id === "string" && typeof (w as PinnedWidget).objectId === "string",
    );
  } catch {
    return [];
  }
}

/** Pinning an object that is already pinned removes it. */
export function togglePinnedWidget(list: readonly PinnedWidget[], objectId: string, label: string, now = Date.now()): PinnedWidget[] {
  return list.some((w) => w.objectId === objectId)
    ? list.filter((w) => w.objectId !== objectId)
    : [...list, { id: `w-${now}`, objectId, label }];
}

// The sidebar's vocabulary and the rules that turn stored order, open states and the
// workspace's objects into rows. Kept free of React so every rule is tested directly.
import type { ObjectView } from "../../bridge";

export interface SectionDef {
  id: string;
  labelKey: string;
  openKey: string;
  openByDefault: boolean;
}

export const SECTIONS: readonly SectionDef[] = [
  { id: "pinned", labelKey: "pinned", openKey: "sidebar:pinned", openByDefault: true },
  { id: "favorites", labelKey: "favorites", openKey: "sidebar:favorites", openByDefault: true },
  { id: "flagged", labelKey: "flagged", openKey: "sidebar:flagged", openByDefault: true },
  { id: "recent", labelKey: "recent", openKey: "sidebar:recent", openByDefault: false },
  { id: "recentlyEdited", labelKey: "recentlyEdited", openKey: "sidebar:recentlyEdited", openByDefault: false },
  { id: "daily", labelKey: "daily", openKey: "sidebar:daily", openByDefault: false },
  { id: "templates", labelKey: "templates", openKey: "sidebar:templates", openByDefault: false },
  { id: "spaces", labelKey: "spaces", openKey: "sidebar:spaces", openByDefault: true },
  { id: "sharedWithMe", labelKey: "sharedWithMe", openKey: "sidebar:shared", openByDefault: false },
];

export interface NavDef {
  id: string;
  route: string;
  color: string;
}

export const NAV_ITEMS: readonly NavDef[] = [
  { id: "home", route: "/", color: "#94a3b8" },
  { id: "inbox", route: "/inbox", color: "#38bdf8" },
  { id: "notifications", route: "/notifications", color: "#fb7185" },
  { id: "forYou", route: "/for-you", color: "#a78bfa" },
  { id: "kalender", route: "/calendar", color: "#f59e0b" },
  { id: "weekPlanning", route: "/week", color: "#14b8a6" },
  { id: "graf", route: "/graph", color: "#8b5cf6" },
  { id: "flashcards", route: "/review", color: "#ec4899" },
  { id: "oppgaver", route: "/tasks", color: "#22c55e" },
  { id: "innstillinger", route: "/settings", color: "#60a5fa" },
  { id: "papirkurv", route: "/trash", color: "#f87171" },
  { id: "bildegalleri", route: "/image-archive", color: "#38bdf8" },
  { id: "filarkiv", route: "/file-archive", color: "#fb923c" },
  { id: "sharing", route: "/sharing/shared-by-me", color: "#a78bfa" },
  { id: "tags", route: "/tags", color: "#10b981" },
];

export const CHAT_ENTRY = "chat";
export const CHAT_ROUTE = "/chat";
export const DIVIDER_PREFIX = "__divider__";

export const SECTION_ORDER_KEY = "quorel:sectionOrder";
export const NAV_ORDER_KEY = "quorel:sidebarNavOrder";
export const HIDDEN_SECTIONS_KEY = "quorel:hiddenSections";
export const PINNED_FIX_KEY = "quorel:sectionOrder:pinnedAtTopFix:v1";
export const OPEN_STATE_PREFIX = "quorel:ui:section:";
export const PREFERENCES_KEY = "quorel:preferences";

export const DEFAULT_ENTRY_ORDER: readonly string[] = [
  ...SECTIONS.map((s) => s.id),
  CHAT_ENTRY,
  ...NAV_ITEMS.map((n) => `nav:${n.id}`),
  DIVIDER_PREFIX,
];

const KNOWN_NAV = new Set(NAV_ITEMS.map((n) => n.id));
const DEFAULT_POSITION = new Map(DEFAULT_ENTRY_ORDER.map((id, index) => [id, index]));

function parseList(raw: string | null): unknown[] | null {
  if (!raw) return null;
  try {
    const value: unknown = JSON.parse(raw);
    return Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

function strings(list: unknown[]): string[] {
  return list.filter((item): item is string => typeof item === "string");
}

interface Store {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/**
 * The stored entry order with unknown ids dropped and ids added since it was saved put
 * where the default order has them. Returns whether the once-per-device "pinned first"
 * fix moved anything (the caller saves then).
 */
export function readEntryOrder(storage: Store): { order: string[]; fixed: boolean } {
  const stored = parseList(storage.getItem(SECTION_ORDER_KEY));
  let order: string[];
  const kept = stored
    ? strings(stored).filter((id) => DEFAULT_POSITION.has(id) || id.startsWith(DIVIDER_PREFIX))
    : [];
  if (kept.length === 0) {
    order = [...DEFAULT_ENTRY_ORDER];
  } else {
    order = [...new Set(kept)];
    for (const id of DEFAULT_ENTRY_ORDER) {
      if (order.includes(id)) continue;
      const position = DEFAULT_POSITION.get(id)!;
      const before = order.findIndex((other) => (DEFAULT_POSITION.get(other) ?? -1) > position);
      if (before === -1) order.push(id);
      else order.splice(before, 0, id);
    }
  }
  let fixed = false;
  if (storage.getItem(PINNED_FIX_KEY) !== "1") {
    const pinned = order.indexOf("pinned");
    if (pinned > order.indexOf("favorites")) {
      order.splice(pinned, 1);
      order.unshift("pinned");
      fixed = true;
    }
  }
  return { order, fixed };
}

export function readNavOrder(raw: string | null): string[] {
  const stored = parseList(raw);
  if (!stored || stored.length === 0) return NAV_ITEMS.map((n) => n.id);
  const out: string[] = [];
  for (const item of strings(stored)) {
    const id = item === "published" || item === "shared-by-me" ? "sharing" : item;
    if (KNOWN_NAV.has(id) && !out.includes(id)) out.push(id);
  }
  for (const n of NAV_ITEMS) if (!out.includes(n.id)) out.push(n.id);
  return out;
}

export function openStateKey(sectionId: string): string {
  const def = SECTIONS.find((s) => s.id === sectionId);
  return OPEN_STATE_PREFIX + (def ? def.openKey : `sidebar:${sectionId}`);
}

export function isSectionOpen(storage: Pick<Store, "getItem">, sectionId: string): boolean {
  const value = storage.getItem(openStateKey(sectionId));
  if (value === "open") return true;
  if (value === "collapsed") return false;
  return SECTIONS.find((s) => s.id === sectionId)?.openByDefault ?? true;
}

/** Moves an entry one place up or down, or before another entry; returns a new list. */
export function moveEntry(order: readonly string[], id: string, target: number | string): string[] {
  const from = order.indexOf(id);
  if (from === -1) return [...order];
  const next = order.filter((e) => e !== id);
  let to = typeof target === "number" ? from + target : next.indexOf(target);
  if (typeof target === "string" && to === -1) return [...order];
  to = Math.max(0, Math.min(next.length, to));
  next.splice(to, 0, id);
  return next;
}

// ---- object lists ----

const DATE_TITLE = /^\d{4}-\d{2}-\d{2}$/;

export function isJournalEntry(o: ObjectView): boolean {
  return !o.is_deleted && !o.is_template && (o.type === "daily" || (o.type === "note" && DATE_TITLE.test(o.title ?? "")));
}

export interface PinnedEntry {
  id: string;
  showNested: boolean;
}

export type Row =
  | { kind: "nav-item"; key: string; navId: string; count?: number }
  | { kind: "task-lists"; key: string }
  | { kind: "divider"; key: string }
  | { kind: "widget-header"; key: string; sectionId: string; expanded: boolean; empty: boolean }
  | {
      kind: "tree-node";
      key: string;
      sectionId: string;
      objectId: string;
      depth: number;
      hasChildren: boolean;
      expanded: boolean;
      object: ObjectView;
    };

export interface FlattenInput {
  order: readonly string[];
  visibleNav: ReadonlySet<string>;
  hiddenSections: ReadonlySet<string>;
  isOpen: (sectionId: string) => boolean;
  /** Tree nodes collapsed by the user, as "<section>/<object id>". */
  collapsedNodes: ReadonlySet<string>;
  objects: ReadonlyMap<string, ObjectView>;
  /** Ids of each list section (favorites, flagged, pinned, recent, recentlyEdited, sharedWithMe). */
  lists: Readonly<Record<string, readonly string[]>>;
  /** Object id to the space it is assigned to by property. */
  spaceAssignments: ReadonlyMap<string, string>;
  counts?: Readonly<Record<string, number>>;
  showTaskLists: boolean;
}

interface Scan {
  /** Children of every object, in the order the objects come. */
  children: Map<string, ObjectView[]>;
  daily: ObjectView[];
  templates: ObjectView[];
  spaces: ObjectView[];
  collections: ObjectView[];
}

// A workspace's objects are walked once per version of the map (the provider replaces
// it on every change), not once for each section and again for the trees: at 50,000
// objects each walk is a noticeable part of a frame.
const scans = new WeakMap<ReadonlyMap<string, ObjectView>, Scan>();

function scanOf(objects: ReadonlyMap<string, ObjectView>): Scan {
  const known = scans.get(objects);
  if (known) return known;
  const scan: Scan = { children: new Map(), daily: [], templates: [], spaces: [], collections: [] };
  for (const o of objects.values()) {
    if (o.is_deleted) continue;
    if (o.parent_id) {
      const list = scan.children.get(o.parent_id);
      if (list) list.push(o);
      else scan.children.set(o.parent_id, [o]);
    }
    if (isJournalEntry(o)) scan.daily.push(o);
    if (o.is_template) scan.templates.push(o);
    else if (o.type === "space") scan.spaces.push(o);
    else if (o.type === "collection") scan.collections.push(o);
  }
  scan.daily.sort((a, b) => (b.title ?? "").localeCompare(a.title ?? ""));
  scans.set(objects, scan);
  return scan;
}

/** The live spaces and collections (templates left out), from the same walk. */
export function spacesAndCollections(objects: ReadonlyMap<string, ObjectView>): { spaces: readonly ObjectView[]; collections: readonly ObjectView[] } {
  const scan = scanOf(objects);
  return { spaces: scan.spaces, collections: scan.collections };
}

/** Children of every object, in the order the objects come. */
export function childIndex(objects: ReadonlyMap<string, ObjectView>): ReadonlyMap<string, readonly ObjectView[]> {
  return scanOf(objects).children;
}

export function sectionObjects(sectionId: string, input: FlattenInput): ObjectView[] {
  if (sectionId === "daily") return [...scanOf(input.objects).daily];
  if (sectionId === "templates") return [...scanOf(input.objects).templates];
  if (sectionId === "spaces") return [...scanOf(input.objects).spaces];
  const ids = input.lists[sectionId] ?? [];
  const out: ObjectView[] = [];
  for (const id of ids) {
    const o = input.objects.get(id);
    if (o && !o.is_deleted) out.push(o);
  }
  return out;
}

export function flattenRows(input: FlattenInput): Row[] {
  const rows: Row[] = [];
  const children = childIndex(input.objects);
  for (const entry of input.order) {
    if (entry === CHAT_ENTRY) {
      if (input.visibleNav.has(CHAT_ENTRY)) rows.push({ kind: "nav-item", key: entry, navId: CHAT_ENTRY });
      continue;
    }
    if (entry.startsWith(DIVIDER_PREFIX)) {
      rows.push({ kind: "divider", key: entry });
      continue;
    }
    if (entry.startsWith("nav:")) {
      const navId = entry.slice(4);
      if (!input.visibleNav.has(navId)) continue;
      rows.push({ kind: "nav-item", key: entry, navId, count: input.counts?.[navId] });
      if (navId === "oppgaver" && input.showTaskLists) rows.push({ kind: "task-lists", key: "task-lists" });
      continue;
    }
    if (input.hiddenSections.has(entry)) continue;
    const expanded = input.isOpen(entry);
    const listed = sectionObjects(entry, input);
    rows.push({ kind: "widget-header", key: `section:${entry}`, sectionId: entry, expanded, empty: listed.length === 0 });
    if (!expanded) continue;
    const seen = new Set<string>();
    const push = (o: ObjectView, depth: number, extra: ObjectView[] = []) => {
      if (seen.has(o.id)) return;
      seen.add(o.id);
      const kids = [...(children.get(o.id) ?? [])];
      for (const e of extra) if (!kids.some((k) => k.id === e.id)) kids.push(e);
      const nodeKey = `${entry}/${o.id}`;
      const open = !input.collapsedNodes.has(nodeKey);
      rows.push({
        kind: "tree-node",
        key: `${nodeKey}@${rows.length}`,
        sectionId: entry,
        objectId: o.id,
        depth,
        hasChildren: kids.length > 0,
        expanded: open,
        object: o,
      });
      if (open) for (const k of kids) push(k, depth + 1);
    };
    if (entry === "spaces") {
      for (const space of listed) {
        // Each space is its own tree: an object met again inside it is skipped.
        seen.clear();
        const assigned: ObjectView[] = [];
        for (const [objectId, spaceId] of input.spaceAssignments) {
          const o = input.objects.get(objectId);
          if (spaceId === space.id && o && !o.is_deleted && o.parent_id !== space.id) assigned.push(o);
        }
        push(space, 0, assigned);
      }
    } else {
      const inList = new Set(listed.map((o) => o.id));
      // An object under another listed object shows there, once.
      for (const o of listed) if (!o.parent_id || !inList.has(o.parent_id)) push(o, 0);
    }
  }
  return rows;
}

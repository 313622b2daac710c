// Live queries over a workspace's objects: the stored attributes as they are read (limits
// clamped, unknown view modes as lists), and the query run over objects and property rows.
import type { ObjectView, PropertyView } from "../../bridge";

export type ViewMode = "list" | "table" | "gallery" | "map";
export const VIEW_MODES: readonly ViewMode[] = ["list", "table", "gallery", "map"];
export const QUERY_TYPES = ["page", "note", "task", "database", "canvas", "bookmark", "collection", "site"] as const;

export interface QueryFilter {
  key: string;
  condition: "contains" | "equals" | "isEmpty" | "isNotEmpty";
  value: string;
}

export interface LiveQuery {
  typeFilters: string[];
  filters: QueryFilter[];
  titleSearch: string;
  tagFilters: string[];
  onlyWithLocation: boolean;
}

export interface QuerySettings {
  query: LiveQuery;
  displayProps: string[];
  viewMode: ViewMode;
  limit: number;
  sort: { key: string; dir: "asc" | "desc" } | null;
}

const CONDITIONS = new Set(["contains", "equals", "isEmpty", "isNotEmpty"]);

function distinctTexts(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return [...new Set(value.filter((v): v is string => typeof v === "string" && v.trim() !== ""))];
}

/** The limit as it is used: whole, at least 1 and at most 200; missing or unreadable is 25. */
export function clampLimit(value: unknown): number {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  if (!Number.isFinite(n)) return 25;
  return Math.min(200, Math.max(1, Math.trunc(n)));
}

export function readViewMode(value: unknown): ViewMode {
  return VIEW_MODES.includes(value as ViewMode) ? (value as ViewMode) : "list";
}

/** The block's attributes as the query reads them; nothing here is written back. */
export function readQuerySettings(attrs: Record<string, unknown>): QuerySettings {
  const q = (attrs.query && typeof attrs.query === "object" ? attrs.query : {}) as Record<string, unknown>;
  const filters = (Array.isArray(q.filters) ? q.filters : [])
    .filter((f): f is Record<string, unknown> => !!f && typeof f === "object")
    .filter((f) => typeof f.key === "string" && CONDITIONS.has(String(f.condition)))
    .map((f) => ({ key: String(f.key), condition: f.condition as QueryFilter["condition"], value: typeof f.value === "string" ? f.value : f.value == null ? "" : String(f.value) }));
  const sort = attrs.sort && typeof attrs.sort === "object" ? (attrs.sort as Record<string, unknown>) : null;
  const displayProps = distinctTexts(attrs.displayProps);
  return {
    query: {
      typeFilters: distinctTexts(q.typeFilters),
      filters,
      titleSearch: typeof q.titleSearch === "string" ? q.titleSearch : "",
      tagFilters: distinctTexts(q.tagFilters),
      onlyWithLocation: q.onlyWithLocation === true,
    },
    displayProps: displayProps.length > 0 || Array.isArray(attrs.displayProps) ? displayProps : ["__type", "__updated"],
    viewMode: readViewMode(attrs.viewMode),
    limit: clampLimit(attrs.limit),
    sort: sort && typeof sort.key === "string" && sort.key ? { key: sort.key, dir: sort.dir === "asc" ? "asc" : "desc" } : null,
  };
}

/** A property's value for filtering: text, else number, else date, else boolean, else reference, else empty. */
export function propertyText(row: PropertyView | undefined): string {
  if (!row) return "";
  if (row.value_text !== null && row.value_text !== "") return row.value_text;
  if (row.value_num !== null) return String(row.value_num);
  if (row.value_date !== null && row.value_date !== "") return row.value_date;
  if (row.value_bool !== null) return row.value_bool ? "true" : "false";
  return row.value_ref ?? "";
}

export interface QueryRow {
  object: ObjectView;
  props: Map<string, PropertyView>;
}

export function columnValue(row: QueryRow, key: string): string {
  if (key === "__type") return row.object.type;
  if (key === "__created") return row.object.created_at;
  if (key === "__updated") return row.object.updated_at;
  if (key === "title") return row.object.title ?? "";
  return propertyText(row.props.get(key));
}

function tagsOf(row: QueryRow): string[] {
  const raw = [propertyText(row.props.get("tags")), propertyText(row.props.get("labels"))].join(",");
  return raw
    .split(",")
    .map((s) => s.trim().replace(/^#/, "").toLowerCase())
    .filter(Boolean);
}

/** Whether the object has a place: a location property, or latitude and longitude. */
export function hasLocation(row: QueryRow): boolean {
  if (propertyText(row.props.get("location")).trim() !== "") return true;
  const lat = row.props.get("latitude")?.value_num ?? row.props.get("lat")?.value_num;
  const lng = row.props.get("longitude")?.value_num ?? row.props.get("lng")?.value_num;
  return typeof lat === "number" && typeof lng === "number";
}

/** The objects the query selects, sorted and cut at the limit; `hostId` (the page itself) is never a result. */
export function runQuery(objects: readonly ObjectView[], properties: readonly PropertyView[], settings: QuerySettings, hostId: string | null): QueryRow[] {
  const byObject = new Map<string, Map<string, PropertyView>>();
  for (const p of properties) {
    let m = byObject.get(p.object_id);
    if (!m) byObject.set(p.object_id, (m = new Map()));
    m.set(p.key, p);
  }
  const { query } = settings;
  const title = query.titleSearch.trim().toLowerCase();
  const types = new Set(query.typeFilters);
  const wantedTags = query.tagFilters.map((t) => t.replace(/^#/, "").toLowerCase());
  const rows: QueryRow[] = [];
  for (const object of objects) {
    if (object.is_deleted || object.id === hostId) continue;
    if (types.size > 0 && !types.has(object.type)) continue;
    if (title && !(object.title ?? "").toLowerCase().includes(title)) continue;
    const row: QueryRow = { object, props: byObject.get(object.id) ?? new Map() };
    if (wantedTags.length > 0) {
      const tags = tagsOf(row);
      if (!wantedTags.every((t) => tags.includes(t))) continue;
    }
    if (query.onlyWithLocation && !hasLocation(row)) continue;
    const ok = query.filters.every((f) => {
      const value = columnValue(row, f.key).toLowerCase();
      const wanted = f.value.toLowerCase();
      switch (f.condition) {
        case "contains":
          return value.includes(wanted);
        case "equals":
          return value === wanted;
        case "isEmpty":
          return value.trim() === "";
        case "isNotEmpty":
          return value.trim() !== "";
      }
      return true;
    });
    if (ok) rows.push(row);
  }
  const sort = settings.sort ?? { key: "__updated", dir: "desc" as const };
  const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
  rows.sort((a, b) => {
    const c = collator.compare(columnValue(a, sort.key), columnValue(b, sort.key)) || a.object.id.localeCompare(b.object.id);
    return sort.dir === "asc" ? c : -c;
  });
  return rows.slice(0, settings.limit);
}

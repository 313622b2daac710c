// The explorer's rules: views per type, the remembered settings (every value read back
// defensively: a value that does not parse or has the wrong shape counts as absent),
// full or windowed loading, columns, cell values, filters, sort, summaries, folders,
// the hierarchy and the board's creation status. Free of React so each is tested directly.
import type { ObjectView, PropertyView, Task } from "../../bridge";
import { newId } from "../../model/ids";

export type ViewId = "table" | "gallery" | "list" | "hierarchy" | "kanban" | "map";
export type SortDir = "asc" | "desc";
export interface Sort {
  key: string;
  dir: SortDir;
}
export type FilterOp = "contains" | "eq" | "before" | "after";
export interface Filter {
  id: string;
  key: string;
  label: string;
  op: FilterOp;
  value: string;
  valueType: string;
  options?: string[];
}
export interface ExplorerFolder {
  id: string;
  name: string;
  section: string;
  parentId: string | null;
  objectIds: string[];
}
export interface Column {
  key: string;
  label: string;
  isProp?: boolean;
}
export interface ListPreview {
  lines: number;
  showImage: boolean;
}
export type SummaryId = "none" | "count" | "unique" | "sum" | "avg" | "min" | "max";
export type NewItemMode = "full" | "popup";
export type LoadingMode = "full" | "windowed";

type Reader = Pick<Storage, "getItem">;
type Store = Pick<Storage, "getItem" | "setItem" | "removeItem">;

export const WINDOW_SIZE = 160;
export const NEXT_WINDOW_DISTANCE = 1600;
export const DEFAULT_GLOBAL_SORT: Sort = { key: "updated_at", dir: "desc" };
export const SUMMARY_IDS: readonly SummaryId[] = ["none", "count", "unique", "sum", "avg", "min", "max"];
export const FOLDER_DRAG_TYPE = "quorel/object-ids";
export const DEFAULT_SORT_EVENT = "quorel:objectListDefaultSortChanged";
export const SORT_MIGRATED_KEY = "quorel:objectList:sortMigrated:v1";
export const GLOBAL_SORT_KEY = "quorel:objectList:defaultSort";
export const DEFAULT_FOLDER_NAME = "Folder";

export const keys = {
  view: (t: string) => `quorel:viewMode:${t}`,
  sort: (t: string) => `quorel:sort:${t}`,
  filters: (t: string) => `quorel:filters:${t}`,
  hiddenCols: (t: string) => `quorel:hiddenCols:${t}`,
  colOrder: (t: string) => `quorel:colOrder:${t}`,
  summaryVisible: (t: string) => `quorel:summaryVisible:${t}`,
  summaries: (t: string) => `quorel:summaries:${t}`,
  listPreview: (t: string) => `quorel:listPreview:${t}`,
  fullWidth: (t: string) => `quorel:fullWidth:${t}`,
  newItemMode: (t: string) => `quorel:newItemMode:${t}`,
  folders: (w: string) => `quorel:virtualFolders:${w}`,
};

function parse(raw: string | null): unknown {
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const isStringList = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === "string");

// ---- views ----

const VIEW_IDS: readonly ViewId[] = ["table", "gallery", "list", "hierarchy", "kanban", "map"];

export function allowedViews(type: string): ViewId[] {
  if (type === "task" || type === "backlog") return ["table", "kanban", "list"];
  if (type === "site") return ["map", "table", "gallery", "list", "hierarchy"];
  return ["table", "gallery", "list", "hierarchy"];
}

export function defaultView(type: string): ViewId {
  if (type === "task" || type === "backlog") return "kanban";
  if (type === "site") return "map";
  if (type === "images") return "gallery";
  if (type === "links" || type === "quotes") return "list";
  return "table";
}

/** The stored view when it is a known view allowed for the type, else the type's default. */
export function readView(storage: Reader, type: string): ViewId {
  const stored = storage.getItem(keys.view(type));
  return stored && (VIEW_IDS as readonly string[]).includes(stored) && allowedViews(type).includes(stored as ViewId)
    ? (stored as ViewId)
    : defaultView(type);
}

// ---- sort ----

function asSort(value: unknown): Sort | null {
  if (!isRecord(value)) return null;
  const { key, dir } = value;
  if (typeof key !== "string" || key === "" || (dir !== "asc" && dir !== "desc")) return null;
  return { key, dir };
}

export function readTypeSort(storage: Reader, type: string): Sort | null {
  return asSort(parse(storage.getItem(keys.sort(type))));
}

export function readGlobalSort(storage: Reader): Sort {
  return asSort(parse(storage.getItem(GLOBAL_SORT_KEY))) ?? DEFAULT_GLOBAL_SORT;
}

/** The type's own sort when it has one, else the global default. */
export function effectiveSort(storage: Reader, type: string): Sort {
  return readTypeSort(storage, type) ?? readGlobalSort(storage);
}

/**
 * Once per installation: per-type sorts equal to created_at ascending (the old default, stored
 * without the user choosing it) are removed, so the global default reaches those types.
 */
export function migrateSortsOnce(storage: Store & Pick<Storage, "length" | "key">): string[] {
  if (storage.getItem(SORT_MIGRATED_KEY) === "done") return [];
  const removed: string[] = [];
  const all: string[] = [];
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key !== null) all.push(key);
  }
  for (const key of all) {
    if (!key.startsWith("quorel:sort:")) continue;
    const sort = asSort(parse(storage.getItem(key)));
    if (sort && sort.key === "created_at" && sort.dir === "asc") {
      storage.removeItem(key);
      removed.push(key);
    }
  }
  storage.setItem(SORT_MIGRATED_KEY, "done");
  return removed;
}

// ---- other remembered settings ----

const FILTER_OPS: readonly FilterOp[] = ["contains", "eq", "before", "after"];

function asFilter(value: unknown): Filter | null {
  if (!isRecord(value)) return null;
  const { id, key, label, op, value: v, valueType, options } = value;
  if (typeof key !== "string" || key === "" || typeof v !== "string" || !FILTER_OPS.includes(op as FilterOp)) return null;
  if (options !== undefined && !isStringList(options)) return null;
  return {
    id: typeof id === "string" && id ? id : newId(),
    key,
    label: typeof label === "string" ? label : key,
    op: op as FilterOp,
    value: v,
    valueType: typeof valueType === "string" ? valueType : "text",
    ...(options ? { options } : {}),
  };
}

/** The stored filters; a value that is not a list gives none, entries of the wrong shape are skipped. */
export function readFilters(storage: Reader, type: string): Filter[] {
  const value = parse(storage.getItem(keys.filters(type)));
  if (!Array.isArray(value)) return [];
  return value.map(asFilter).filter((f): f is Filter => f !== null);
}

export function readHiddenCols(storage: Reader, type: string): string[] {
  const value = parse(storage.getItem(keys.hiddenCols(type)));
  // The title column cannot be hidden, whatever is stored.
  return isStringList(value) ? value.filter((k) => k !== "title") : ["created_at"];
}

export function readColOrder(storage: Reader, type: string): string[] {
  const value = parse(storage.getItem(keys.colOrder(type)));
  return isStringList(value) ? value : [];
}

export function readSummaryVisible(storage: Reader, type: string): boolean {
  return storage.getItem(keys.summaryVisible(type)) === "true";
}

export function readSummaries(storage: Reader, type: string): Record<string, SummaryId> {
  const value = parse(storage.getItem(keys.summaries(type)));
  if (!isRecord(value)) return {};
  const out: Record<string, SummaryId> = {};
  for (const [k, v] of Object.entries(value)) if (SUMMARY_IDS.includes(v as SummaryId)) out[k] = v as SummaryId;
  return out;
}

export const DEFAULT_LIST_PREVIEW: ListPreview = { lines: 1, showImage: false };

export function readListPreview(storage: Reader, type: string): ListPreview {
  const value = parse(storage.getItem(keys.listPreview(type)));
  if (!isRecord(value)) return DEFAULT_LIST_PREVIEW;
  const { lines, showImage } = value;
  if (typeof lines !== "number" || !Number.isInteger(lines) || lines < 0 || lines > 3 || typeof showImage !== "boolean") return DEFAULT_LIST_PREVIEW;
  return { lines, showImage };
}

export function readFullWidth(storage: Reader, type: string): boolean {
  return storage.getItem(keys.fullWidth(type)) === "true";
}

export function readNewItemMode(storage: Reader, type: string): NewItemMode {
  return storage.getItem(keys.newItemMode(type)) === "popup" ? "popup" : "full";
}

/** The keys "Reset" removes: every view setting of the type, so all return to their defaults. */
export function resetKeys(type: string): string[] {
  return [
    keys.view(type),
    keys.sort(type),
    keys.filters(type),
    keys.hiddenCols(type),
    keys.summaryVisible(type),
    keys.summaries(type),
    keys.colOrder(type),
    keys.listPreview(type),
    keys.fullWidth(type),
    keys.newItemMode(type),
  ];
}

// ---- the map's settings (here, so that the screen loads the map's code only with the map) ----

export const TILE_URL_KEY = "quorel:mapTileUrl";
export const DEFAULT_TILE_URL = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";

export interface Place {
  object: ObjectView;
  at: LatLng;
}

// ---- full or windowed loading ----

export interface LoadingInput {
  type: string;
  view: ViewId;
  hasFolders: boolean;
}

/** Full when the view needs the whole list in the page (the board, the hierarchy, the screen's
 * folders, tasks with their task data); else windows of 160 that the engine filters, searches
 * and sorts, whatever the sort, filters and space scope. */
export function loadingMode(input: LoadingInput): LoadingMode {
  if (input.type === "task") return "full";
  if (input.view === "kanban" || input.view === "hierarchy") return "full";
  if (input.hasFolders) return "full";
  return "windowed";
}

/** Windowed: the engine's count of the listed set, unless more were loaded than it says. */
export function shownCount(mode: LoadingMode, listedCount: number | null, loaded: number): number {
  if (mode === "windowed" && listedCount !== null) return Math.max(listedCount, loaded);
  return loaded;
}

export function wantsNextWindow(scrollTop: number, clientHeight: number, scrollHeight: number): boolean {
  return scrollHeight - (scrollTop + clientHeight) <= NEXT_WINDOW_DISTANCE;
}

// ---- columns ----

export const TASK_COLUMNS = ["status", "priority", "due_date", "task_list_id", "labels"] as const;

const NOT_FOUND_COLUMNS = new Set([
  "status",
  "priority",
  "due_date",
  "assignee",
  "assignees",
  "labels",
  "description",
  "space_id",
  "inbox",
  "collection_ids",
  "reading_time",
  "task_list_id",
]);

export interface SchemaColumn {
  key: string;
  label: string;
  value_type?: string;
  options?: string[];
}

/**
 * Property columns found on the listed objects: every row's key and the keys named by each
 * object's "__schema" row (whose labels win), less task fields, the type's own schema,
 * internal keys and a few keys of other features.
 */
export function foundColumns(properties: readonly PropertyView[], typeSchemaKeys: ReadonlySet<string>): Column[] {
  const out = new Map<string, Column>();
  const keep = (key: string) => key !== "" && !key.startsWith("__") && !NOT_FOUND_COLUMNS.has(key) && !typeSchemaKeys.has(key);
  for (const row of properties) {
    if (row.key === "__schema") {
      const list = parse(row.value_text);
      if (!Array.isArray(list)) continue;
      for (const entry of list) {
        if (!isRecord(entry) || typeof entry.key !== "string" || !keep(entry.key)) continue;
        const label = typeof entry.label === "string" && entry.label ? entry.label : entry.key;
        out.set(entry.key, { key: entry.key, label, isProp: true });
      }
      continue;
    }
    if (keep(row.key) && !out.has(row.key)) out.set(row.key, { key: row.key, label: row.key, isProp: true });
  }
  return [...out.values()];
}

/**
 * The natural order: title, space, collections; the task fields for tasks; the type's schema;
 * the found property columns not yet present; the two timestamps last. Labels of built-in
 * columns are left to the screen (they are translated there).
 */
export function naturalColumns(type: string, schema: readonly SchemaColumn[], found: readonly Column[]): Column[] {
  const out: Column[] = [
    { key: "title", label: "" },
    { key: "__space", label: "" },
    { key: "__collections", label: "" },
  ];
  if (type === "task") for (const key of TASK_COLUMNS) out.push({ key, label: "" });
  const present = new Set(out.map((c) => c.key));
  for (const entry of schema) {
    if (present.has(entry.key) || entry.key === "updated_at" || entry.key === "created_at") continue;
    present.add(entry.key);
    out.push({ key: entry.key, label: entry.label || entry.key, isProp: true });
  }
  for (const column of found) {
    if (present.has(column.key)) continue;
    present.add(column.key);
    out.push(column);
  }
  out.push({ key: "updated_at", label: "" }, { key: "created_at", label: "" });
  return out;
}

/** Stored order first (keys that no longer exist skipped), the rest in natural order. */
export function orderColumns<C extends { key: string }>(natural: readonly C[], stored: readonly string[]): C[] {
  const byKey = new Map(natural.map((c) => [c.key, c]));
  const out: C[] = [];
  const seen = new Set<string>();
  for (const key of stored) {
    const column = byKey.get(key);
    if (column && !seen.has(key)) {
      out.push(column);
      seen.add(key);
    }
  }
  for (const column of natural) if (!seen.has(column.key)) out.push(column);
  return out;
}

/** The order to store after column `from` was dropped on column `to`. */
export function reorderColumns(stored: readonly string[], natural: readonly string[], from: string, to: string): string[] {
  const base = stored.length > 0 ? [...stored] : [...natural];
  for (const key of natural) if (!base.includes(key)) base.push(key);
  const at = base.indexOf(from);
  const target = base.indexOf(to);
  if (at === -1 || target === -1 || from === to) return base;
  base.splice(at, 1);
  base.splice(target, 0, from);
  return base;
}

// ---- cell values ----

export interface CellContext {
  props: ReadonlyMap<string, ReadonlyMap<string, PropertyView>>;
  /** Titles of the workspace's live spaces by id. */
  spaces: ReadonlyMap<string, string>;
  /** Titles of the workspace's live collections by id. */
  collections: ReadonlyMap<string, string>;
  tasks: ReadonlyMap<string, Task>;
  /** Task list names by id. */
  lists: ReadonlyMap<string, string>;
}

/** A property row's value as text: a boolean as "true"/"false", else the first value present. */
export function propertyText(row: PropertyView | undefined): string {
  if (!row) return "";
  if (row.value_type === "boolean" || row.value_type === "checkbox") return row.value_bool ? "true" : "false";
  if (row.value_text !== null && row.value_text !== undefined) return row.value_text;
  if (row.value_num !== null && row.value_num !== undefined) return String(row.value_num);
  if (row.value_bool !== null && row.value_bool !== undefined) return row.value_bool ? "true" : "false";
  return row.value_date ?? "";
}

const caseless = new Intl.Collator(undefined, { sensitivity: "base" });

export function cellValue(ctx: CellContext, object: ObjectView, key: string): string {
  return rowCellValue(ctx, ctx.props.get(object.id), object, key);
}

/** `cellValue` with the object's own property rows given: a drawn row depends on its rows
 * alone, not on every loaded object's. */
export function rowCellValue(ctx: Omit<CellContext, "props">, props: ReadonlyMap<string, PropertyView> | undefined, object: ObjectView, key: string): string {
  switch (key) {
    case "title":
      return object.title ?? "";
    case "created_at":
      return object.created_at ?? "";
    case "updated_at":
      return object.updated_at ?? "";
    case "__space": {
      const id = propertyText(props?.get("space_id"));
      return id ? (ctx.spaces.get(id) ?? "") : "";
    }
    case "__collections": {
      const ids = propertyText(props?.get("collection_ids"))
        .split(",")
        .map((s) => s.trim())
        .filter(Boolean);
      const titles = ids.map((id) => ctx.collections.get(id)).filter((t): t is string => t !== undefined);
      return titles.sort((a, b) => caseless.compare(a, b)).join(",");
    }
    case "status":
    case "priority":
    case "due_date": {
      const task = ctx.tasks.get(object.id);
      if (task) return task[key] ?? "";
      return propertyText(props?.get(key));
    }
    case "task_list_id": {
      const task = ctx.tasks.get(object.id);
      const id = task ? task.task_list_id : propertyText(props?.get(key)) || null;
      return id ? (ctx.lists.get(id) ?? id) : "";
    }
    case "labels": {
      const task = ctx.tasks.get(object.id);
      return task ? task.labels.join(",") : propertyText(props?.get(key));
    }
    default:
      return propertyText(props?.get(key));
  }
}

// ---- filters, search, sort ----

export function passesFilter(value: string, filter: Pick<Filter, "op" | "value">): boolean {
  switch (filter.op) {
    case "contains":
      return value.toLowerCase().includes(filter.value.toLowerCase());
    case "eq":
      return value.toLowerCase() === filter.value.toLowerCase();
    // Plain text order: ISO dates compare correctly; an empty value is never before or after.
    case "before":
      return value !== "" && value < filter.value;
    case "after":
      return value !== "" && value > filter.value;
  }
}

const PRIORITY_RANK: Record<string, number> = { Urgent: 4, High: 3, Medium: 2, Low: 1 };
const STATUS_RANK: Record<string, number> = { Done: 5, Blocked: 4, "In Progress": 3, Todo: 2, Backlog: 1 };

export function sortCollator(locale?: string): Intl.Collator {
  return new Intl.Collator(locale, { numeric: true, sensitivity: "base" });
}

export interface PipelineInput {
  type: string;
  scopeSpaceId: string | null;
  filters: readonly Filter[];
  search: string;
  sort: Sort;
  collator: Intl.Collator;
}

/** Space scope, then filters, then search, then sort, over the whole loaded list. */
export function applyPipeline(objects: readonly ObjectView[], ctx: CellContext, input: PipelineInput): ObjectView[] {
  let list = objects.filter((o) => !o.is_deleted && !o.is_template);
  if (input.scopeSpaceId && input.type !== "space") {
    const scope = input.scopeSpaceId;
    list = list.filter((o) => propertyText(ctx.props.get(o.id)?.get("space_id")) === scope);
  }
  for (const filter of input.filters) list = list.filter((o) => passesFilter(cellValue(ctx, o, filter.key), filter));
  const needle = input.search.trim().toLowerCase();
  if (needle) list = list.filter((o) => (o.title ?? "").toLowerCase().includes(needle));
  return sortObjects(list, ctx, input.sort, input.collator);
}

export function sortObjects(objects: readonly ObjectView[], ctx: CellContext, sort: Sort, collator: Intl.Collator): ObjectView[] {
  const sign = sort.dir === "desc" ? -1 : 1;
  const decorated = objects.map((o) => ({ o, v: cellValue(ctx, o, sort.key) }));
  const rank = sort.key === "priority" ? PRIORITY_RANK : sort.key === "status" ? STATUS_RANK : null;
  decorated.sort((a, b) => {
    const c = rank ? (rank[a.v] ?? 0) - (rank[b.v] ?? 0) : collator.compare(a.v, b.v);
    return sign * c || (a.o.id < b.o.id ? -sign : a.o.id > b.o.id ? sign : 0);
  });
  return decorated.map((d) => d.o);
}

// ---- filter editing ----

export interface FilterField {
  key: string;
  label: string;
  valueType: string;
  options?: string[];
  defaultOp?: FilterOp;
}

export const OPERATOR_LABELS: Record<FilterOp, string> = { contains: "Contains", eq: "=", before: "<", after: ">" };

const DATE_KINDS = new Set(["date", "datetime"]);
const BOOLEAN_KINDS = new Set(["boolean", "checkbox"]);

export function defaultOperator(field: FilterField): FilterOp {
  if (field.defaultOp) return field.defaultOp;
  if ((field.options && field.options.length > 0) || field.valueType === "select" || BOOLEAN_KINDS.has(field.valueType)) return "eq";
  if (DATE_KINDS.has(field.valueType)) return "after";
  return "contains";
}

export interface FieldSources {
  type: string;
  /** The type's schema for user-defined types. */
  schema: readonly SchemaColumn[];
  found: readonly Column[];
  spaceTitles: readonly string[];
  collectionTitles: readonly string[];
  listNames: readonly string[];
  /** Labels of the built-in columns, already translated. */
  label(key: string): string;
}

export function filterFields(src: FieldSources): FilterField[] {
  const sorted = (list: readonly string[]) => [...new Set(list)].sort((a, b) => caseless.compare(a, b));
  const out: FilterField[] = [
    { key: "title", label: src.label("title"), valueType: "text" },
    { key: "updated_at", label: src.label("updated_at"), valueType: "date" },
    { key: "created_at", label: src.label("created_at"), valueType: "date" },
    { key: "__space", label: src.label("__space"), valueType: "select", options: sorted(src.spaceTitles) },
    { key: "__collections", label: src.label("__collections"), valueType: "select", options: sorted(src.collectionTitles), defaultOp: "contains" },
  ];
  if (src.type === "task") {
    out.push(
      { key: "status", label: src.label("status"), valueType: "select", options: ["Backlog", "Todo", "In Progress", "Done"] },
      { key: "priority", label: src.label("priority"), valueType: "select", options: ["Low", "Medium", "High", "Urgent"] },
      { key: "due_date", label: src.label("due_date"), valueType: "date" },
      { key: "task_list_id", label: src.label("task_list_id"), valueType: "select", options: sorted(src.listNames) },
      { key: "labels", label: src.label("labels"), valueType: "text" },
    );
  }
  const present = new Set(out.map((f) => f.key));
  for (const entry of src.schema) {
    if (present.has(entry.key)) continue;
    present.add(entry.key);
    out.push({ key: entry.key, label: entry.label || entry.key, valueType: entry.value_type ?? "text", ...(entry.options ? { options: entry.options } : {}) });
  }
  for (const column of src.found) {
    if (present.has(column.key)) continue;
    present.add(column.key);
    out.push({ key: column.key, label: column.label, valueType: "text" });
  }
  return out;
}

/** The filters after adding one; nothing is added without a value unless the field is boolean. */
export function addFilter(filters: readonly Filter[], field: FilterField, op: FilterOp, value: string, id: string = newId()): Filter[] {
  if (value.trim() === "" && !BOOLEAN_KINDS.has(field.valueType)) return [...filters];
  const filter: Filter = { id, key: field.key, label: field.label, op, value: BOOLEAN_KINDS.has(field.valueType) ? value || "false" : value, valueType: field.valueType };
  if (field.options) filter.options = [...field.options];
  return [...filters, filter];
}

// ---- summary row ----

function formatNumber(n: number): string {
  // Twelve significant digits keep sums of decimals free of binary noise (0.1 + 0.2).
  return String(Number(n.toPrecision(12)));
}

/** A column's summary over the shown objects' values ("—" where numbers are asked for and none parse). */
export function summarize(id: SummaryId, values: readonly (string | null | undefined)[]): string {
  if (id === "none") return "";
  if (id === "count") return String(values.length);
  const present = values.filter((v): v is string => v !== null && v !== undefined && v !== "");
  if (id === "unique") return String(new Set(present).size);
  const numbers = present.filter((v) => v.trim() !== "" && Number.isFinite(Number(v))).map(Number);
  if (numbers.length === 0) return "—";
  switch (id) {
    case "sum":
      return formatNumber(numbers.reduce((a, b) => a + b, 0));
    case "avg":
      return (numbers.reduce((a, b) => a + b, 0) / numbers.length).toFixed(2);
    case "min":
      return formatNumber(Math.min(...numbers));
    case "max":
      return formatNumber(Math.max(...numbers));
  }
}

// ---- explorer folders ----

function asFolder(value: unknown): ExplorerFolder | null {
  if (!isRecord(value) || typeof value.section !== "string") return null;
  return {
    id: typeof value.id === "string" && value.id ? value.id : newId(),
    name: typeof value.name === "string" && value.name ? value.name : DEFAULT_FOLDER_NAME,
    section: value.section,
    parentId: typeof value.parentId === "string" && value.parentId ? value.parentId : null,
    objectIds: isStringList(value.objectIds) ? [...new Set(value.objectIds)] : [],
  };
}

/** Every stored folder of the workspace (all sections); an entry without an id gets a fresh one. */
export function readFolders(storage: Reader, workspaceId: string): ExplorerFolder[] {
  const value = parse(storage.getItem(keys.folders(workspaceId)));
  if (!Array.isArray(value)) return [];
  return value.map(asFolder).filter((f): f is ExplorerFolder => f !== null);
}

export function writeFolders(storage: Pick<Storage, "setItem">, workspaceId: string, folders: readonly ExplorerFolder[]): void {
  storage.setItem(keys.folders(workspaceId), JSON.stringify(folders));
}

export function createFolder(folders: readonly ExplorerFolder[], section: string, name: string, parentId: string | null = null, id: string = newId()): ExplorerFolder[] {
  const trimmed = name.trim();
  if (!trimmed) return [...folders];
  return [...folders, { id, name: trimmed, section, parentId, objectIds: [] }];
}

export function renameFolder(folders: readonly ExplorerFolder[], id: string, name: string): ExplorerFolder[] {
  const trimmed = name.trim();
  if (!trimmed) return [...folders];
  return folders.map((f) => (f.id === id ? { ...f, name: trimmed } : f));
}

/** Removes the folder; its sub-folders move up to its parent and its objects become unfoldered. */
export function deleteFolder(folders: readonly ExplorerFolder[], id: string): ExplorerFolder[] {
  const gone = folders.find((f) => f.id === id);
  if (!gone) return [...folders];
  return folders.filter((f) => f.id !== id).map((f) => (f.parentId === id ? { ...f, parentId: gone.parentId } : f));
}

/** Puts the objects into one folder, taking them out of every other folder of the same section. */
export function addToFolder(folders: readonly ExplorerFolder[], folderId: string, ids: readonly string[]): ExplorerFolder[] {
  const target = folders.find((f) => f.id === folderId);
  if (!target) return [...folders];
  const moving = new Set(ids);
  return folders.map((f) => {
    if (f.id === folderId) return { ...f, objectIds: [...f.objectIds.filter((x) => !moving.has(x)), ...moving] };
    if (f.section !== target.section) return f;
    return f.objectIds.some((x) => moving.has(x)) ? { ...f, objectIds: f.objectIds.filter((x) => !moving.has(x)) } : f;
  });
}

export function removeFromFolders(folders: readonly ExplorerFolder[], section: string, ids: readonly string[]): ExplorerFolder[] {
  const moving = new Set(ids);
  return folders.map((f) => (f.section === section && f.objectIds.some((x) => moving.has(x)) ? { ...f, objectIds: f.objectIds.filter((x) => !moving.has(x)) } : f));
}

/** What a drag carries: the whole selection when the dragged object is in it, else that object. */
export function dragIds(selection: ReadonlySet<string>, id: string): string[] {
  return selection.has(id) ? [...selection] : [id];
}

export function readDragIds(data: Pick<DataTransfer, "getData">): string[] {
  const value = parse(data.getData(FOLDER_DRAG_TYPE) || null);
  return isStringList(value) ? value : [];
}

// ---- hierarchy ----

export interface TreeNode {
  object: ObjectView;
  children: TreeNode[];
  /** Shown only as an ancestor of a listed object. */
  ancestor: boolean;
}

/**
 * The listed objects with every ancestor (up `parent_id`, stopping at a deleted or template
 * ancestor, a missing one or a cycle) as a forest; roots are those whose parent is not in the set.
 */
export function buildHierarchy(listed: readonly ObjectView[], byId: ReadonlyMap<string, ObjectView>): TreeNode[] {
  const nodes = new Map<string, TreeNode>();
  // Where each node sorts among its siblings: its own place in the listing, or its first listed descendant's.
  const rank = new Map<string, number>();
  const parentOf = new Map<string, string>();
  listed.forEach((o, i) => {
    nodes.set(o.id, { object: o, children: [], ancestor: false });
    rank.set(o.id, i);
  });
  listed.forEach((o, i) => {
    const seen = new Set([o.id]);
    let child = o.id;
    let parentId = o.parent_id;
    while (parentId && !seen.has(parentId)) {
      const parent = byId.get(parentId);
      if (!parent || parent.is_deleted || parent.is_template) break;
      seen.add(parentId);
      if (!parentOf.has(child)) parentOf.set(child, parentId);
      if (!nodes.has(parentId)) nodes.set(parentId, { object: parent, children: [], ancestor: true });
      if (!rank.has(parentId)) rank.set(parentId, i);
      child = parentId;
      parentId = parent.parent_id;
    }
  });
  const roots: TreeNode[] = [];
  const ordered = [...nodes.values()].sort((a, b) => rank.get(a.object.id)! - rank.get(b.object.id)!);
  for (const node of ordered) {
    const parentId = parentOf.get(node.object.id);
    const parent = parentId ? nodes.get(parentId) : undefined;
    if (parent) parent.children.push(node);
    else roots.push(node);
  }
  return roots;
}

/** Ids of every node with children: all start expanded, "Collapse all" collapses them. */
export function parentIds(roots: readonly TreeNode[]): string[] {
  const out: string[] = [];
  const walk = (n: TreeNode) => {
    if (n.children.length > 0) out.push(n.object.id);
    n.children.forEach(walk);
  };
  roots.forEach(walk);
  return out;
}

// ---- creation ----

/** The status a board's add writes for the column's status. */
export function normaliseStatus(status: string): string {
  const s = status.trim().toLowerCase();
  if (s === "" || s === "backlog" || s === "idea" || s === "ideas") return "Backlog";
  if (s === "todo" || s === "to do") return "Todo";
  if (s === "in progress" || s === "in_progress" || s === "inprogress") return "In Progress";
  if (s === "blocked") return "Blocked";
  if (s === "done" || s === "completed" || s === "complete") return "Done";
  return status;
}

export type CreationPlan = { kind: "details" } | { kind: "create"; spaceId: string | null; folderId: string | null };

export function creationPlan(type: string, folderId: string | null, scopeSpaceId: string | null): CreationPlan {
  if (type === "site" && !folderId && !scopeSpaceId) return { kind: "details" };
  return { kind: "create", spaceId: type !== "space" ? scopeSpaceId : null, folderId };
}

// ---- route and locations ----

/** The route's type segment decoded; user-defined types come as "custom:<id>" or by their name. */
export function resolveType(
  segment: string,
  builtIn: (type: string) => boolean,
  types: readonly { id: string; name: string }[],
): { type: string; customId: string | null } | null {
  if (builtIn(segment)) return { type: segment, customId: null };
  if (segment.startsWith("custom:")) {
    const id = segment.slice("custom:".length);
    return types.some((t) => t.id === id) ? { type: segment, customId: id } : null;
  }
  const byName = types.find((t) => t.name === segment) ?? types.find((t) => t.name.toLowerCase() === segment.toLowerCase());
  return byName ? { type: `custom:${byName.id}`, customId: byName.id } : null;
}

export function explorerPath(type: string): string {
  return `/objects/${encodeURIComponent(type)}`;
}

export interface LatLng {
  lat: number;
  lng: number;
  label?: string;
}

/** A location property's value: JSON {lat, lng, label?} or "lat, lng", within the globe's bounds. */
export function parseLocation(text: string): LatLng | null {
  const t = text.trim();
  if (!t) return null;
  let lat: unknown;
  let lng: unknown;
  let label: unknown;
  const pair = /^(-?\d+(?:\.\d+)?)\s*,\s*(-?\d+(?:\.\d+)?)$/.exec(t);
  if (pair) {
    lat = Number(pair[1]);
    lng = Number(pair[2]);
  } else {
    const value = parse(t);
    if (!isRecord(value)) return null;
    ({ lat, lng, label } = value);
  }
  if (typeof lat !== "number" || typeof lng !== "number" || !Number.isFinite(lat) || !Number.isFinite(lng)) return null;
  if (lat < -90 || lat > 90 || lng < -180 || lng > 180) return null;
  return typeof label === "string" && label ? { lat, lng, label } : { lat, lng };
}

export interface Cluster<T> {
  x: number;
  y: number;
  items: T[];
}

/** Groups points closer than `cell` pixels (a grid over the projected points), each cluster at its mean. */
export function clusterPoints<T>(points: readonly { x: number; y: number; item: T }[], cell: number): Cluster<T>[] {
  const cells = new Map<string, { sx: number; sy: number; items: T[] }>();
  for (const p of points) {
    const k = `${Math.floor(p.x / cell)}:${Math.floor(p.y / cell)}`;
    const c = cells.get(k) ?? { sx: 0, sy: 0, items: [] };
    c.sx += p.x;
    c.sy += p.y;
    c.items.push(p.item);
    cells.set(k, c);
  }
  return [...cells.values()].map((c) => ({ x: c.sx / c.items.length, y: c.sy / c.items.length, items: c.items }));
}

// ---- previews (while the engine's bulk previews are not in use) ----

const BREAK_NODES = new Set(["paragraph", "heading", "listItem", "blockquote", "callout", "toggleContent", "tableCell"]);

export function previewText(doc: unknown): string {
  let text = "";
  const walk = (node: unknown): boolean => {
    if (!isRecord(node)) return false;
    if (typeof node.text === "string") text += node.text;
    if (text.length > 280) return true;
    if (Array.isArray(node.content)) for (const kid of node.content) if (walk(kid)) return true;
    if (typeof node.type === "string" && BREAK_NODES.has(node.type)) text += " ";
    return text.length > 280;
  };
  walk(doc);
  return text.replace(/\s+/g, " ").trim().slice(0, 280);
}

export function previewImage(doc: unknown): string | null {
  const walk = (node: unknown): string | null => {
    if (!isRecord(node)) return null;
    if ((node.type === "image" || node.type === "imageUpload") && isRecord(node.attrs) && typeof node.attrs.src === "string" && node.attrs.src) return node.attrs.src;
    if (Array.isArray(node.content)) for (const kid of node.content) {
      const found = walk(kid);
      if (found) return found;
    }
    return null;
  };
  return walk(doc);
}

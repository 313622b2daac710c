// The explorer's reads. The engine's explorer commands answer windows, counts, summaries,
// previews and property rows in one call each; a host without them (an older engine) is
// served from the general object commands instead, with the same results for what they can do.
import { invoke, type ObjectView, type PropertyView } from "../../bridge";
import { WINDOW_SIZE, previewImage, previewText, type Filter, type Sort, type SummaryId } from "./model";

let explorerCommands: boolean | null = null;

function unknownCommand(err: unknown): boolean {
  const text = err instanceof Error ? err.message : String(err);
  return /command \S+ not (found|implemented)|unknown command/i.test(text);
}

/** Runs the engine's explorer command, or the fallback when this engine has no such command. */
async function withFallback<T>(primary: () => Promise<T>, fallback: () => Promise<T>): Promise<T> {
  if (explorerCommands === false) return fallback();
  try {
    const value = await primary();
    explorerCommands = true;
    return value;
  } catch (err) {
    if (!unknownCommand(err)) throw err;
    explorerCommands = false;
    return fallback();
  }
}

export interface Window {
  records: ObjectView[];
  nextCursor: string | null;
}

/** What a windowed list shows: the engine filters, searches (titles), scopes and sorts. */
export interface ListQuery {
  sort: Sort;
  search: string;
  filters: readonly Filter[];
  spaceId: string | null;
}

const engineFilters = (filters: readonly Filter[]) => filters.map((f) => ({ key: f.key, op: f.op, value: f.value, valueType: f.valueType }));
const TIMESTAMP_SORTS = new Set(["updated_at", "created_at"]);

/** One window of the listed set in the sort's order, templates left out. */
export function queryWindow(workspaceId: string, type: string, query: ListQuery, cursor: string | null, limit: number = WINDOW_SIZE): Promise<Window> {
  const needle = query.search.trim();
  const { sort } = query;
  return withFallback(
    async () => {
      const page = await invoke("queryExplorer", {
        workspaceId,
        type,
        sort: { ...sort },
        limit,
        cursor,
        search: needle || null,
        filters: engineFilters(query.filters),
        spaceId: query.spaceId,
        includeTemplates: false,
      });
      return { records: page.records, nextCursor: page.nextCursor };
    },
    async () => {
      // The general listing knows the timestamp orders only, and neither filters nor scopes.
      if (query.filters.length > 0 || query.spaceId || !TIMESTAMP_SORTS.has(sort.key)) throw new Error("This engine cannot list this view.");
      const page = await invoke("queryObjects", { workspaceId, type, sortKey: sort.key, sortDir: sort.dir, limit, after: cursor });
      const lower = needle.toLowerCase();
      const records = page.records.filter((o) => !o.is_template && (!lower || (o.title ?? "").toLowerCase().includes(lower)));
      return { records, nextCursor: page.nextCursor };
    },
  );
}

/** The number of live, non-template objects the list holds (the type's, or the filtered set's
 * when a filter, search or scope applies); null when it cannot be told cheaply. */
export function countListed(workspaceId: string, type: string, query: Omit<ListQuery, "sort">): Promise<number | null> {
  const search = query.search.trim();
  const narrowed = search !== "" || query.filters.length > 0 || !!query.spaceId;
  return withFallback(
    async () => {
      if (!narrowed) return (await invoke("countExplorer", { workspaceId, type })).count;
      const answer = await invoke("countExplorer", { workspaceId, type, search: search || null, filters: engineFilters(query.filters), spaceId: query.spaceId, filtered: true });
      return answer.filteredCount ?? null;
    },
    async () => null,
  );
}

export interface Listed {
  page: Window;
  /** The property rows of the window's first `firstRows` objects: what the first frame draws. */
  rows: PropertyView[];
  /** The number of objects `rows` are of. */
  split: number;
  /** The rest of the window's property rows, asked for once the first ones are in. */
  rest: Promise<PropertyView[]>;
  /** The listed set's count; it never holds up the rows. */
  count: Promise<number | null>;
}

/** A window, the property rows of its first rows, and (later) the rest of its rows and the
 * listed set's count. The first frame shows a screenful: its rows wait for that many objects'
 * rows only, a fifth of a window's, and not for the count (which can take far longer than the
 * window, the first time a process counts a type). */
export async function readListed(workspaceId: string, type: string, query: ListQuery, limit?: number, firstRows: number = WINDOW_SIZE): Promise<Listed> {
  // The window is asked for first: it is what the first frame waits for.
  const first = queryWindow(workspaceId, type, query, null, limit);
  const count = countListed(workspaceId, type, query);
  count.catch(() => undefined);
  const page = await first;
  const ids = page.records.map((o) => o.id);
  const split = Math.min(ids.length, firstRows);
  const rows = await readProperties(ids.slice(0, split));
  const rest = readProperties(ids.slice(split));
  rest.catch(() => undefined);
  return { page, rows, split, rest, count };
}

export async function listAll(workspaceId: string, type: string): Promise<ObjectView[]> {
  const list = await invoke("listObjects", { workspaceId, type });
  return list.filter((o) => !o.is_deleted && !o.is_template);
}

export function readProperties(objectIds: string[]): Promise<PropertyView[]> {
  if (objectIds.length === 0) return Promise.resolve([]);
  return withFallback(
    async () => (await invoke("getExplorerProperties", { objectIds })).flatMap((entry) => entry.properties),
    () => invoke("getProperties", { objectIds }),
  );
}

export interface Preview {
  text: string;
  image: string | null;
}

export function readPreviews(objectIds: string[]): Promise<Map<string, Preview>> {
  if (objectIds.length === 0) return Promise.resolve(new Map());
  return withFallback(
    async () => new Map((await invoke("getExplorerPreviews", { objectIds })).map((p) => [p.id, { text: p.text, image: p.image }])),
    async () => {
      const out = new Map<string, Preview>();
      for (const id of objectIds) {
        try {
          const body = await invoke("loadContent", { objectId: id });
          out.set(id, { text: previewText(body), image: previewImage(body) });
        } catch {
          out.set(id, { text: "", image: null });
        }
      }
      return out;
    },
  );
}

/** The summary row over the listed set as the engine filters it (windowed lists hold only part of it). */
export function summarizeType(workspaceId: string, type: string, query: Omit<ListQuery, "sort">, summaries: Record<string, SummaryId>): Promise<Map<string, string> | null> {
  const wanted = Object.fromEntries(Object.entries(summaries).filter(([, id]) => id !== "none"));
  if (Object.keys(wanted).length === 0) return Promise.resolve(new Map());
  return withFallback(
    async () => {
      const cells = await invoke("summarizeExplorer", {
        workspaceId,
        type,
        search: query.search.trim() || null,
        filters: engineFilters(query.filters),
        spaceId: query.spaceId,
        includeTemplates: false,
        summaries: wanted,
      });
      return new Map(cells.map((c) => [c.key, c.text]));
    },
    async () => null,
  );
}

// The object explorer ("/objects/<type>"): a type's objects as a table, gallery, list,
// hierarchy, board or map, with search, filters, sort, columns, a summary row, the
// screen's own folders, a space scope, creation and deletion. Every choice is kept per
// type in settings storage; the rules live in model.ts.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, type DragEvent } from "react";
import { useTranslation } from "react-i18next";
import { Link, useNavigate, useParams, useSearchParams } from "react-router";
import { invoke, type ObjectView, type PropertyView, type Task, type TaskList, type TaskStatus } from "../../bridge";
import { useToast } from "../../app/toast";
import { builtinType, defaultSchema, isBuiltinType } from "../../model/builtinTypes";
import { settingsStorage } from "../../platform/storage";
import { openObject } from "../palette/Overlays";
import { Board, type BoardActions } from "../tasks/Board";
import { boardColumns, dropSortOrder, planDrop, readColumns, readDisplay, todayIn, DONE_STATUS, undoneStatus } from "../tasks/model";
import { ConfirmDialog, Popover } from "../tasks/ui";
import "../tasks/tasks.css";
import { spacesAndCollections } from "../sidebar/model";
import { useWorkspaceMeta, useWorkspaceObjects } from "../workspace/WorkspaceProvider";
import { listAll, queryWindow, readListed, readPreviews, readProperties, summarizeType, type Listed, type ListQuery, type Preview } from "./data";
import {
  addFilter,
  addToFolder,
  allowedViews,
  applyPipeline,
  buildHierarchy,
  cellValue,
  createFolder,
  rowCellValue,
  DEFAULT_TILE_URL,
  creationPlan,
  defaultOperator,
  DEFAULT_SORT_EVENT,
  deleteFolder,
  dragIds,
  effectiveSort,
  filterFields,
  foundColumns,
  GLOBAL_SORT_KEY,
  keys,
  loadingMode,
  migrateSortsOnce,
  naturalColumns,
  normaliseStatus,
  orderColumns,
  parseLocation,
  propertyText,
  readColOrder,
  readDragIds,
  readFilters,
  readFolders,
  readFullWidth,
  readHiddenCols,
  readListPreview,
  readNewItemMode,
  readSummaries,
  readSummaryVisible,
  readTypeSort,
  readView,
  removeFromFolders,
  renameFolder,
  reorderColumns,
  resetKeys,
  shownCount,
  sortCollator,
  summarize,
  TILE_URL_KEY,
  writeFolders,
  type CellContext,
  type ExplorerFolder,
  type Filter,
  type FilterField,
  type FilterOp,
  type Place,
  type SchemaColumn,
  type Sort,
  type SummaryId,
  type ViewId,
} from "./model";
import { firstScreenRows, GalleryView, HierarchyView, ListView, TableView, writeObjectDrag, type RowActions, type ShownColumn } from "./Views";
import "./explorer.css";

const MapView = lazy(() => import("./MapView"));

const CHANGE_EVENTS = ["quorel:objectsChanged", "quorel:propertiesChanged", "quorel:tasksChanged"] as const;
const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

type Load = "loading" | "ready" | "failed";

/** The route: resolves the type segment, or says there is no such type. */
export function ExplorerScreen() {
  const segment = useParams().type ?? "";
  const { objectTypes, complete } = useWorkspaceObjects();
  const { loading } = useWorkspaceMeta();
  const resolved = useMemo(() => resolveSegment(segment, objectTypes), [segment, objectTypes]);
  if (!resolved) {
    if (loading || (!complete && !isBuiltinType(segment))) return <p className="hint ex-pad">{`…`}</p>;
    return <TypeNotFound type={segment} />;
  }
  return <Explorer key={resolved.type} type={resolved.type} name={resolved.name} schema={resolved.schema} />;
}

function titleMap(objects: readonly ObjectView[]): Map<string, string> {
  return new Map(objects.map((o) => [o.id, o.title ?? ""]));
}

function sameEntries(a: ReadonlyMap<string, string>, b: ReadonlyMap<string, string>): boolean {
  if (a.size !== b.size) return false;
  for (const [k, v] of a) if (b.get(k) !== v) return false;
  return true;
}

function resolveSegment(segment: string, types: readonly { id: string; name: string; schema: string }[]): { type: string; name: string | null; schema: SchemaColumn[] } | null {
  if (isBuiltinType(segment)) return { type: segment, name: null, schema: defaultSchema(segment) };
  const id = segment.startsWith("custom:") ? segment.slice("custom:".length) : null;
  const record = id !== null ? types.find((t) => t.id === id) : (types.find((t) => t.name === segment) ?? types.find((t) => t.name.toLowerCase() === segment.toLowerCase()));
  if (!record) return null;
  let schema: SchemaColumn[] = [];
  try {
    const value: unknown = JSON.parse(record.schema);
    if (Array.isArray(value))
      schema = value
        .filter((e): e is Record<string, unknown> => !!e && typeof e === "object" && typeof (e as { key?: unknown }).key === "string")
        .map((e) => ({
          key: e.key as string,
          label: typeof e.label === "string" ? e.label : (e.key as string),
          value_type: typeof e.value_type === "string" ? e.value_type : "text",
          ...(Array.isArray(e.options) ? { options: (e.options as unknown[]).filter((x): x is string => typeof x === "string") } : {}),
        }));
  } catch {
    // A schema that does not parse gives the type no columns of its own.
  }
  return { type: `custom:${record.id}`, name: record.name, schema };
}

function TypeNotFound({ type }: { type: string }) {
  const { t } = useTranslation();
  return (
    <section className="ex-not-found" data-testid="explorer-not-found">
      <h1>{t("explorer.notFoundTitle")}</h1>
      <p>{t("explorer.notFoundBody", { type })}</p>
      <Link to="/" className="button-link" data-testid="explorer-go-home">
        {t("explorer.goHome")}
      </Link>
    </section>
  );
}

/** Settings of this type, read again whenever one of them changes (here or in another window). */
function useTypeSettings(type: string, workspaceId: string | null) {
  const storage = settingsStorage();
  const [version, setVersion] = useState(0);
  useEffect(() => {
    const onStorage = (event: Event) => {
      const key = event instanceof StorageEvent ? event.key : null;
      if (key === null || key.endsWith(`:${type}`) || key === GLOBAL_SORT_KEY || key === TILE_URL_KEY || key.startsWith("quorel:virtualFolders:") || key.startsWith("quorel:taskKanban"))
        setVersion((v) => v + 1);
    };
    const bump = () => setVersion((v) => v + 1);
    window.addEventListener("storage", onStorage);
    window.addEventListener(DEFAULT_SORT_EVENT, bump);
    return () => {
      window.removeEventListener("storage", onStorage);
      window.removeEventListener(DEFAULT_SORT_EVENT, bump);
    };
  }, [storage, type]);
  return useMemo(
    () => {
      // Once per installation, before any sort is read.
      migrateSortsOnce(storage);
      return {
      view: readView(storage, type),
      ownSort: readTypeSort(storage, type),
      sort: effectiveSort(storage, type),
      filters: readFilters(storage, type),
      hiddenCols: readHiddenCols(storage, type),
      colOrder: readColOrder(storage, type),
      summaryVisible: readSummaryVisible(storage, type),
      summaries: readSummaries(storage, type),
      listPreview: readListPreview(storage, type),
      fullWidth: readFullWidth(storage, type),
      newItemMode: readNewItemMode(storage, type),
      allFolders: workspaceId ? readFolders(storage, workspaceId) : [],
      tileUrl: storage.getItem(TILE_URL_KEY) ?? DEFAULT_TILE_URL,
      board: { display: readDisplay(storage), columns: readColumns(storage, workspaceId) },
      version,
      };
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [storage, type, workspaceId, version],
  );
}

interface TaskData {
  tasks: Task[];
  statuses: TaskStatus[];
  lists: TaskList[];
}

function Explorer({ type, name, schema }: { type: string; name: string | null; schema: SchemaColumn[] }) {
  const { t, i18n } = useTranslation();
  const toast = useToast();
  const navigate = useNavigate();
  const [params, setParams] = useSearchParams();
  const { workspaceId, loading: catalogLoading } = useWorkspaceMeta();
  const { objectsById } = useWorkspaceObjects();
  const storage = settingsStorage();
  const s = useTypeSettings(type, workspaceId);
  const [search, setSearch] = useState("");
  const [querySearch, setQuerySearch] = useState("");
  useEffect(() => {
    const timer = setTimeout(() => setQuerySearch(search), 120);
    return () => clearTimeout(timer);
  }, [search]);
  const [selection, setSelection] = useState<Set<string>>(new Set());
  const [pendingDelete, setPendingDelete] = useState<ObjectView | null>(null);
  const [popup, setPopup] = useState<ObjectView | null>(null);
  const [details, setDetails] = useState(false);
  const [activeFolder, setActiveFolder] = useState<string | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);

  const scopeSpaceId = type !== "space" ? params.get("space") : null;
  const folders = useMemo(() => s.allFolders.filter((f) => f.section === type), [s.allFolders, type]);
  const mode = loadingMode({ type, view: s.view, hasFolders: folders.length > 0 });
  const builtIn = builtinType(type);
  const typeIcon = builtIn?.icon ?? (type === "page" ? "📄" : "📝");
  const typeName = name ?? (builtIn ? t(`${builtIn.pluralKey}` as "objectTypes.pagePlural") : type);
  const singular = name ?? (builtIn ? t(`${builtIn.labelKey}` as "objectTypes.page") : type);

  // ---- loading ----
  const [fetchState, setLoad] = useState<Load>("loading");
  // Without an open workspace (a first start before the choice) there is nothing to list.
  const load: Load = workspaceId ? fetchState : catalogLoading ? "loading" : "ready";
  const [records, setRecords] = useState<ObjectView[]>([]);
  const [props, setProps] = useState<Map<string, Map<string, PropertyView>>>(new Map());
  const [cursor, setCursor] = useState<string | null>(null);
  // The engine's count of the listed set: undefined until it is in (it comes after the rows),
  // null when this engine cannot tell it.
  const [typeCount, setTypeCount] = useState<number | null | undefined>(undefined);
  const [taskData, setTaskData] = useState<TaskData>({ tasks: [], statuses: [], lists: [] });
  const [previews, setPreviews] = useState<Map<string, Preview>>(new Map());
  const run = useRef(0);
  const fetching = useRef(false);

  const mergeProps = useCallback((rows: PropertyView[], replaceIds: readonly string[]) => {
    setProps((old) => {
      const next = new Map(old);
      for (const id of replaceIds) next.set(id, new Map());
      for (const row of rows) {
        let m = next.get(row.object_id);
        if (!m) next.set(row.object_id, (m = new Map()));
        m.set(row.key, row);
      }
      return next;
    });
  }, []);

  const needsTasks = type === "task";
  // Only a windowed list asks the engine again for a new search; a full list filters in the page.
  const windowSearch = mode === "windowed" ? querySearch : "";
  const queryKey = JSON.stringify([s.sort.key, s.sort.dir, windowSearch, s.filters, scopeSpaceId]);
  const listQuery: ListQuery = useMemo(
    () => ({ sort: s.sort, search: windowSearch, filters: s.filters, spaceId: scopeSpaceId }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [queryKey],
  );
  const loaded = useRef(0);
  loaded.current = records.length;
  // The first window is asked for while the screen is first drawn rather than after it.
  const listKey = `${workspaceId}\u0000${queryKey}`;
  const early = useRef<{ key: string; read: Promise<Listed> } | null>(null);
  if (early.current === null && workspaceId && mode === "windowed") {
    const read = readListed(workspaceId, type, listQuery, undefined, firstScreenRows());
    read.catch(() => undefined);
    early.current = { key: listKey, read };
  }
  const reload = useCallback(
    async (quiet: boolean) => {
      if (!workspaceId) return;
      const mine = ++run.current;
      if (!quiet) setLoad("loading");
      try {
        if (needsTasks) {
          const [tasks, statuses, lists] = await Promise.all([
            invoke("listTasks", { workspaceId }),
            invoke("getTaskStatuses", { workspaceId }),
            invoke("getTaskLists", { workspaceId }),
          ]);
          if (mine === run.current) setTaskData({ tasks, statuses, lists });
        } else if (type === "backlog") {
          const statuses = await invoke("getTaskStatuses", { workspaceId });
          if (mine === run.current) setTaskData((d) => ({ ...d, statuses }));
        }
        if (mode === "full") {
          const list = await listAll(workspaceId, type);
          const rows = await readProperties(list.map((o) => o.id));
          if (mine !== run.current) return;
          setRecords(list);
          setProps(new Map());
          mergeProps(rows, list.map((o) => o.id));
          setCursor(null);
          setTypeCount(null);
        } else {
          // A re-read after a change keeps as many rows as were loaded, so the list does not jump.
          const limit = quiet ? Math.min(Math.max(loaded.current, 160), 4000) : undefined;
          const head = early.current;
          if (head) early.current = { key: "", read: head.read };
          // A first drawing waits for the rows of the first screen only; a re-read for all of
          // them, so that no drawn row is emptied while the rest come.
          const { page, rows, split, rest, count } = await (!quiet && head?.key === listKey ? head.read : readListed(workspaceId, type, listQuery, limit, quiet ? Infinity : firstScreenRows()));
          if (mine !== run.current) return;
          const ids = page.records.map((o) => o.id);
          setRecords(page.records);
          setProps(new Map());
          mergeProps(rows, ids.slice(0, split));
          setCursor(page.nextCursor);
          if (!quiet) setTypeCount(undefined);
          void rest.then(
            (more) => mine === run.current && mergeProps(more, ids.slice(split)),
            () => mine === run.current && !quiet && setLoad("failed"),
          );
          void count.then(
            (n) => mine === run.current && setTypeCount(n),
            () => mine === run.current && setTypeCount(null),
          );
        }
        setLoad("ready");
      } catch {
        if (mine === run.current && !quiet) setLoad("failed");
      }
    },
    [workspaceId, type, mode, listQuery, listKey, needsTasks, mergeProps],
  );

  useEffect(() => {
    void reload(false);
  }, [reload]);

  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const later = () => {
      clearTimeout(timer);
      timer = setTimeout(() => void reload(true), 80);
    };
    for (const e of CHANGE_EVENTS) window.addEventListener(e, later);
    return () => {
      clearTimeout(timer);
      for (const e of CHANGE_EVENTS) window.removeEventListener(e, later);
    };
  }, [reload]);

  const loadMore = useCallback(() => {
    if (mode !== "windowed" || !cursor || fetching.current || !workspaceId) return;
    fetching.current = true;
    const mine = run.current;
    void (async () => {
      try {
        const page = await queryWindow(workspaceId, type, listQuery, cursor);
        const rows = await readProperties(page.records.map((o) => o.id));
        if (mine !== run.current) return;
        setRecords((old) => {
          const seen = new Set(old.map((o) => o.id));
          return [...old, ...page.records.filter((o) => !seen.has(o.id))];
        });
        mergeProps(rows, page.records.map((o) => o.id));
        setCursor(page.nextCursor);
      } catch {
        // The next scroll asks again.
      } finally {
        fetching.current = false;
      }
    })();
  }, [mode, cursor, workspaceId, type, listQuery, mergeProps]);

  // ---- the shown list ----
  // From the sidebar's walk of the workspace, and kept as they were while they read the
  // same: every cell (and so every drawn row) depends on them, and the workspace changes
  // often (a page of it at a time while it loads) where spaces and collections seldom do.
  const namesRef = useRef<{ spaces: Map<string, string>; collections: Map<string, string> } | null>(null);
  const names = useMemo(() => {
    const found = spacesAndCollections(objectsById);
    const next = { spaces: titleMap(found.spaces), collections: titleMap(found.collections) };
    const last = namesRef.current;
    if (last && sameEntries(last.spaces, next.spaces) && sameEntries(last.collections, next.collections)) return last;
    namesRef.current = next;
    return next;
  }, [objectsById]);
  const taskMaps = useMemo(
    () => ({ tasks: new Map(taskData.tasks.map((task) => [task.id, task])), lists: new Map(taskData.lists.map((l) => [l.id, l.name])) }),
    [taskData],
  );
  const ctx: CellContext = useMemo(() => ({ props, ...names, ...taskMaps }), [props, names, taskMaps]);
  // A drawn row's cells from its own property rows, so that rows read for other objects (the
  // rest of a window, the next window) draw no row again.
  const cellBase = useMemo(() => ({ ...names, ...taskMaps }), [names, taskMaps]);
  const rowCell = useCallback((o: ObjectView, key: string, rows: ReadonlyMap<string, PropertyView> | undefined) => rowCellValue(cellBase, rows, o, key), [cellBase]);

  const collator = useMemo(() => sortCollator(i18n.language), [i18n.language]);
  const foldered = useMemo(() => new Set(folders.flatMap((f) => f.objectIds)), [folders]);
  const shown = useMemo(() => {
    if (mode === "windowed") return records;
    let list = applyPipeline(records, ctx, { type, scopeSpaceId, filters: s.filters, search, sort: s.sort, collator });
    if (folders.length > 0) {
      const folder = folders.find((f) => f.id === activeFolder);
      if (folder) {
        const inside = new Set(folder.objectIds);
        list = list.filter((o) => inside.has(o.id));
      } else list = list.filter((o) => !foldered.has(o.id));
    }
    return list;
  }, [mode, records, ctx, type, scopeSpaceId, s.filters, search, s.sort, collator, folders, activeFolder, foldered]);
  const count = shownCount(mode, typeCount ?? null, shown.length);

  const wantsPreviews = s.view === "gallery" || (s.view === "list" && (s.listPreview.lines > 0 || s.listPreview.showImage));
  const previewIds = useMemo(() => (wantsPreviews ? shown.filter((o) => !previews.has(o.id)).map((o) => o.id).slice(0, 400) : []), [wantsPreviews, shown, previews]);
  useEffect(() => {
    if (previewIds.length === 0) return;
    let live = true;
    readPreviews(previewIds).then(
      (got) => live && setPreviews((old) => new Map([...old, ...got])),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [previewIds]);
  // Bodies change without an object change event of their own: drop previews on any change.
  useEffect(() => {
    const drop = () => setPreviews(new Map());
    window.addEventListener("quorel:contentChanged", drop);
    return () => window.removeEventListener("quorel:contentChanged", drop);
  }, []);

  // ---- columns ----
  const columnLabel = useCallback((key: string) => t(`explorer.columns.${key}` as "explorer.columns.title", { defaultValue: key }), [t]);
  const found = useMemo(() => {
    const rows: PropertyView[] = [];
    for (const m of props.values()) for (const row of m.values()) rows.push(row);
    return foundColumns(rows, new Set(schema.map((e) => e.key)));
  }, [props, schema]);
  const natural = useMemo(() => naturalColumns(type, schema, found), [type, schema, found]);
  const ordered = useMemo(() => orderColumns(natural, s.colOrder), [natural, s.colOrder]);
  const hidden = useMemo(() => new Set(s.hiddenCols), [s.hiddenCols]);
  // Kept as they were while they read the same: every drawn row depends on them, and they are
  // found again whenever property rows come in.
  const columnsRef = useRef<ShownColumn[]>([]);
  const columns: ShownColumn[] = useMemo(() => {
    const next = ordered.filter((c) => !hidden.has(c.key)).map((c) => ({ ...c, shownLabel: c.isProp ? c.label : columnLabel(c.key) }));
    const last = columnsRef.current;
    if (next.length === last.length && next.every((c, i) => c.key === last[i]!.key && c.shownLabel === last[i]!.shownLabel && c.label === last[i]!.label && !!c.isProp === !!last[i]!.isProp)) return last;
    columnsRef.current = next;
    return next;
  }, [ordered, hidden, columnLabel]);
  const cell = useCallback((o: ObjectView, key: string) => cellValue(ctx, o, key), [ctx]);

  const [engineSummary, setEngineSummary] = useState<Map<string, string> | null>(null);
  const summaryKey = JSON.stringify(s.summaries);
  useEffect(() => {
    if (!s.summaryVisible || mode !== "windowed" || !workspaceId) return setEngineSummary(null);
    let live = true;
    summarizeType(workspaceId, type, listQuery, s.summaries).then(
      (m) => live && setEngineSummary(m),
      () => live && setEngineSummary(null),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [s.summaryVisible, mode, workspaceId, type, listQuery, summaryKey, records.length]);
  const summaryText = useCallback(
    (key: string, id: SummaryId) => engineSummary?.get(key) ?? summarize(id, shown.map((o) => cell(o, key))),
    [engineSummary, shown, cell],
  );

  // ---- settings writers ----
  const write = (key: string, value: string | null) => (value === null ? storage.removeItem(key) : storage.setItem(key, value));
  const chooseView = (v: ViewId) => write(keys.view(type), v);
  const chooseSort = (next: Sort) => write(keys.sort(type), JSON.stringify(next));
  const onHeaderSort = (key: string) => chooseSort({ key, dir: s.sort.key === key && s.sort.dir === "asc" ? "desc" : "asc" });
  const setFilters = (next: Filter[]) => write(keys.filters(type), JSON.stringify(next));
  const setFolders = (next: ExplorerFolder[]) => {
    if (!workspaceId) return;
    // Folders of other sections stay as they are.
    const others = s.allFolders.filter((f) => f.section !== type);
    const mine = next.filter((f) => f.section === type);
    writeFolders(storage, workspaceId, [...others, ...mine]);
  };

  // ---- actions ----
  const open = useCallback((o: ObjectView) => openObject({ id: o.id, type: o.type, title: o.title }), []);
  // What a drag reads when it starts, so that the actions (a prop of every drawn row) stay the
  // same while the workspace loads, rows come in and the selection changes.
  const dragSource = useRef({ selection, objectsById, records });
  useEffect(() => {
    dragSource.current = { selection, objectsById, records };
  }, [selection, objectsById, records]);
  const rowActions: RowActions = useMemo(
    () => ({
      open,
      askDelete: (o) => setPendingDelete(o),
      toggleSelect: (id) =>
        setSelection((sel) => {
          const next = new Set(sel);
          if (next.has(id)) next.delete(id);
          else next.add(id);
          return next;
        }),
      dragStart: (e: DragEvent, id: string) => {
        const { selection: chosen, objectsById: byId, records: listed } = dragSource.current;
        const ids = dragIds(chosen, id);
        const o = byId.get(id) ?? listed.find((r) => r.id === id);
        writeObjectDrag(e, ids, o?.title ?? "");
      },
    }),
    [open],
  );

  const confirmDelete = async () => {
    const o = pendingDelete;
    setPendingDelete(null);
    if (!o) return;
    try {
      await invoke("deleteObject", { id: o.id });
      setRecords((list) => list.filter((x) => x.id !== o.id));
      toast.show(t("explorer.deleted"), "success");
    } catch (err) {
      toast.show(t("explorer.deleteFailed", { message: errorText(err) }), "error");
    }
  };

  const createNew = async (input?: { title: string; location: string | null; category: string | null }) => {
    if (!workspaceId) return;
    const plan = creationPlan(type, activeFolder, scopeSpaceId);
    if (plan.kind === "details" && !input) return setDetails(true);
    try {
      const created =
        type === "task"
          ? await invoke("createTask", { workspaceId, title: input?.title ?? "" }).then((task) => invoke("getObject", { id: task.id }))
          : await invoke("createObject", { workspaceId, type, title: input?.title ?? "", parentId: null });
      if (plan.kind === "create" && plan.spaceId) await invoke("upsertProperty", { objectId: created.id, key: "space_id", valueType: "text", value: plan.spaceId });
      if (input?.location) await invoke("upsertProperty", { objectId: created.id, key: "location", valueType: "location", value: input.location });
      if (input?.category) await invoke("upsertProperty", { objectId: created.id, key: "category", valueType: "multi_select", value: input.category });
      if (plan.kind === "create" && plan.folderId) setFolders(addToFolder(folders, plan.folderId, [created.id]));
      if (s.newItemMode === "popup") {
        setPopup(created);
        void reload(true);
      } else void navigate(`/object/${encodeURIComponent(created.id)}`);
    } catch (err) {
      toast.show(t("explorer.createFailed", { message: errorText(err) }), "error");
    }
  };

  // "/" outside any field focuses the search.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "/" || e.ctrlKey || e.metaKey || e.altKey || e.shiftKey) return;
      const target = e.target as HTMLElement | null;
      if (target && (target.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(target.tagName))) return;
      e.preventDefault();
      searchRef.current?.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  // ---- folders: drops ----
  const dropOnFolder = (e: DragEvent, folderId: string) => {
    e.preventDefault();
    const ids = readDragIds(e.dataTransfer);
    if (ids.length) setFolders(addToFolder(folders, folderId, ids));
  };
  const dropOnList = (e: DragEvent) => {
    const ids = readDragIds(e.dataTransfer);
    if (!ids.length) return;
    e.preventDefault();
    setFolders(removeFromFolders(folders, type, ids));
  };

  const spaces = useMemo(() => [...ctx.spaces.entries()].sort((a, b) => collator.compare(a[1], b[1])), [ctx.spaces, collator]);
  const scopeName = scopeSpaceId ? (ctx.spaces.get(scopeSpaceId) ?? "") : "";
  const setScope = (id: string | null) =>
    setParams((p) => {
      const next = new URLSearchParams(p);
      if (id) next.set("space", id);
      else next.delete("space");
      return next;
    });

  const fields = useMemo(
    () =>
      filterFields({
        type,
        schema,
        found,
        spaceTitles: [...ctx.spaces.values()],
        collectionTitles: [...ctx.collections.values()],
        listNames: taskData.lists.map((l) => l.name),
        label: columnLabel,
      }),
    [type, schema, found, ctx.spaces, ctx.collections, taskData.lists, columnLabel],
  );

  const views = allowedViews(type);
  const body = (() => {
    if (load === "loading") return <p className="hint ex-pad" data-testid="explorer-loading">{t("explorer.loading")}</p>;
    if (load === "failed")
      return (
        <div className="ex-failed" role="alert">
          <p>{t("explorer.loadFailed")}</p>
          <button type="button" onClick={() => void reload(false)}>
            {t("explorer.retry")}
          </button>
        </div>
      );
    if (s.view === "kanban") return <KanbanView type={type} shown={shown} taskData={taskData} setTaskData={setTaskData} settings={s.board} ctx={ctx} workspaceId={workspaceId} reload={reload} onOpen={open} askDelete={(o) => setPendingDelete(o)} objectsById={objectsById} records={records} />;
    const emptyNote =
      shown.length === 0 ? (
        <div className="ex-empty" data-testid="explorer-empty">
          <p>{search || s.filters.length || scopeSpaceId ? t("explorer.emptyFiltered") : t("explorer.empty")}</p>
          {!search && !s.filters.length && workspaceId ? (
            <button type="button" onClick={() => void createNew()}>
              + {t("explorer.create")}
            </button>
          ) : null}
        </div>
      ) : null;
    if (s.view === "map") {
      const places: Place[] = [];
      let missing = 0;
      for (const o of shown) {
        const at = parseLocation(propertyText(props.get(o.id)?.get("location")));
        if (at) places.push({ object: o, at });
        else missing += 1;
      }
      return (
        <>
          <Suspense fallback={<p className="hint ex-pad">{t("explorer.loading")}</p>}>
            <MapView places={places} tileUrl={s.tileUrl} onOpen={open} untitled={t("explorer.untitled")} />
          </Suspense>
          {missing > 0 ? <p className="hint ex-pad" data-testid="explorer-map-missing">{t("explorer.noLocation", { count: missing })}</p> : null}
        </>
      );
    }
    if (s.view === "table")
      return (
        <TableView
          objects={shown}
          columns={columns}
          props={props}
          cell={rowCell}
          sort={s.sort}
          onSort={onHeaderSort}
          onReorder={(from, to) => write(keys.colOrder(type), JSON.stringify(reorderColumns(s.colOrder, ordered.map((c) => c.key), from, to)))}
          summaryVisible={s.summaryVisible}
          summaries={s.summaries}
          summaryText={summaryText}
          onSummary={(key, id) => write(keys.summaries(type), JSON.stringify({ ...s.summaries, [key]: id }))}
          selection={selection}
          actions={rowActions}
          typeIcon={typeIcon}
          onNearEnd={loadMore}
          footer={emptyNote}
        />
      );
    if (shown.length === 0) return emptyNote;
    if (s.view === "gallery") return <GalleryView objects={shown} previews={previews} selection={selection} actions={rowActions} typeIcon={typeIcon} onNearEnd={loadMore} />;
    if (s.view === "list") return <ListView objects={shown} previews={previews} selection={selection} actions={rowActions} typeIcon={typeIcon} onNearEnd={loadMore} preview={s.listPreview} />;
    return <HierarchyView roots={buildHierarchy(shown, objectsById)} actions={rowActions} typeIcon={typeIcon} />;
  })();

  const scrolls = s.view !== "table" && s.view !== "kanban" && s.view !== "map";
  return (
    <section className={`ex-screen${s.fullWidth ? " full-width" : ""}`} data-testid="explorer" data-type={type} data-view={s.view} data-mode={mode}>
      <header className="ex-header">
        <div className="ex-heading">
          <span className="ex-type-glyph" aria-hidden="true">
            {typeIcon}
          </span>
          <h1 title={typeName}>{typeName}</h1>
          {load === "ready" && (mode === "full" || typeCount !== undefined) ? (
            <span className="ex-count" data-testid="explorer-count">
              {t("explorer.count", { count })}
            </span>
          ) : null}
        </div>
        <div className="ex-actions">
          <div className="ex-segmented" role="radiogroup" aria-label={t("explorer.views.label")}>
            {views.map((v) => (
              <button key={v} type="button" role="radio" aria-checked={s.view === v} onClick={() => chooseView(v)} data-testid={`explorer-view-${v}`}>
                {t(`explorer.views.${v}`)}
              </button>
            ))}
          </div>
          <button type="button" className="primary ex-new" onClick={() => void createNew()} disabled={!workspaceId} data-testid="explorer-new">
            + {t("explorer.create")}
          </button>
        </div>
      </header>
      <div className="ex-toolbar">
        <label className="ex-search">
          <span className="visually-hidden">{t("explorer.search")}</span>
          <input
            ref={searchRef}
            type="search"
            value={search}
            placeholder={t("explorer.searchPlaceholder")}
            onChange={(e) => setSearch(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                e.preventDefault();
                setSearch("");
              }
            }}
            data-testid="explorer-search"
          />
        </label>
        <FilterMenu filters={s.filters} fields={fields} onChange={setFilters} />
        <SortMenu sort={s.sort} own={s.ownSort !== null} columns={ordered.map((c) => ({ key: c.key, label: c.isProp ? c.label : columnLabel(c.key) }))} onSort={chooseSort} onSetDefault={() => {
          storage.setItem(GLOBAL_SORT_KEY, JSON.stringify(s.sort));
          window.dispatchEvent(new Event(DEFAULT_SORT_EVENT));
          toast.show(t("explorer.defaultSortSaved"), "success");
        }} onReset={() => write(keys.sort(type), null)} />
        {s.view === "table" ? (
          <ColumnsMenu
            columns={ordered.map((c) => ({ key: c.key, label: c.isProp ? c.label : columnLabel(c.key) }))}
            hidden={hidden}
            onToggle={(key) => write(keys.hiddenCols(type), JSON.stringify(hidden.has(key) ? s.hiddenCols.filter((k) => k !== key) : [...s.hiddenCols, key]))}
            summaryVisible={s.summaryVisible}
            onSummaryVisible={(on) => write(keys.summaryVisible(type), on ? "true" : "false")}
          />
        ) : null}
        {type !== "space" && spaces.length > 0 ? (
          <label className="ex-inline">
            <span className="hint">{t("explorer.space")}</span>
            <select value={scopeSpaceId ?? ""} onChange={(e) => setScope(e.target.value || null)} data-testid="explorer-space">
              <option value="">{t("explorer.allSpaces")}</option>
              {spaces.map(([id, title]) => (
                <option key={id} value={id}>
                  {title || t("explorer.untitled")}
                </option>
              ))}
            </select>
          </label>
        ) : null}
        <SettingsMenu
          view={s.view}
          fullWidth={s.fullWidth}
          newItemMode={s.newItemMode}
          preview={s.listPreview}
          tileUrl={s.tileUrl}
          onFullWidth={(on) => write(keys.fullWidth(type), on ? "true" : "false")}
          onNewItemMode={(m) => write(keys.newItemMode(type), m)}
          onPreview={(p) => write(keys.listPreview(type), JSON.stringify(p))}
          onTileUrl={(url) => write(TILE_URL_KEY, url)}
          onReset={() => {
            for (const key of resetKeys(type)) storage.removeItem(key);
            toast.show(t("explorer.resetDone"), "info");
          }}
        />
      </div>
      {scopeSpaceId ? (
        <div className="ex-notice" data-testid="explorer-scope">
          <span>{t("explorer.inSpace", { space: scopeName || t("explorer.untitled") })}</span>
          <button type="button" className="ghost" onClick={() => setScope(null)} data-testid="explorer-scope-clear">
            {t("explorer.showAllSpaces")}
          </button>
        </div>
      ) : null}
      {s.filters.length > 0 ? (
        <div className="ex-chips" data-testid="explorer-filter-chips">
          {s.filters.map((f) => (
            <span key={f.id} className="ex-chip" data-testid="explorer-filter-chip">
              <span className="ex-chip-text">
                {f.label} {t(`explorer.ops.${f.op}`)} {f.valueType === "boolean" ? (f.value === "true" ? t("explorer.yes") : t("explorer.no")) : `“${f.value}”`}
              </span>
              <button type="button" className="ghost" aria-label={t("explorer.removeFilter", { label: f.label })} onClick={() => setFilters(s.filters.filter((x) => x.id !== f.id))}>
                ×
              </button>
            </span>
          ))}
          <button type="button" className="ghost ex-clear" onClick={() => setFilters([])}>
            {t("explorer.clearFilters")}
          </button>
        </div>
      ) : null}
      {s.view !== "kanban" && s.view !== "map" ? (
        <FolderBar folders={folders} active={activeFolder} onOpen={setActiveFolder} onChange={setFolders} onDrop={dropOnFolder} type={type} />
      ) : null}
      <div className={`ex-body${scrolls ? " ex-scroll" : ""}`} onDragOver={(e) => e.dataTransfer.types.includes("quorel/object-ids") && folders.length > 0 && e.preventDefault()} onDrop={dropOnList}>
        {body}
      </div>
      {pendingDelete ? (
        <ConfirmDialog
          title={t("explorer.deleteTitle")}
          body={t("explorer.deleteConfirm", { title: pendingDelete.title?.trim() || t("explorer.untitled") })}
          confirmLabel={t("explorer.delete")}
          onConfirm={() => void confirmDelete()}
          onCancel={() => setPendingDelete(null)}
        />
      ) : null}
      {details ? <PlaceDialog onCancel={() => setDetails(false)} onCreate={(input) => { setDetails(false); void createNew(input); }} /> : null}
      {popup ? <NewItemPopup object={popup} typeName={singular} onClose={() => { setPopup(null); void reload(true); }} onOpenPage={() => { const id = popup.id; setPopup(null); void navigate(`/object/${encodeURIComponent(id)}`); }} /> : null}
    </section>
  );
}

// ---- board ----

function KanbanView({
  type,
  shown,
  taskData,
  setTaskData,
  settings,
  ctx,
  workspaceId,
  reload,
  onOpen,
  askDelete,
  objectsById,
  records,
}: {
  type: string;
  shown: readonly ObjectView[];
  taskData: TaskData;
  setTaskData: React.Dispatch<React.SetStateAction<TaskData>>;
  settings: { display: ReturnType<typeof readDisplay>; columns: ReturnType<typeof readColumns> };
  ctx: CellContext;
  workspaceId: string | null;
  reload(quiet: boolean): Promise<void>;
  onOpen(o: ObjectView): void;
  askDelete(o: ObjectView): void;
  objectsById: ReadonlyMap<string, ObjectView>;
  records: readonly ObjectView[];
}) {
  const { t } = useTranslation();
  const toast = useToast();
  const isTask = type === "task";
  // Other board types keep status and order in their property rows; they are drawn as the same cards.
  const tasks: Task[] = useMemo(() => {
    const ids = new Set(shown.map((o) => o.id));
    if (isTask) return taskData.tasks.filter((task) => ids.has(task.id));
    return shown.map((o) => {
      const rows = ctx.props.get(o.id);
      const order = rows?.get("sort_order")?.value_num ?? null;
      return {
        id: o.id,
        workspace_id: o.workspace_id,
        title: o.title,
        icon: o.icon,
        created_at: o.created_at,
        updated_at: o.updated_at,
        parent_id: o.parent_id,
        status: normaliseStatus(propertyText(rows?.get("status"))),
        priority: propertyText(rows?.get("priority")) || null,
        due_date: propertyText(rows?.get("due_date")) || null,
        assignees: [],
        assignee: null,
        labels: [],
        description: null,
        task_list_id: null,
        recurrence: null,
        sort_order: order,
        external_calendar: null,
        child_count: 0,
        completed_child_count: 0,
        derived_progress: null,
      };
    });
  }, [isTask, taskData.tasks, shown, ctx.props]);
  const columns = useMemo(() => boardColumns(tasks, taskData.statuses, settings.columns), [tasks, taskData.statuses, settings.columns]);
  const listsById = useMemo(() => new Map(taskData.lists.map((l) => [l.id, l])), [taskData.lists]);
  const today = todayIn([settingsStorage().getItem("quorel:timeZone")]);
  const failed = (err: unknown) => {
    toast.show(t("explorer.saveFailed", { message: errorText(err) }), "error");
    void reload(true);
  };
  const patch = (id: string, change: Partial<Task>) => {
    if (isTask) setTaskData((d) => ({ ...d, tasks: d.tasks.map((x) => (x.id === id ? { ...x, ...change } : x)) }));
  };
  const writeStatus = async (id: string, status: string, sortOrder?: number) => {
    if (isTask) return void (await invoke("setTaskStatus", { id, status }));
    await invoke("upsertProperty", { objectId: id, key: "status", valueType: "select", value: status });
    if (sortOrder !== undefined) await invoke("upsertProperty", { objectId: id, key: "sort_order", valueType: "number", value: sortOrder });
  };
  const objectOf = (id: string): ObjectView | undefined => records.find((r) => r.id === id) ?? objectsById.get(id);

  const actions: BoardActions = {
    open: (id) => {
      const o = objectOf(id);
      if (o) onOpen(o);
    },
    drop: (taskId, status, beforeId) => {
      if (beforeId === taskId) return;
      const column = columns.find((c) => c.status.id === status)?.tasks ?? [];
      const plan = planDrop(column, status, taskId, beforeId);
      patch(taskId, { status, sort_order: plan.sortOrder });
      // Tasks are renumbered by the engine when neighbours collide; other types store the plan's order.
      const write = isTask ? invoke("moveTask", { id: taskId, status, previousId: plan.previousId, nextId: plan.nextId }).then(() => undefined) : writeStatus(taskId, status, plan.sortOrder);
      write.then(() => (isTask ? undefined : reload(true)), failed);
    },
    moveMany: (ids, status) => {
      void (async () => {
        try {
          const column = columns.find((c) => c.status.id === status)?.tasks ?? [];
          let previous: Task | null = column[column.length - 1] ?? null;
          for (const id of ids) {
            if (isTask) await invoke("moveTask", { id, status, previousId: previous?.id ?? null, nextId: null });
            else await writeStatus(id, status, dropSortOrder(previous, null));
            const moved = tasks.find((x) => x.id === id);
            previous = moved ? { ...moved, sort_order: dropSortOrder(previous, null) } : previous;
          }
          await reload(true);
        } catch (err) {
          failed(err);
        }
      })();
    },
    toggleDone: (task) => {
      const status = task.status === DONE_STATUS ? undoneStatus(taskData.statuses) : DONE_STATUS;
      patch(task.id, { status });
      writeStatus(task.id, status).then(() => reload(true), failed);
    },
    create: async (status, input) => {
      if (!workspaceId) return;
      try {
        const normalised = normaliseStatus(status);
        if (isTask) await invoke("createTask", { workspaceId, title: input.title, status: normalised, dueDate: input.dueDate });
        else {
          const o = await invoke("createObject", { workspaceId, type, title: input.title, parentId: null });
          await invoke("upsertProperty", { objectId: o.id, key: "status", valueType: "select", value: normalised });
        }
        await reload(true);
      } catch (err) {
        failed(err);
      }
    },
    askDelete: (task) => {
      const o = objectOf(task.id);
      if (o) askDelete(o);
    },
    setColumn: () => undefined,
    renameStatus: () => undefined,
    recolorStatus: () => undefined,
    removeStatus: () => undefined,
    addStatus: () => undefined,
  };
  return (
    <div className="ex-board" data-testid="explorer-board">
      <Board columns={columns} statuses={taskData.statuses} listsById={listsById} display={settings.display} today={today} actions={actions} />
    </div>
  );
}

// ---- menus ----

function FilterMenu({ filters, fields, onChange }: { filters: Filter[]; fields: FilterField[]; onChange(next: Filter[]): void }) {
  const { t } = useTranslation();
  const [key, setKey] = useState(fields[0]?.key ?? "title");
  const field = fields.find((f) => f.key === key) ?? fields[0];
  const [op, setOp] = useState<FilterOp>(field ? defaultOperator(field) : "contains");
  const [value, setValue] = useState("");
  const choose = (next: string) => {
    setKey(next);
    const f = fields.find((x) => x.key === next);
    if (f) setOp(defaultOperator(f));
    setValue("");
  };
  const isBool = field && (field.valueType === "boolean" || field.valueType === "checkbox");
  const isDate = field && (field.valueType === "date" || field.valueType === "datetime");
  return (
    <Popover label={t("explorer.filters")} button={filters.length ? t("explorer.filterCount", { count: filters.length }) : t("explorer.filters")} testId="explorer-filters" className="ex-text-button">
      {(close) => (
        <form
          className="ex-filter-form"
          onSubmit={(e) => {
            e.preventDefault();
            if (!field) return;
            const next = addFilter(filters, field, op, value);
            if (next.length !== filters.length) {
              onChange(next);
              setValue("");
              close();
            }
          }}
        >
          <label>
            <span className="hint">{t("explorer.field")}</span>
            <select value={field?.key ?? ""} onChange={(e) => choose(e.target.value)} data-testid="explorer-filter-field">
              {fields.map((f) => (
                <option key={f.key} value={f.key}>
                  {f.label}
                </option>
              ))}
            </select>
          </label>
          <label>
            <span className="hint">{t("explorer.operator")}</span>
            <select value={op} onChange={(e) => setOp(e.target.value as FilterOp)} data-testid="explorer-filter-op">
              {(["contains", "eq", "before", "after"] as const).map((o) => (
                <option key={o} value={o}>
                  {t(`explorer.ops.${o}`)}
                </option>
              ))}
            </select>
          </label>
          <label>
            <span className="hint">{t("explorer.value")}</span>
            {isBool ? (
              <select value={value || "true"} onChange={(e) => setValue(e.target.value)} data-testid="explorer-filter-value">
                <option value="true">{t("explorer.yes")}</option>
                <option value="false">{t("explorer.no")}</option>
              </select>
            ) : field?.options && field.options.length > 0 ? (
              <select value={value} onChange={(e) => setValue(e.target.value)} data-testid="explorer-filter-value">
                <option value="">{t("explorer.any")}</option>
                {field.options.map((o) => (
                  <option key={o} value={o}>
                    {o}
                  </option>
                ))}
              </select>
            ) : (
              <input type={isDate ? "date" : "text"} value={value} onChange={(e) => setValue(e.target.value)} autoFocus data-testid="explorer-filter-value" />
            )}
          </label>
          <div className="actions">
            <button type="submit" className="primary" data-testid="explorer-filter-add">
              {t("explorer.addFilter")}
            </button>
          </div>
        </form>
      )}
    </Popover>
  );
}

function SortMenu({ sort, own, columns, onSort, onSetDefault, onReset }: { sort: Sort; own: boolean; columns: { key: string; label: string }[]; onSort(s: Sort): void; onSetDefault(): void; onReset(): void }) {
  const { t } = useTranslation();
  const label = columns.find((c) => c.key === sort.key)?.label ?? sort.key;
  return (
    <Popover label={t("explorer.sort")} button={t("explorer.sortLabel", { key: label, dir: t(`explorer.${sort.dir}`) })} testId="explorer-sort" className="ex-text-button">
      {(close) => (
        <div className="ex-menu">
          <div className="ex-menu-row">
            <select value={sort.key} onChange={(e) => onSort({ key: e.target.value, dir: sort.dir })} aria-label={t("explorer.sort")} data-testid="explorer-sort-key">
              {columns.map((c) => (
                <option key={c.key} value={c.key}>
                  {c.label}
                </option>
              ))}
            </select>
            <div className="ex-segmented small" role="radiogroup" aria-label={t("explorer.sort")}>
              {(["asc", "desc"] as const).map((d) => (
                <button key={d} type="button" role="radio" aria-checked={sort.dir === d} onClick={() => onSort({ key: sort.key, dir: d })} data-testid={`explorer-sort-${d}`}>
                  {t(`explorer.${d}`)}
                </button>
              ))}
            </div>
          </div>
          <button type="button" className="ex-menu-item" onClick={() => { onSetDefault(); close(); }} data-testid="explorer-sort-default">
            {t("explorer.setDefaultSort")}
          </button>
          <button type="button" className="ex-menu-item" disabled={!own} onClick={() => { onReset(); close(); }} data-testid="explorer-sort-reset">
            {t("explorer.resetSort")}
          </button>
        </div>
      )}
    </Popover>
  );
}

function ColumnsMenu({ columns, hidden, onToggle, summaryVisible, onSummaryVisible }: { columns: { key: string; label: string }[]; hidden: ReadonlySet<string>; onToggle(key: string): void; summaryVisible: boolean; onSummaryVisible(on: boolean): void }) {
  const { t } = useTranslation();
  return (
    <Popover label={t("explorer.columnsMenu")} button={t("explorer.columnsMenu")} testId="explorer-columns" className="ex-text-button">
      {() => (
        <div className="ex-menu">
          {columns.map((c) => (
            <label key={c.key} className="tasks-menu-check">
              <input type="checkbox" checked={!hidden.has(c.key)} disabled={c.key === "title"} onChange={() => onToggle(c.key)} data-testid={`explorer-column-toggle-${c.key}`} />
              <span>{c.label}</span>
            </label>
          ))}
          <hr />
          <label className="tasks-menu-check">
            <input type="checkbox" checked={summaryVisible} onChange={(e) => onSummaryVisible(e.target.checked)} data-testid="explorer-summary-toggle" />
            <span>{t("explorer.showSummary")}</span>
          </label>
        </div>
      )}
    </Popover>
  );
}

function SettingsMenu(p: {
  view: ViewId;
  fullWidth: boolean;
  newItemMode: "full" | "popup";
  preview: { lines: number; showImage: boolean };
  tileUrl: string;
  onFullWidth(on: boolean): void;
  onNewItemMode(m: "full" | "popup"): void;
  onPreview(next: { lines: number; showImage: boolean }): void;
  onTileUrl(url: string): void;
  onReset(): void;
}) {
  const { t } = useTranslation();
  return (
    <Popover label={t("explorer.settings")} button="⋯" testId="explorer-settings" align="right">
      {(close) => (
        <div className="ex-menu">
          <label className="tasks-menu-check">
            <input type="checkbox" checked={p.fullWidth} onChange={(e) => p.onFullWidth(e.target.checked)} data-testid="explorer-full-width" />
            <span>{t("explorer.fullWidth")}</span>
          </label>
          <label className="ex-menu-field">
            <span className="hint">{t("explorer.newItemMode")}</span>
            <select value={p.newItemMode} onChange={(e) => p.onNewItemMode(e.target.value as "full" | "popup")} data-testid="explorer-new-item-mode">
              <option value="full">{t("explorer.newItemFull")}</option>
              <option value="popup">{t("explorer.newItemPopup")}</option>
            </select>
          </label>
          {p.view === "list" ? (
            <>
              <label className="ex-menu-field">
                <span className="hint">{t("explorer.previewLines")}</span>
                <select value={p.preview.lines} onChange={(e) => p.onPreview({ ...p.preview, lines: Number(e.target.value) })} data-testid="explorer-preview-lines">
                  {[0, 1, 2, 3].map((n) => (
                    <option key={n} value={n}>
                      {n}
                    </option>
                  ))}
                </select>
              </label>
              <label className="tasks-menu-check">
                <input type="checkbox" checked={p.preview.showImage} onChange={(e) => p.onPreview({ ...p.preview, showImage: e.target.checked })} data-testid="explorer-preview-image" />
                <span>{t("explorer.showImage")}</span>
              </label>
            </>
          ) : null}
          {p.view === "map" ? (
            <label className="ex-menu-field">
              <span className="hint">{t("explorer.tileServer")}</span>
              <input type="url" defaultValue={p.tileUrl} onBlur={(e) => e.target.value !== p.tileUrl && p.onTileUrl(e.target.value.trim())} data-testid="explorer-tile-url" />
            </label>
          ) : null}
          <hr />
          <button type="button" className="ex-menu-item" onClick={() => { p.onReset(); close(); }} data-testid="explorer-reset">
            {t("explorer.reset")}
          </button>
        </div>
      )}
    </Popover>
  );
}

// ---- folders ----

function FolderBar({ folders, active, onOpen, onChange, onDrop, type }: { folders: ExplorerFolder[]; active: string | null; onOpen(id: string | null): void; onChange(next: ExplorerFolder[]): void; onDrop(e: DragEvent, id: string): void; type: string }) {
  const { t } = useTranslation();
  const [naming, setNaming] = useState<{ id: string | null; name: string } | null>(null);
  const [over, setOver] = useState<string | null>(null);
  const current = folders.find((f) => f.id === active) ?? null;
  const children = folders.filter((f) => f.parentId === (current?.id ?? null));
  const trail: ExplorerFolder[] = [];
  for (let at = current; at; at = folders.find((f) => f.id === at!.parentId) ?? null) {
    if (trail.includes(at)) break;
    trail.unshift(at);
  }
  const commit = () => {
    if (!naming) return;
    if (naming.id) onChange(renameFolder(folders, naming.id, naming.name));
    else onChange(createFolder(folders, type, naming.name, current?.id ?? null));
    setNaming(null);
  };
  return (
    <div className="ex-folders" data-testid="explorer-folders">
      {trail.length > 0 ? (
        <nav className="ex-trail" aria-label={t("explorer.folders")}>
          <button type="button" className="ghost" onClick={() => onOpen(null)} data-testid="explorer-folder-root">
            {t("explorer.allObjects")}
          </button>
          {trail.map((f) => (
            <span key={f.id}>
              <span aria-hidden="true"> / </span>
              <button type="button" className="ghost" onClick={() => onOpen(f.id)}>
                {f.name}
              </button>
            </span>
          ))}
        </nav>
      ) : null}
      <div className="ex-folder-row">
        {children.map((f) => (
          <div
            key={f.id}
            className={`ex-folder${over === f.id ? " drop" : ""}`}
            onDragOver={(e) => {
              if (e.dataTransfer.types.includes("quorel/object-ids")) {
                e.preventDefault();
                e.stopPropagation();
                setOver(f.id);
              }
            }}
            onDragLeave={() => setOver(null)}
            onDrop={(e) => {
              e.stopPropagation();
              setOver(null);
              onDrop(e, f.id);
            }}
            data-testid="explorer-folder"
            data-folder-id={f.id}
          >
            {naming?.id === f.id ? (
              <input
                autoFocus
                value={naming.name}
                aria-label={t("explorer.folderName")}
                onChange={(e) => setNaming({ id: f.id, name: e.target.value })}
                onBlur={commit}
                onKeyDown={(e) => {
                  if (e.key === "Enter") commit();
                  if (e.key === "Escape") setNaming(null);
                }}
              />
            ) : (
              <button type="button" className="ex-folder-open" onClick={() => onOpen(f.id)} onDoubleClick={() => setNaming({ id: f.id, name: f.name })} title={f.name}>
                <span aria-hidden="true">📁</span>
                <span className="ex-folder-name">{f.name}</span>
                <span className="hint">{f.objectIds.length}</span>
              </button>
            )}
            <Popover label={t("explorer.moreFor", { title: f.name })} button="⋯" testId="explorer-folder-menu">
              {(close) => (
                <div className="ex-menu">
                  <button type="button" className="ex-menu-item" onClick={() => { setNaming({ id: f.id, name: f.name }); close(); }}>
                    {t("explorer.renameFolder")}
                  </button>
                  <button type="button" className="ex-menu-item danger-text" onClick={() => { onChange(deleteFolder(folders, f.id)); close(); }} data-testid="explorer-folder-delete">
                    {t("explorer.deleteFolder")}
                  </button>
                </div>
              )}
            </Popover>
          </div>
        ))}
        {naming && naming.id === null ? (
          <input
            className="ex-folder-input"
            autoFocus
            value={naming.name}
            placeholder={t("explorer.folderName")}
            aria-label={t("explorer.folderName")}
            onChange={(e) => setNaming({ id: null, name: e.target.value })}
            onBlur={commit}
            onKeyDown={(e) => {
              if (e.key === "Enter") commit();
              if (e.key === "Escape") setNaming(null);
            }}
            data-testid="explorer-folder-name"
          />
        ) : (
          <button type="button" className="ghost ex-folder-new" onClick={() => setNaming({ id: null, name: t("explorer.defaultFolderName") })} data-testid="explorer-folder-new">
            + {t("explorer.newFolder")}
          </button>
        )}
      </div>
    </div>
  );
}

// ---- dialogs ----

function PlaceDialog({ onCancel, onCreate }: { onCancel(): void; onCreate(input: { title: string; location: string | null; category: string | null }): void }) {
  const { t } = useTranslation();
  const [title, setTitle] = useState("");
  const [location, setLocation] = useState("");
  const [category, setCategory] = useState("");
  const [error, setError] = useState<string | null>(null);
  const options = builtinType("site")?.defaultSchema?.find((e) => e.key === "category")?.options ?? [];
  return (
    <div className="tasks-overlay" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <form
        className="tasks-confirm ex-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="ex-place-title"
        data-testid="explorer-place-dialog"
        onKeyDown={(e) => e.key === "Escape" && onCancel()}
        onSubmit={(e) => {
          e.preventDefault();
          const loc = location.trim();
          const at = loc ? parseLocation(loc) : null;
          if (loc && !at) return setError(t("explorer.locationInvalid"));
          onCreate({ title: title.trim(), location: at ? JSON.stringify({ lat: at.lat, lng: at.lng }) : null, category: category || null });
        }}
      >
        <h2 id="ex-place-title">{t("explorer.newPlace")}</h2>
        <label className="ex-field">
          <span>{t("explorer.newPlaceTitle")}</span>
          <input autoFocus value={title} onChange={(e) => setTitle(e.target.value)} data-testid="explorer-place-title" />
        </label>
        <label className="ex-field">
          <span>{t("explorer.location")}</span>
          <input value={location} placeholder="59.91, 10.75" onChange={(e) => { setLocation(e.target.value); setError(null); }} aria-describedby="ex-place-hint" data-testid="explorer-place-location" />
          <span id="ex-place-hint" className="hint">
            {t("explorer.locationHint")}
          </span>
        </label>
        <label className="ex-field">
          <span>{t("explorer.category")}</span>
          <select value={category} onChange={(e) => setCategory(e.target.value)}>
            <option value="">{t("explorer.any")}</option>
            {options.map((o) => (
              <option key={o} value={o}>
                {o}
              </option>
            ))}
          </select>
        </label>
        {error ? (
          <p className="error" role="alert">
            {error}
          </p>
        ) : null}
        <div className="actions tasks-dialog-actions">
          <button type="button" onClick={onCancel}>
            {t("explorer.cancel")}
          </button>
          <button type="submit" className="primary" data-testid="explorer-place-create">
            {t("explorer.add")}
          </button>
        </div>
      </form>
    </div>
  );
}

function NewItemPopup({ object, typeName, onClose, onOpenPage }: { object: ObjectView; typeName: string; onClose(): void; onOpenPage(): void }) {
  const { t } = useTranslation();
  const [title, setTitle] = useState(object.title ?? "");
  const saved = useRef(object.title ?? "");
  const save = async () => {
    if (title === saved.current) return;
    saved.current = title;
    await invoke("updateObject", { id: object.id, changes: { title } }).catch(() => undefined);
  };
  const close = () => void save().then(onClose);
  return (
    <div className="tasks-overlay" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div className="tasks-confirm ex-dialog" role="dialog" aria-modal="true" aria-labelledby="ex-popup-title" data-testid="explorer-popup" onKeyDown={(e) => e.key === "Escape" && close()}>
        <h2 id="ex-popup-title">{t("explorer.popupTitle", { type: typeName.toLowerCase() })}</h2>
        <input
          autoFocus
          className="ex-popup-title"
          value={title}
          placeholder={t("explorer.titlePlaceholder")}
          onChange={(e) => setTitle(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && close()}
          data-testid="explorer-popup-title"
        />
        <div className="actions tasks-dialog-actions">
          <button type="button" onClick={() => void save().then(onOpenPage)} data-testid="explorer-popup-open">
            {t("explorer.openAsPage")}
          </button>
          <button type="button" className="primary" onClick={close} data-testid="explorer-popup-done">
            {t("explorer.save")}
          </button>
        </div>
      </div>
    </div>
  );
}

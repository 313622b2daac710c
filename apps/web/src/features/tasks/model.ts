// The tasks screen's view rules: columns, buckets, orders, stored view settings and the
// drag format. Task data and its writes stay in the engine; nothing here touches it.
import type { Task, TaskList, TaskStatus } from "../../bridge";

export const DONE_STATUS = "Done";
export const FALLBACK_STATUS = "Todo";
export const SORT_STEP = 1024;

export const VIEW_KEY = "quorel:tasksView";
export const PANEL_KEY = "quorel:tasksPanelOpen";
export const DISPLAY_KEY = "quorel:taskKanbanDisplay";
export const COLUMNS_KEY_PREFIX = "quorel:taskKanbanColumns:";
export const TASK_ID_TYPE = "application/x-quorel-task-id";
export const TASK_JSON_TYPE = "application/x-quorel-task";
export const QUICK_NEW_TASK_EVENT = "quorel:quickNewTask";
export const TASKS_CHANGED_EVENT = "quorel:tasksChanged";
/** Narrower windows keep the lists panel closed. */
export const PANEL_MIN_WIDTH = 820;
export const VIRTUALIZE_AFTER = 20;
export const CARD_HEIGHT = 88;
export const OVERSCAN_CARDS = 4;

export const LIST_PALETTE = [
  "#94a3b8", "#3b82f6", "#f59e0b", "#22c55e", "#8b5cf6", "#ec4899",
  "#14b8a6", "#f97316", "#06b6d4", "#ef4444", "#84cc16", "#a855f7",
] as const;

export type TasksView = "board" | "list";

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function parseObject(raw: string | null): Record<string, unknown> | null {
  if (!raw) return null;
  try {
    const value: unknown = JSON.parse(raw);
    return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

// ---- days ----

export function dayKey(date: Date): string {
  const y = date.getFullYear();
  const m = String(date.getMonth() + 1).padStart(2, "0");
  const d = String(date.getDate()).padStart(2, "0");
  return `${y}-${m}-${d}`;
}

/** Today's day key in the first of the zones that is known, else the device's. */
export function todayIn(zones: string | null | readonly (string | null | undefined)[], now: Date = new Date()): string {
  for (const timeZone of typeof zones === "string" || zones === null ? [zones] : zones) {
    if (!timeZone) continue;
    try {
      const parts = new Intl.DateTimeFormat("en-CA", { timeZone, year: "numeric", month: "2-digit", day: "2-digit" }).formatToParts(now);
      const get = (type: string) => parts.find((p) => p.type === type)?.value ?? "";
      return `${get("year")}-${get("month")}-${get("day")}`;
    } catch {
      // An unknown zone name gives way to the next.
    }
  }
  return dayKey(now);
}

const DAY_MS = 86_400_000;

function dayNumber(key: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(key);
  if (!m) return null;
  const t = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  const back = new Date(t);
  // 2026-02-31 is unreadable, not the 3rd of March.
  if (back.getUTCMonth() !== Number(m[2]) - 1 || back.getUTCDate() !== Number(m[3])) return null;
  return Math.round(t / DAY_MS);
}

export function addDays(key: string, days: number): string {
  const n = dayNumber(key);
  if (n === null) return key;
  return new Date((n + days) * DAY_MS).toISOString().slice(0, 10);
}

// ---- statuses and creation defaults ----

export function firstStatus(statuses: readonly TaskStatus[]): string {
  return statuses[0]?.id ?? FALLBACK_STATUS;
}

/** The status a task goes back to when it is unmarked as done. */
export function undoneStatus(statuses: readonly TaskStatus[]): string {
  return statuses.find((s) => s.id !== DONE_STATUS)?.id ?? FALLBACK_STATUS;
}

/** Column status on the board, else the list's status filter, else the list's default, else the first. */
export function creationStatus(input: {
  columnStatus?: string | null;
  statusFilter?: string | null;
  list?: TaskList | null;
  statuses: readonly TaskStatus[];
}): string {
  if (input.columnStatus) return input.columnStatus;
  if (input.statusFilter) return input.statusFilter;
  if (input.list) return input.list.effective.defaultStatus;
  return firstStatus(input.statuses);
}

export type DuePreset = "today" | "tomorrow" | "nextWeek";

export function duePresetDate(preset: DuePreset, today: string): string {
  return addDays(today, preset === "today" ? 0 : preset === "tomorrow" ? 1 : 7);
}

/** A status name for an inline rename, or null when it is refused. */
export function acceptStatusRename(statuses: readonly TaskStatus[], from: string, to: string): string | null {
  const name = to.trim();
  if (!name || name === from) return null;
  const lower = name.toLowerCase();
  if (statuses.some((s) => s.id !== from && s.id.toLowerCase() === lower)) return null;
  return name;
}

// ---- view choice ----

export function readView(storage: Pick<KeyValueStore, "getItem">, list: TaskList | null): TasksView {
  if (list) return list.effective.defaultView;
  return storage.getItem(VIEW_KEY) === "list" ? "list" : "board";
}

export function readPanelOpen(storage: Pick<KeyValueStore, "getItem">, width: number): boolean {
  if (width <= PANEL_MIN_WIDTH) return false;
  return storage.getItem(PANEL_KEY) !== "false";
}

// ---- board display ----

export const DISPLAY_FLAGS = [
  "showPriority",
  "showDueDate",
  "showTaskList",
  "showProgress",
  "showTags",
  "showAssignees",
  "showColumnBackgrounds",
  "showCardBackgrounds",
] as const;
export type DisplayFlag = (typeof DISPLAY_FLAGS)[number];
export type BoardDisplay = Record<DisplayFlag, boolean>;
export type DisplayPreset = "minimal" | "balanced" | "detailed";

export function presetDisplay(preset: DisplayPreset): BoardDisplay {
  const out = {} as BoardDisplay;
  for (const flag of DISPLAY_FLAGS) {
    out[flag] = preset === "detailed" ? true : preset === "minimal" ? false : flag !== "showTags" && flag !== "showAssignees";
  }
  return out;
}

export function readDisplay(storage: Pick<KeyValueStore, "getItem">): BoardDisplay {
  const stored = parseObject(storage.getItem(DISPLAY_KEY)) ?? {};
  const out = {} as BoardDisplay;
  for (const flag of DISPLAY_FLAGS) out[flag] = typeof stored[flag] === "boolean" ? (stored[flag] as boolean) : true;
  return out;
}

export function matchingPreset(display: BoardDisplay): DisplayPreset | null {
  for (const preset of ["minimal", "balanced", "detailed"] as const) {
    const values = presetDisplay(preset);
    if (DISPLAY_FLAGS.every((f) => values[f] === display[f])) return preset;
  }
  return null;
}

// ---- board columns ----

export interface ColumnSettings {
  wipLimit: number | null;
  hideWhenEmpty: boolean;
}

export function columnsKey(workspaceId: string | null): string {
  return COLUMNS_KEY_PREFIX + (workspaceId || "__default__");
}

export function readColumns(storage: Pick<KeyValueStore, "getItem">, workspaceId: string | null): Record<string, ColumnSettings> {
  const stored = parseObject(storage.getItem(columnsKey(workspaceId))) ?? {};
  const out: Record<string, ColumnSettings> = {};
  for (const [status, raw] of Object.entries(stored)) {
    if (!raw || typeof raw !== "object") continue;
    const entry = raw as Record<string, unknown>;
    const limit = entry.wipLimit;
    out[status] = {
      wipLimit: typeof limit === "number" && Number.isFinite(limit) && limit >= 1 ? Math.floor(limit) : null,
      hideWhenEmpty: entry.hideWhenEmpty === true,
    };
  }
  return out;
}

export function columnSettings(columns: Readonly<Record<string, ColumnSettings>>, status: string): ColumnSettings {
  return columns[status] ?? { wipLimit: null, hideWhenEmpty: false };
}

/**
 * The WIP limit an edit leaves: an empty field clears it, a positive number is rounded
 * down, anything else (0, negatives, text, below 1 after rounding) keeps the previous one.
 */
export function nextWipLimit(previous: number | null, input: string): number | null {
  const text = input.trim();
  if (text === "") return null;
  const n = Number(text);
  if (!Number.isFinite(n)) return previous;
  const whole = Math.floor(n);
  return whole >= 1 ? whole : previous;
}

export function writeColumn(
  storage: KeyValueStore,
  workspaceId: string | null,
  status: string,
  change: Partial<ColumnSettings>,
): Record<string, ColumnSettings> {
  const columns = readColumns(storage, workspaceId);
  columns[status] = { ...columnSettings(columns, status), ...change };
  storage.setItem(columnsKey(workspaceId), JSON.stringify(columns));
  return columns;
}

/** A renamed status keeps its column's settings. */
export function renameColumn(storage: KeyValueStore, workspaceId: string | null, from: string, to: string): void {
  const columns = readColumns(storage, workspaceId);
  const kept = columns[from];
  if (!kept) return;
  delete columns[from];
  columns[to] = kept;
  storage.setItem(columnsKey(workspaceId), JSON.stringify(columns));
}

/** Board order: tasks with a `sort_order` first, ascending, then by creation time. */
export function compareBoardOrder(a: Task, b: Task): number {
  const ao = a.sort_order, bo = b.sort_order;
  if (ao !== null && bo !== null && ao !== bo) return ao - bo;
  if (ao !== null && bo === null) return -1;
  if (ao === null && bo !== null) return 1;
  return a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

export interface BoardColumn {
  status: TaskStatus;
  tasks: Task[];
  settings: ColumnSettings;
  overLimit: boolean;
}

/** One column per status in status order; titleless tasks are not on the board. */
export function boardColumns(
  tasks: readonly Task[],
  statuses: readonly TaskStatus[],
  columns: Readonly<Record<string, ColumnSettings>>,
): BoardColumn[] {
  const byStatus = new Map<string, Task[]>();
  for (const status of statuses) byStatus.set(status.id, []);
  for (const task of tasks) {
    if (!task.title) continue;
    byStatus.get(task.status)?.push(task);
  }
  const out: BoardColumn[] = [];
  for (const status of statuses) {
    const list = byStatus.get(status.id)!.sort(compareBoardOrder);
    const settings = columnSettings(columns, status.id);
    if (settings.hideWhenEmpty && list.length === 0) continue;
    out.push({ status, tasks: list, settings, overLimit: settings.wipLimit !== null && list.length > settings.wipLimit });
  }
  return out;
}

/** The order a dropped card takes between its new neighbours (the engine writes the same rule). */
export function dropSortOrder(previous: Task | null, next: Task | null): number {
  const p = previous?.sort_order ?? null;
  const n = next?.sort_order ?? null;
  if (previous && next) return p !== null && n !== null ? (p + n) / 2 : 0;
  if (next) return n !== null ? n - SORT_STEP : 0;
  if (previous) return p !== null ? p + SORT_STEP : 0;
  return 0;
}

export interface DropPlan {
  status: string;
  previousId: string | null;
  nextId: string | null;
  sortOrder: number;
}

/**
 * Where a card lands: before `beforeId` in its column, or at the end of the column when
 * no card is named. The moved card itself is not its own neighbour.
 */
export function planDrop(column: readonly Task[], status: string, movedId: string, beforeId: string | null): DropPlan {
  const others = column.filter((t) => t.id !== movedId);
  let at = others.length;
  if (beforeId) {
    const i = others.findIndex((t) => t.id === beforeId);
    if (i !== -1) at = i;
  }
  const previous = others[at - 1] ?? null;
  const next = others[at] ?? null;
  return { status, previousId: previous?.id ?? null, nextId: next?.id ?? null, sortOrder: dropSortOrder(previous, next) };
}

// ---- list view ----

export type Bucket = "overdue" | "today" | "tomorrow" | "thisWeek" | "later" | "noDate";
export const BUCKETS: readonly Bucket[] = ["overdue", "today", "tomorrow", "thisWeek", "later", "noDate"];

export function dueBucket(due: string | null, today: string): Bucket {
  const d = due ? dayNumber(due) : null;
  const t = dayNumber(today);
  if (d === null || t === null) return "noDate";
  const diff = d - t;
  if (diff < 0) return "overdue";
  if (diff === 0) return "today";
  if (diff === 1) return "tomorrow";
  if (diff <= 7) return "thisWeek";
  return "later";
}

const PRIORITY_RANK: Record<string, number> = { Urgent: 0, High: 1, Medium: 2, Low: 3 };

export function priorityRank(priority: string | null): number {
  return priority !== null && priority in PRIORITY_RANK ? PRIORITY_RANK[priority]! : 4;
}

export function priorityBadge(priority: string | null): { label: string; color: string } | null {
  switch (priority) {
    case "Urgent":
      return { label: "P0", color: "#ef4444" };
    case "High":
      return { label: "P1", color: "#f97316" };
    case "Medium":
      return { label: "P2", color: "#eab308" };
    case "Low":
      return { label: "P3", color: "#94a3b8" };
    default:
      return null;
  }
}

function compareListOrder(a: Task, b: Task): number {
  const ad = a.status === DONE_STATUS ? 1 : 0, bd = b.status === DONE_STATUS ? 1 : 0;
  if (ad !== bd) return ad - bd;
  const ak = a.due_date ?? "", bk = b.due_date ?? "";
  if (ak !== bk) {
    if (!ak) return 1;
    if (!bk) return -1;
    return ak < bk ? -1 : 1;
  }
  const pr = priorityRank(a.priority) - priorityRank(b.priority);
  if (pr !== 0) return pr;
  return (a.title ?? "").localeCompare(b.title ?? "");
}

export interface ListGroup {
  bucket: Bucket;
  tasks: Task[];
}

/** Tasks (optionally of one status) by due day against today; empty buckets are left out. */
export function groupByDue(tasks: readonly Task[], today: string, statusFilter: string | null = null): ListGroup[] {
  const groups = new Map<Bucket, Task[]>(BUCKETS.map((b) => [b, []]));
  for (const task of tasks) {
    if (statusFilter && task.status !== statusFilter) continue;
    groups.get(dueBucket(task.due_date, today))!.push(task);
  }
  return BUCKETS.filter((b) => groups.get(b)!.length > 0).map((bucket) => ({ bucket, tasks: groups.get(bucket)!.sort(compareListOrder) }));
}

// ---- task lists ----

export type ListScope = { kind: "all" } | { kind: "unassigned" } | { kind: "list"; id: string };

export function tasksInScope(tasks: readonly Task[], scope: ListScope): Task[] {
  if (scope.kind === "all") return [...tasks];
  if (scope.kind === "unassigned") return tasks.filter((t) => !t.task_list_id);
  return tasks.filter((t) => t.task_list_id === scope.id);
}

export function nextListColor(lists: readonly TaskList[]): string {
  return LIST_PALETTE[lists.length % LIST_PALETTE.length]!;
}

/** Swaps a list with its neighbour; the same array when it cannot move. */
export function moveList<T extends { id: string }>(lists: readonly T[], id: string, by: -1 | 1): T[] {
  const from = lists.findIndex((l) => l.id === id);
  const to = from + by;
  if (from === -1 || to < 0 || to >= lists.length) return [...lists];
  const next = [...lists];
  [next[from], next[to]] = [next[to]!, next[from]!];
  return next;
}

// ---- drag format ----

export function writeDrag(data: DataTransfer, task: Pick<Task, "id" | "title">): void {
  const title = (task.title ?? "").trim() || "Task";
  data.setData(TASK_ID_TYPE, task.id);
  data.setData(TASK_JSON_TYPE, JSON.stringify({ id: task.id, title }));
  data.setData("text/plain", title);
  data.effectAllowed = "move";
}

/** The dragged task's id: from the JSON type, else the id type, else the plain text. */
export function readDragId(data: Pick<DataTransfer, "getData">): string | null {
  const fromJson = (raw: string): string | null => {
    try {
      const value: unknown = JSON.parse(raw);
      if (value && typeof value === "object" && typeof (value as { id?: unknown }).id === "string") return (value as { id: string }).id;
    } catch {
      // not JSON
    }
    return null;
  };
  const json = data.getData(TASK_JSON_TYPE);
  const byJson = json ? fromJson(json) : null;
  if (byJson) return byJson;
  const id = data.getData(TASK_ID_TYPE);
  if (id) return id;
  const text = data.getData("text/plain").trim();
  if (!text) return null;
  return fromJson(text) ?? text;
}

// ---- keyboard ----

export interface BoardCursor {
  column: number;
  row: number;
}

/** The cursor after an arrow key, kept inside the board; Left/Right keep the row where they can. */
export function moveCursor(columns: readonly { tasks: readonly unknown[] }[], cursor: BoardCursor, key: string): BoardCursor {
  const clampRow = (col: number, row: number) => Math.max(0, Math.min(row, Math.max(0, columns[col]!.tasks.length - 1)));
  if (columns.length === 0) return cursor;
  let { column, row } = cursor;
  column = Math.max(0, Math.min(column, columns.length - 1));
  if (key === "ArrowUp") row -= 1;
  else if (key === "ArrowDown") row += 1;
  else if (key === "ArrowLeft") column = Math.max(0, column - 1);
  else if (key === "ArrowRight") column = Math.min(columns.length - 1, column + 1);
  return { column, row: clampRow(column, row) };
}

/**
 * What M moves and where: the selection when the focused card is part of it, else the
 * focused card alone, to the column after the first moved card's column.
 */
export function planKeyboardMove(
  columns: readonly BoardColumn[],
  focusedId: string,
  selected: ReadonlySet<string>,
): { ids: string[]; status: string } | null {
  const ids = selected.has(focusedId) ? [...selected] : [focusedId];
  const columnOf = (id: string) => columns.findIndex((c) => c.tasks.some((t) => t.id === id));
  // "First" is the first in board order: leftmost column, then top-most card.
  let first = -1;
  for (let c = 0; c < columns.length && first === -1; c++) if (columns[c]!.tasks.some((t) => ids.includes(t.id))) first = c;
  if (first === -1) first = columnOf(focusedId);
  const target = columns[first + 1];
  if (first === -1 || !target) return null;
  return { ids: ids.filter((id) => columnOf(id) !== -1), status: target.status.id };
}

/** Windowed rows of a long column: which cards to draw for a scroll position. */
export function visibleRange(count: number, scrollTop: number, viewport: number): { start: number; end: number } {
  if (count <= VIRTUALIZE_AFTER) return { start: 0, end: count };
  // A column that shrank under a kept scroll position still draws its last cards.
  scrollTop = Math.max(0, Math.min(scrollTop, count * CARD_HEIGHT - viewport));
  const start = Math.max(0, Math.floor(scrollTop / CARD_HEIGHT) - OVERSCAN_CARDS);
  const end = Math.min(count, Math.ceil((scrollTop + viewport) / CARD_HEIGHT) + OVERSCAN_CARDS);
  return { start, end };
}

import { describe, expect, it } from "vitest";
import type { Task, TaskList, TaskStatus } from "../../bridge";
import { MemoryStorage } from "../../platform/storage";
import {
  boardColumns,
  creationStatus,
  dueBucket,
  groupByDue,
  matchingPreset,
  moveCursor,
  nextWipLimit,
  planDrop,
  planKeyboardMove,
  readColumns,
  readDisplay,
  readDragId,
  readPanelOpen,
  readView,
  acceptStatusRename,
  todayIn,
  undoneStatus,
  visibleRange,
  writeColumn,
  columnsKey,
  renameColumn,
  DISPLAY_KEY,
} from "./model";

const STATUSES: TaskStatus[] = [
  { id: "Backlog", color: "#94a3b8", order: 0 },
  { id: "Todo", color: "#3b82f6", order: 1 },
  { id: "In Progress", color: "#f59e0b", order: 2 },
  { id: "Done", color: "#22c55e", order: 3 },
];

let seq = 0;
function task(over: Partial<Task>): Task {
  seq += 1;
  return {
    id: `t${seq}`,
    workspace_id: "ws",
    title: `Task ${seq}`,
    icon: null,
    created_at: `2026-01-01T00:00:${String(seq).padStart(2, "0")}Z`,
    updated_at: "2026-01-01T00:00:00Z",
    parent_id: null,
    status: "Todo",
    priority: null,
    due_date: null,
    assignees: [],
    assignee: null,
    labels: [],
    description: null,
    task_list_id: null,
    recurrence: null,
    sort_order: null,
    external_calendar: null,
    child_count: 0,
    completed_child_count: 0,
    derived_progress: null,
    ...over,
  };
}

const list = (over: Partial<TaskList["effective"]> = {}): TaskList => ({
  id: "l1",
  name: "Work",
  icon: null,
  color: null,
  templateId: "project",
  defaultView: null,
  defaultStatus: null,
  effective: { icon: "lucide:Kanban", color: "#60a5fa", defaultView: "board", defaultStatus: "Todo", ...over },
});

describe("list view buckets", () => {
  const today = "2026-03-10";
  it.each([
    ["2026-03-09", "overdue"],
    ["2026-03-10T08:30", "today"],
    ["2026-03-11", "tomorrow"],
    ["2026-03-17", "thisWeek"],
    ["2026-03-18", "later"],
    [null, "noDate"],
    ["2026-02-31", "noDate"],
    ["soon", "noDate"],
  ] as const)("%s is %s", (due, bucket) => {
    expect(dueBucket(due, today)).toBe(bucket);
  });

  it("hides empty buckets, keeps titleless tasks, orders open before done, by date, priority and title", () => {
    const tasks = [
      task({ title: "b", due_date: "2026-03-10", priority: "Low" }),
      task({ title: "done", due_date: "2026-03-10", status: "Done", priority: "Urgent" }),
      task({ title: "a", due_date: "2026-03-10", priority: "Low" }),
      task({ title: "urgent", due_date: "2026-03-10", priority: "Urgent" }),
      task({ title: "", due_date: "2026-03-10T09:00" }),
      task({ title: "z", due_date: null }),
    ];
    const groups = groupByDue(tasks, today);
    expect(groups.map((g) => g.bucket)).toEqual(["today", "noDate"]);
    expect(groups[0]!.tasks.map((t) => t.title)).toEqual(["urgent", "a", "b", "", "done"]);
    expect(groupByDue(tasks, today, "Done").map((g) => g.tasks.map((t) => t.title))).toEqual([["done"]]);
  });

  it("reads today in the given zone, and the device's day for an unknown one", () => {
    const instant = new Date("2026-03-10T23:30:00Z");
    expect(todayIn("Europe/Oslo", instant)).toBe("2026-03-11");
    expect(todayIn("America/New_York", instant)).toBe("2026-03-10");
    expect(todayIn("No/Such_Zone", instant)).toMatch(/^\d{4}-\d{2}-\d{2}$/);
    // The user's record's zone first; an unknown one gives way to the device preference.
    expect(todayIn(["America/New_York", "Europe/Oslo"], instant)).toBe("2026-03-10");
    expect(todayIn(["No/Such_Zone", "Europe/Oslo"], instant)).toBe("2026-03-11");
    expect(todayIn([null, "America/New_York"], instant)).toBe("2026-03-10");
  });
});

describe("board columns", () => {
  it("orders by sort_order then creation, drops titleless tasks, hides empty columns marked so and flags WIP overflow", () => {
    const late = task({ title: "no order" });
    const first = task({ title: "first", sort_order: -5 });
    const second = task({ title: "second", sort_order: 10 });
    const untitled = task({ title: "" });
    const columns = boardColumns([late, second, untitled, first, task({ status: "Done" })], STATUSES, {
      Backlog: { wipLimit: null, hideWhenEmpty: true },
      "In Progress": { wipLimit: null, hideWhenEmpty: true },
      Todo: { wipLimit: 2, hideWhenEmpty: false },
      Done: { wipLimit: 1, hideWhenEmpty: true },
    });
    expect(columns.map((c) => c.status.id)).toEqual(["Todo", "Done"]);
    expect(columns[0]!.tasks.map((t) => t.title)).toEqual(["first", "second", "no order"]);
    expect(columns[0]!.overLimit).toBe(true);
    expect(columns[1]!.overLimit).toBe(false);
  });

  it("drops a card between 10 and 20 at 15, at a column's end after 20 at 1044, alone at 0", () => {
    const a = task({ sort_order: 10 });
    const b = task({ sort_order: 20 });
    const moving = task({ sort_order: 5 });
    expect(planDrop([a, b, moving], "Todo", moving.id, b.id)).toEqual({ status: "Todo", previousId: a.id, nextId: b.id, sortOrder: 15 });
    expect(planDrop([a, b], "Todo", moving.id, null)).toMatchObject({ previousId: b.id, nextId: null, sortOrder: 1044 });
    expect(planDrop([a, b], "Todo", moving.id, a.id)).toMatchObject({ previousId: null, nextId: a.id, sortOrder: 10 - 1024 });
    expect(planDrop([], "Done", moving.id, null)).toMatchObject({ previousId: null, nextId: null, sortOrder: 0 });
    // Dropping a card on itself keeps its neighbours.
    expect(planDrop([a, moving, b], "Todo", moving.id, moving.id)).toMatchObject({ previousId: b.id, nextId: null });
  });

  it("stores WIP limits rounded down, keeps the old one for 0 or text, clears on empty", () => {
    expect(nextWipLimit(null, "2.7")).toBe(2);
    expect(nextWipLimit(3, "0")).toBe(3);
    expect(nextWipLimit(3, "0.5")).toBe(3);
    expect(nextWipLimit(3, "-4")).toBe(3);
    expect(nextWipLimit(3, "many")).toBe(3);
    expect(nextWipLimit(3, "  ")).toBeNull();
    const storage = new MemoryStorage();
    writeColumn(storage, "ws1", "Todo", { wipLimit: 2 });
    writeColumn(storage, "ws1", "Todo", { hideWhenEmpty: true });
    expect(readColumns(storage, "ws1")).toEqual({ Todo: { wipLimit: 2, hideWhenEmpty: true } });
    expect(storage.getItem("quorel:taskKanbanColumns:ws1")).not.toBeNull();
    expect(columnsKey(null)).toBe("quorel:taskKanbanColumns:__default__");
    renameColumn(storage, "ws1", "Todo", "Next");
    expect(readColumns(storage, "ws1")).toEqual({ Next: { wipLimit: 2, hideWhenEmpty: true } });
    storage.setItem(columnsKey("ws2"), '{"Todo":{"wipLimit":-1},"Done":"x"}');
    expect(readColumns(storage, "ws2")).toEqual({ Todo: { wipLimit: null, hideWhenEmpty: false } });
  });

  it("M moves both selected cards of Todo to the next column, or the focused card alone when it is not selected", () => {
    const a = task({ title: "a" });
    const b = task({ title: "b" });
    const c = task({ title: "c", status: "Backlog" });
    const columns = boardColumns([a, b, c], STATUSES, {});
    expect(planKeyboardMove(columns, a.id, new Set([a.id, b.id]))).toEqual({ ids: [a.id, b.id], status: "In Progress" });
    expect(planKeyboardMove(columns, c.id, new Set([a.id, b.id]))).toEqual({ ids: [c.id], status: "Todo" });
    const done = task({ title: "d", status: "Done" });
    expect(planKeyboardMove(boardColumns([done], STATUSES, {}), done.id, new Set())).toBeNull();
  });

  it("arrow keys stay inside the board and keep the row across columns where they can", () => {
    const columns = [{ tasks: [1, 2, 3] }, { tasks: [1] }, { tasks: [] }];
    expect(moveCursor(columns, { column: 0, row: 2 }, "ArrowRight")).toEqual({ column: 1, row: 0 });
    expect(moveCursor(columns, { column: 0, row: 2 }, "ArrowDown")).toEqual({ column: 0, row: 2 });
    expect(moveCursor(columns, { column: 0, row: 0 }, "ArrowUp")).toEqual({ column: 0, row: 0 });
    expect(moveCursor(columns, { column: 2, row: 0 }, "ArrowRight")).toEqual({ column: 2, row: 0 });
    expect(moveCursor(columns, { column: 0, row: 1 }, "ArrowLeft")).toEqual({ column: 0, row: 1 });
  });

  it("draws every card of a short column and a window with 4 extra cards of a long one", () => {
    expect(visibleRange(20, 5000, 400)).toEqual({ start: 0, end: 20 });
    expect(visibleRange(500, 0, 440)).toEqual({ start: 0, end: 9 });
    expect(visibleRange(500, 88 * 100, 440)).toEqual({ start: 96, end: 109 });
    expect(visibleRange(21, 88 * 30, 440)).toEqual({ start: 12, end: 21 });
  });
});

describe("stored view settings", () => {
  it("display flags default to true and presets match only when every value does", () => {
    const storage = new MemoryStorage();
    expect(matchingPreset(readDisplay(storage))).toBe("detailed");
    storage.setItem(DISPLAY_KEY, JSON.stringify({ showTags: false, showAssignees: false }));
    expect(matchingPreset(readDisplay(storage))).toBe("balanced");
    storage.setItem(DISPLAY_KEY, JSON.stringify({ showTags: false, showAssignees: "no" }));
    expect(readDisplay(storage).showAssignees).toBe(true);
    expect(matchingPreset(readDisplay(storage))).toBeNull();
    storage.setItem(DISPLAY_KEY, "{broken");
    expect(matchingPreset(readDisplay(storage))).toBe("detailed");
  });

  it("a selected list decides the view; the panel closes on narrow windows", () => {
    const storage = new MemoryStorage();
    expect(readView(storage, null)).toBe("board");
    storage.setItem("quorel:tasksView", "list");
    expect(readView(storage, null)).toBe("list");
    expect(readView(storage, list({ defaultView: "board" }))).toBe("board");
    expect(readPanelOpen(storage, 1200)).toBe(true);
    expect(readPanelOpen(storage, 820)).toBe(false);
    storage.setItem("quorel:tasksPanelOpen", "false");
    expect(readPanelOpen(storage, 1200)).toBe(false);
  });

  it("new tasks take the column, else the filter, else the list default, else the first status", () => {
    expect(creationStatus({ columnStatus: "Done", statusFilter: "Todo", statuses: STATUSES })).toBe("Done");
    expect(creationStatus({ statusFilter: "In Progress", list: list(), statuses: STATUSES })).toBe("In Progress");
    expect(creationStatus({ list: list({ defaultStatus: "Backlog" }), statuses: STATUSES })).toBe("Backlog");
    expect(creationStatus({ statuses: STATUSES })).toBe("Backlog");
    expect(creationStatus({ statuses: [] })).toBe("Todo");
    expect(undoneStatus([{ id: "Done", color: "", order: 0 }, { id: "Later", color: "", order: 1 }])).toBe("Later");
    expect(undoneStatus([{ id: "Done", color: "", order: 0 }])).toBe("Todo");
  });

  it("inline status renames refuse empty, unchanged and case-insensitive duplicates", () => {
    expect(acceptStatusRename(STATUSES, "Todo", "  ")).toBeNull();
    expect(acceptStatusRename(STATUSES, "Todo", "Todo")).toBeNull();
    expect(acceptStatusRename(STATUSES, "Todo", "done")).toBeNull();
    expect(acceptStatusRename(STATUSES, "Todo", "todo")).toBe("todo");
    expect(acceptStatusRename(STATUSES, "Todo", " Next ")).toBe("Next");
  });
});

describe("drag format", () => {
  const transfer = (data: Record<string, string>) => ({ getData: (type: string) => data[type] ?? "" });
  it.each([
    [{ "application/x-quorel-task": '{"id":"j","title":"x"}', "application/x-quorel-task-id": "i", "text/plain": "p" }, "j"],
    [{ "application/x-quorel-task": "{bad", "application/x-quorel-task-id": "i" }, "i"],
    [{ "text/plain": '{"id":"k"}' }, "k"],
    [{ "text/plain": " plain " }, "plain"],
    [{}, null],
  ])("%j gives %s", (data, id) => {
    expect(readDragId(transfer(data))).toBe(id);
  });
});

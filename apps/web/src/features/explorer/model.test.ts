import { describe, expect, it } from "vitest";
import type { ObjectView, PropertyView, Task } from "../../bridge";
import { MemoryStorage } from "../../platform/storage";
import {
  addFilter,
  addToFolder,
  applyPipeline,
  buildHierarchy,
  cellValue,
  clusterPoints,
  createFolder,
  creationPlan,
  defaultOperator,
  deleteFolder,
  effectiveSort,
  foundColumns,
  keys,
  loadingMode,
  migrateSortsOnce,
  naturalColumns,
  normaliseStatus,
  orderColumns,
  parentIds,
  parseLocation,
  passesFilter,
  previewImage,
  previewText,
  readColOrder,
  readFilters,
  readFolders,
  readHiddenCols,
  readListPreview,
  readSummaries,
  readView,
  reorderColumns,
  resolveType,
  shownCount,
  sortCollator,
  summarize,
  wantsNextWindow,
  type CellContext,
  type ExplorerFolder,
  type LoadingInput,
} from "./model";

const obj = (id: string, over: Partial<ObjectView> = {}): ObjectView => ({
  id,
  workspace_id: "w",
  type: "note",
  title: id,
  icon: null,
  cover: null,
  parent_id: null,
  created_by: null,
  updated_by: null,
  created_at: "2026-01-01T00:00:00.000Z",
  updated_at: "2026-01-01T00:00:00.000Z",
  is_deleted: false,
  deleted_at: null,
  is_template: false,
  ...over,
});

const prop = (object_id: string, key: string, value: Partial<PropertyView>): PropertyView => ({
  id: `${object_id}-${key}`,
  object_id,
  key,
  value_type: "text",
  value_text: null,
  value_num: null,
  value_date: null,
  value_bool: null,
  value_ref: null,
  ...value,
});

function context(rows: PropertyView[] = [], extra: Partial<CellContext> = {}): CellContext {
  const props = new Map<string, Map<string, PropertyView>>();
  for (const row of rows) {
    const m = props.get(row.object_id) ?? new Map<string, PropertyView>();
    m.set(row.key, row);
    props.set(row.object_id, m);
  }
  return { props, spaces: new Map(), collections: new Map(), tasks: new Map(), lists: new Map(), ...extra };
}

describe("remembered settings", () => {
  it.each([
    ["note", "kanban", "table"],
    ["note", "gallery", "gallery"],
    ["note", "map", "table"],
    ["note", "bogus", "table"],
    ["task", null, "kanban"],
    ["task", "gallery", "kanban"],
    ["backlog", "list", "list"],
    ["site", null, "map"],
    ["site", "hierarchy", "hierarchy"],
    ["images", null, "gallery"],
    ["links", null, "list"],
    ["quotes", "kanban", "list"],
  ])("view of %s stored as %s is %s", (type, stored, expected) => {
    const s = new MemoryStorage();
    if (stored) s.setItem(keys.view(type), stored);
    expect(readView(s, type)).toBe(expected);
  });

  it.each([
    ["nothing stored", null, null, { key: "updated_at", dir: "desc" }],
    ["type sort wins", '{"key":"title","dir":"asc"}', '{"key":"created_at","dir":"desc"}', { key: "title", dir: "asc" }],
    ["global default", null, '{"key":"created_at","dir":"desc"}', { key: "created_at", dir: "desc" }],
    ["bad dir", '{"key":"title","dir":"up"}', null, { key: "updated_at", dir: "desc" }],
    ["empty key", '{"key":"","dir":"asc"}', null, { key: "updated_at", dir: "desc" }],
    ["not JSON", "title", "{", { key: "updated_at", dir: "desc" }],
    ["a list", '["title","asc"]', null, { key: "updated_at", dir: "desc" }],
  ])("effective sort: %s", (_name, own, global, expected) => {
    const s = new MemoryStorage();
    if (own) s.setItem(keys.sort("note"), own);
    if (global) s.setItem("quorel:objectList:defaultSort", global);
    expect(effectiveSort(s, "note")).toEqual(expected);
  });

  it("removes stored created_at ascending sorts once per installation", () => {
    const s = new MemoryStorage();
    s.setItem(keys.sort("note"), '{"key":"created_at","dir":"asc"}');
    s.setItem(keys.sort("page"), '{"key":"title","dir":"asc"}');
    s.setItem(keys.sort("task"), '{"key":"created_at","dir":"desc"}');
    expect(migrateSortsOnce(s)).toEqual([keys.sort("note")]);
    expect(s.getItem(keys.sort("note"))).toBeNull();
    expect(s.getItem(keys.sort("page"))).not.toBeNull();
    expect(s.getItem(keys.sort("task"))).not.toBeNull();
    expect(s.getItem("quorel:objectList:sortMigrated:v1")).toBe("done");
    // A sort chosen after the migration stays.
    s.setItem(keys.sort("note"), '{"key":"created_at","dir":"asc"}');
    expect(migrateSortsOnce(s)).toEqual([]);
    expect(s.getItem(keys.sort("note"))).not.toBeNull();
  });

  it.each([
    ["not JSON", "[{", 0],
    ["an object", '{"key":"title"}', 0],
    ["a number", "7", 0],
    ["one good, one bad op, one not an object", '[{"id":"a","key":"title","label":"Title","op":"contains","value":"x","valueType":"text"},{"key":"title","op":"like","value":"x"},5]', 1],
  ])("filters stored as %s: %i read", (_name, raw, count) => {
    const s = new MemoryStorage();
    s.setItem(keys.filters("note"), raw);
    expect(readFilters(s, "note")).toHaveLength(count);
  });

  it("reads the other keys with their defaults for wrong shapes", () => {
    const s = new MemoryStorage();
    expect(readHiddenCols(s, "note")).toEqual(["created_at"]);
    s.setItem(keys.hiddenCols("note"), '["title","status"]');
    expect(readHiddenCols(s, "note")).toEqual(["status"]);
    s.setItem(keys.hiddenCols("note"), '"status"');
    expect(readHiddenCols(s, "note")).toEqual(["created_at"]);
    s.setItem(keys.colOrder("note"), "[1,2]");
    expect(readColOrder(s, "note")).toEqual([]);
    s.setItem(keys.summaries("note"), '{"title":"count","rating":"median","x":"sum"}');
    expect(readSummaries(s, "note")).toEqual({ title: "count", x: "sum" });
    for (const [raw, expected] of [
      ['{"lines":3,"showImage":true}', { lines: 3, showImage: true }],
      ['{"lines":4,"showImage":true}', { lines: 1, showImage: false }],
      ['{"lines":2}', { lines: 1, showImage: false }],
      ['{"lines":1.5,"showImage":false}', { lines: 1, showImage: false }],
    ] as const) {
      s.setItem(keys.listPreview("note"), raw);
      expect(readListPreview(s, "note")).toEqual(expected);
    }
  });
});

describe("full or windowed loading", () => {
  const base: LoadingInput = { type: "note", view: "table", hasFolders: false };
  it.each([
    ["a table", {}, "windowed"],
    ["a list", { view: "list" }, "windowed"],
    ["spaces", { type: "space" }, "windowed"],
    ["tasks", { type: "task" }, "full"],
    ["board", { type: "backlog", view: "kanban" }, "full"],
    ["hierarchy", { view: "hierarchy" }, "full"],
    ["folders", { hasFolders: true }, "full"],
  ] as const)("%s → %s", (_name, over, expected) => {
    expect(loadingMode({ ...base, ...over })).toBe(expected);
  });

  it("counts and asks for the next window", () => {
    expect(shownCount("windowed", 50_000, 160)).toBe(50_000);
    expect(shownCount("windowed", 10, 12)).toBe(12);
    expect(shownCount("windowed", null, 160)).toBe(160);
    expect(shownCount("full", 50_000, 7)).toBe(7);
    expect(wantsNextWindow(0, 800, 2400)).toBe(true);
    expect(wantsNextWindow(0, 800, 2401)).toBe(false);
  });
});

describe("columns", () => {
  it("finds property columns with their __schema labels, leaving out reserved and schema keys", () => {
    const rows = [
      prop("a", "rating", { value_num: 3 }),
      prop("a", "__schema", { value_text: '[{"key":"mood","label":"Mood"},{"key":"__x","label":"X"},{"key":"status","label":"S"}]' }),
      prop("b", "status", { value_text: "Done" }),
      prop("b", "space_id", { value_text: "s" }),
      prop("b", "url", { value_text: "http://x" }),
      prop("b", "mood", { value_text: "ok" }),
      prop("b", "collection_ids", { value_text: "c" }),
    ];
    const found = foundColumns(rows, new Set(["url"]));
    expect(found).toEqual([
      { key: "rating", label: "rating", isProp: true },
      { key: "mood", label: "Mood", isProp: true },
    ]);
    const natural = naturalColumns("task", [{ key: "rating", label: "Rating" }], found).map((c) => c.key);
    expect(natural).toEqual(["title", "__space", "__collections", "status", "priority", "due_date", "task_list_id", "labels", "rating", "mood", "updated_at", "created_at"]);
  });

  it("applies a stored order and moves a dropped column", () => {
    const natural = ["title", "__space", "rating", "updated_at", "created_at"].map((key) => ({ key }));
    expect(orderColumns(natural, ["rating", "gone", "title"]).map((c) => c.key)).toEqual(["rating", "title", "__space", "updated_at", "created_at"]);
    const keysOf = natural.map((c) => c.key);
    expect(reorderColumns([], keysOf, "created_at", "__space")).toEqual(["title", "created_at", "__space", "rating", "updated_at"]);
    // A stored order missing new columns gets them appended before the move.
    expect(reorderColumns(["rating", "title"], keysOf, "title", "rating")).toEqual(["title", "rating", "__space", "updated_at", "created_at"]);
  });
});

describe("cell values, filters, search and sort", () => {
  const task = (id: string, over: Partial<Task>): Task =>
    ({ id, status: "Todo", priority: null, due_date: null, labels: [], task_list_id: null, ...over }) as Task;
  const rows = [
    prop("a", "space_id", { value_text: "s1" }),
    prop("a", "collection_ids", { value_text: "c2, c1,gone" }),
    prop("a", "done", { value_type: "boolean", value_bool: null }),
    prop("b", "rating", { value_num: 10 }),
    prop("c", "rating", { value_num: 9 }),
    prop("b", "space_id", { value_text: "deleted-space" }),
  ];
  const ctx = context(rows, {
    spaces: new Map([["s1", "Home"]]),
    collections: new Map([
      ["c1", "beta"],
      ["c2", "Alpha"],
    ]),
    tasks: new Map([["a", task("a", { status: "Done", priority: "High", labels: ["x", "y"], task_list_id: "l1" })], ["b", task("b", { task_list_id: "gone" })]]),
    lists: new Map([["l1", "Sprint"]]),
  });

  it.each([
    ["a", "__space", "Home"],
    ["b", "__space", ""],
    ["a", "__collections", "Alpha,beta"],
    ["a", "done", "false"],
    ["b", "rating", "10"],
    ["a", "status", "Done"],
    ["a", "labels", "x,y"],
    ["a", "task_list_id", "Sprint"],
    ["b", "task_list_id", "gone"],
    ["c", "missing", ""],
  ])("%s's %s is %j", (id, key, expected) => {
    expect(cellValue(ctx, obj(id), key)).toBe(expected);
  });

  it.each([
    ["contains ignores case", "Hello World", "contains", "WORLD", true],
    ["eq ignores case", "Done", "eq", "done", true],
    ["eq is whole", "Done!", "eq", "done", false],
    ["before on dates", "2026-01-01", "before", "2026-02-01", true],
    ["before never matches empty", "", "before", "2026-02-01", false],
    ["after never matches empty", "", "after", "", false],
    ["after on dates", "2026-03-01", "after", "2026-02-01", true],
    ["after compares text as it is", "b", "after", "B", true],
  ] as const)("%s", (_name, value, op, filterValue, expected) => {
    expect(passesFilter(value, { op, value: filterValue })).toBe(expected);
  });

  it("scopes, filters, searches and sorts in that order", () => {
    const objects = [
      obj("a", { title: "Report 10" }),
      obj("b", { title: "report 2" }),
      obj("c", { title: "Émile" }),
      obj("d", { title: "deleted", is_deleted: true }),
      obj("e", { title: "template", is_template: true }),
    ];
    const run = (over: Partial<Parameters<typeof applyPipeline>[2]>) =>
      applyPipeline(objects, ctx, { type: "note", scopeSpaceId: null, filters: [], search: "", sort: { key: "title", dir: "asc" }, collator: sortCollator("en"), ...over }).map((o) => o.id);
    // Numeric-aware, case- and accent-blind.
    expect(run({})).toEqual(["c", "b", "a"]);
    expect(run({ sort: { key: "title", dir: "desc" } })).toEqual(["a", "b", "c"]);
    expect(run({ sort: { key: "rating", dir: "asc" } })).toEqual(["a", "c", "b"]);
    expect(run({ search: "  REPORT " })).toEqual(["b", "a"]);
    expect(run({ scopeSpaceId: "s1" })).toEqual(["a"]);
    expect(run({ type: "space", scopeSpaceId: "s1" })).toEqual(["c", "b", "a"]);
    expect(run({ filters: [{ id: "1", key: "rating", label: "", op: "after", value: "", valueType: "text" }] })).toEqual(["c", "b"]);
  });

  it("ranks priority and status instead of comparing their texts", () => {
    const tasks = new Map(
      [
        ["p", task("p", { priority: "Low", status: "Done" })],
        ["q", task("q", { priority: "Urgent", status: "Backlog" })],
        ["r", task("r", { priority: null, status: "Weird" })],
        ["s", task("s", { priority: "Medium", status: "In Progress" })],
      ] as const,
    );
    const c = context([], { tasks });
    const objects = ["p", "q", "r", "s"].map((id) => obj(id));
    const order = (key: string) => applyPipeline(objects, c, { type: "task", scopeSpaceId: null, filters: [], search: "", sort: { key, dir: "desc" }, collator: sortCollator() }).map((o) => o.id);
    expect(order("priority")).toEqual(["q", "s", "p", "r"]);
    expect(order("status")).toEqual(["p", "s", "q", "r"]);
  });
});

describe("filter editing", () => {
  it.each([
    [{ key: "title", label: "", valueType: "text" }, "contains"],
    [{ key: "updated_at", label: "", valueType: "date" }, "after"],
    [{ key: "__space", label: "", valueType: "select", options: ["A"] }, "eq"],
    [{ key: "__collections", label: "", valueType: "select", options: [], defaultOp: "contains" as const }, "contains"],
    [{ key: "visited", label: "", valueType: "boolean" }, "eq"],
    [{ key: "rating", label: "", valueType: "number" }, "contains"],
  ])("default operator of %o is %s", (field, op) => {
    expect(defaultOperator(field)).toBe(op);
  });

  it("adds a filter only with a value, except for booleans", () => {
    const title = { key: "title", label: "Title", valueType: "text" };
    expect(addFilter([], title, "contains", "  ")).toEqual([]);
    expect(addFilter([], title, "contains", "x", "id1")).toEqual([{ id: "id1", key: "title", label: "Title", op: "contains", value: "x", valueType: "text" }]);
    expect(addFilter([], { key: "visited", label: "Visited", valueType: "boolean" }, "eq", "", "id2")[0]?.value).toBe("false");
  });
});

describe("summary row", () => {
  it.each([
    ["count counts every object", "count", ["", null, "a"], "3"],
    ["unique skips empty", "unique", ["a", "a", "", null, "b"], "2"],
    ["sum of non-numbers", "sum", ["x", "y", ""], "—"],
    ["sum skips non-numbers", "sum", ["1.5", "x", "2"], "3.5"],
    ["sum without float noise", "sum", ["0.1", "0.2"], "0.3"],
    ["avg has two decimals", "avg", ["1", "2"], "1.50"],
    ["min", "min", ["3", "-2", "x"], "-2"],
    ["max", "max", ["3", "-2", "x"], "3"],
    ["max of nothing", "max", [], "—"],
  ] as const)("%s", (_name, id, values, expected) => {
    expect(summarize(id, values)).toBe(expected);
  });
});

describe("explorer folders", () => {
  const f = (id: string, parentId: string | null, objectIds: string[] = [], section = "note"): ExplorerFolder => ({ id, name: id, section, parentId, objectIds });

  it("deleting a folder moves its sub-folders up one level and unfolders its objects", () => {
    const folders = [f("top", null), f("mid", "top", ["o1"]), f("leaf", "mid"), f("leaf2", "mid")];
    expect(deleteFolder(folders, "mid")).toEqual([f("top", null), f("leaf", "top"), f("leaf2", "top")]);
    expect(deleteFolder(folders, "top").find((x) => x.id === "mid")?.parentId).toBeNull();
  });

  it("keeps an object in at most one folder of a section", () => {
    const folders = [f("a", null, ["o1", "o2"]), f("b", null), f("other", null, ["o1"], "page")];
    const next = addToFolder(folders, "b", ["o1"]);
    expect(next.map((x) => x.objectIds)).toEqual([["o2"], ["o1"], ["o1"]]);
  });

  it("creates only with a trimmed name and reads stored folders defensively", () => {
    expect(createFolder([], "note", "   ")).toEqual([]);
    expect(createFolder([], "note", " Work ", null, "x")).toEqual([{ id: "x", name: "Work", section: "note", parentId: null, objectIds: [] }]);
    const s = new MemoryStorage();
    s.setItem(keys.folders("w"), '[{"section":"note","objectIds":["a","a",3]},{"name":"no section"},"x"]');
    const read = readFolders(s, "w");
    expect(read).toHaveLength(1);
    expect(read[0]).toMatchObject({ name: "Folder", section: "note", parentId: null, objectIds: [] });
    expect(read[0]!.id).toHaveLength(15);
    s.setItem(keys.folders("w"), "{oops");
    expect(readFolders(s, "w")).toEqual([]);
  });
});

describe("hierarchy", () => {
  it("adds ancestors, stops at deleted ancestors and cycles, and starts every parent expanded", () => {
    const all = [
      obj("root"),
      obj("mid", { parent_id: "root" }),
      obj("leaf", { parent_id: "mid" }),
      obj("orphan", { parent_id: "gone" }),
      obj("dead", { is_deleted: true }),
      obj("underDead", { parent_id: "dead" }),
      obj("x", { parent_id: "y" }),
      obj("y", { parent_id: "x" }),
    ];
    const byId = new Map(all.map((o) => [o.id, o]));
    const listed = ["leaf", "orphan", "underDead", "x"].map((id) => byId.get(id)!);
    const roots = buildHierarchy(listed, byId);
    const shape = (n: ReturnType<typeof buildHierarchy>[number]): unknown => (n.children.length ? { [n.object.id]: n.children.map(shape) } : n.object.id);
    expect(roots.map(shape)).toEqual([{ root: [{ mid: ["leaf"] }] }, "orphan", "underDead", { y: ["x"] }]);
    expect(roots[0]!.ancestor).toBe(true);
    expect(parentIds(roots).sort()).toEqual(["mid", "root", "y"]);
  });
});

describe("creation and routes", () => {
  it.each([
    ["", "Backlog"],
    ["Ideas", "Backlog"],
    ["to do", "Todo"],
    ["IN_PROGRESS", "In Progress"],
    ["inprogress", "In Progress"],
    ["blocked", "Blocked"],
    ["Completed", "Done"],
    ["Review", "Review"],
  ])("board add status %j → %j", (status, expected) => {
    expect(normaliseStatus(status)).toBe(expected);
  });

  it("asks for a place's details only without folder and scope", () => {
    expect(creationPlan("site", null, null)).toEqual({ kind: "details" });
    expect(creationPlan("site", "f", null)).toEqual({ kind: "create", spaceId: null, folderId: "f" });
    expect(creationPlan("note", null, "s")).toEqual({ kind: "create", spaceId: "s", folderId: null });
    expect(creationPlan("space", null, "s")).toEqual({ kind: "create", spaceId: null, folderId: null });
  });

  it("resolves built-in, custom:<id> and named types", () => {
    const types = [{ id: "t1", name: "Recipes" }];
    const builtIn = (t: string) => t === "note";
    expect(resolveType("note", builtIn, types)).toEqual({ type: "note", customId: null });
    expect(resolveType("custom:t1", builtIn, types)).toEqual({ type: "custom:t1", customId: "t1" });
    expect(resolveType("recipes", builtIn, types)).toEqual({ type: "custom:t1", customId: "t1" });
    expect(resolveType("custom:nope", builtIn, types)).toBeNull();
    expect(resolveType("Widgets", builtIn, types)).toBeNull();
  });

  it.each([
    ['{"lat":59.9,"lng":10.7,"label":"Oslo"}', { lat: 59.9, lng: 10.7, label: "Oslo" }],
    ["59.9, 10.7", { lat: 59.9, lng: 10.7 }],
    ['{"lat":91,"lng":0}', null],
    ["-33.9,151.2", { lat: -33.9, lng: 151.2 }],
    ["Oslo", null],
  ])("location %s", (text, expected) => {
    expect(parseLocation(text)).toEqual(expected);
  });

  it("clusters points by grid cell at their mean", () => {
    const clusters = clusterPoints(
      [
        { x: 1, y: 1, item: "a" },
        { x: 9, y: 3, item: "b" },
        { x: 100, y: 100, item: "c" },
      ],
      40,
    );
    expect(clusters).toEqual([
      { x: 5, y: 2, items: ["a", "b"] },
      { x: 100, y: 100, items: ["c"] },
    ]);
  });
});

describe("previews", () => {
  it("joins block texts with spaces, cuts at 280 and finds the first image depth-first", () => {
    const doc = {
      type: "doc",
      content: [
        { type: "heading", content: [{ type: "text", text: "Title" }] },
        { type: "paragraph", content: [{ type: "text", text: "one" }, { type: "text", text: "two" }] },
        { type: "bulletList", content: [{ type: "listItem", content: [{ type: "paragraph", content: [{ type: "image", attrs: { src: "a.png" } }] }] }] },
        { type: "imageUpload", attrs: { src: "b.png" } },
        { type: "paragraph", content: [{ type: "text", text: "x".repeat(400) }] },
      ],
    };
    const text = previewText(doc);
    expect(text.startsWith("Title onetwo x")).toBe(true);
    expect(text).toHaveLength(280);
    expect(previewImage(doc)).toBe("a.png");
    expect(previewImage({ type: "doc", content: [] })).toBeNull();
  });
});

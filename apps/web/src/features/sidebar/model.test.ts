import { describe, expect, it } from "vitest";
import type { ObjectView } from "../../bridge";
import { DEFAULT_ENTRY_ORDER, flattenRows, isSectionOpen, moveEntry, openStateKey, readEntryOrder, readNavOrder, type FlattenInput } from "./model";

function store(values: Record<string, string> = {}) {
  const map = new Map(Object.entries(values));
  return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v), map };
}

function obj(id: string, extra: Partial<ObjectView> = {}): ObjectView {
  return {
    id, workspace_id: "ws", type: "page", title: id, icon: null, cover: null, parent_id: null, created_by: null, updated_by: null,
    created_at: "2026-01-01T00:00:00.000Z", updated_at: "2026-01-01T00:00:00.000Z", is_deleted: false, deleted_at: null, is_template: false,
    ...extra,
  };
}

function input(objects: ObjectView[], over: Partial<FlattenInput> = {}): FlattenInput {
  return {
    order: DEFAULT_ENTRY_ORDER, visibleNav: new Set(["home"]), hiddenSections: new Set(), isOpen: () => true,
    collapsedNodes: new Set(), objects: new Map(objects.map((o) => [o.id, o])), lists: {}, spaceAssignments: new Map(), showTaskLists: true,
    ...over,
  };
}

describe("entry order", () => {
  it("reads stored orders by the rules", () => {
    const cases: Array<[string, string | undefined, (order: string[]) => void]> = [
      ["nothing stored", undefined, (o) => expect(o).toEqual([...DEFAULT_ENTRY_ORDER])],
      ["only unknown ids", JSON.stringify(["nope", "nav:gone"]), (o) => expect(o).toEqual([...DEFAULT_ENTRY_ORDER])],
      ["saved before recentlyEdited", JSON.stringify(DEFAULT_ENTRY_ORDER.filter((id) => id !== "recentlyEdited")), (o) => expect(o.indexOf("recentlyEdited")).toBe(o.indexOf("recent") + 1)],
      ["extra dividers are kept", JSON.stringify(["__divider__2", "spaces"]), (o) => expect(o[0]).toBe("__divider__2")],
    ];
    for (const [name, raw, check] of cases) {
      const s = store(raw === undefined ? {} : { "quorel:sectionOrder": raw, "quorel:sectionOrder:pinnedAtTopFix:v1": "1" });
      const { order } = readEntryOrder(s);
      check(order);
      expect(new Set(order).size, name).toBe(order.length);
    }
  });

  it("moves pinned to the top once per device", () => {
    const s = store({ "quorel:sectionOrder": JSON.stringify(["favorites", "pinned"]) });
    const first = readEntryOrder(s);
    expect(first.fixed).toBe(true);
    expect(first.order[0]).toBe("pinned");
    s.setItem("quorel:sectionOrder:pinnedAtTopFix:v1", "1");
    expect(readEntryOrder(s).fixed).toBe(false);
  });

  it("reads the navigation order with the renamed sharing entry", () => {
    const order = readNavOrder(JSON.stringify(["graf", "published", "home", "graf"]));
    expect(order.slice(0, 3)).toEqual(["graf", "sharing", "home"]);
    expect(order).toHaveLength(15);
    expect(readNavOrder("not json")).toHaveLength(15);
  });

  it("moves entries by keyboard steps and onto a drop target", () => {
    expect(moveEntry(["a", "b", "c"], "c", -1)).toEqual(["a", "c", "b"]);
    expect(moveEntry(["a", "b", "c"], "a", -1)).toEqual(["a", "b", "c"]);
    expect(moveEntry(["a", "b", "c"], "c", "a")).toEqual(["c", "a", "b"]);
  });

  it("keeps open states under their keys, collapsed leaving only the header", () => {
    const s = store();
    expect(isSectionOpen(s, "favorites")).toBe(true);
    expect(isSectionOpen(s, "recent")).toBe(false);
    s.setItem(openStateKey("favorites"), "collapsed");
    expect(s.map.get("quorel:ui:section:sidebar:favorites")).toBe("collapsed");
    const rows = flattenRows(input([obj("f")], { order: ["favorites"], lists: { favorites: ["f"] }, isOpen: (id) => isSectionOpen(s, id) }));
    expect(rows.map((r) => r.kind)).toEqual(["widget-header"]);
    expect(openStateKey("sharedWithMe")).toBe("quorel:ui:section:sidebar:shared");
  });
});

describe("flattening", () => {
  const nodes = (rows: ReturnType<typeof flattenRows>) =>
    rows.flatMap((r) => (r.kind === "tree-node" ? [`${r.sectionId}:${r.objectId}@${r.depth}`] : []));

  it("shows an object that is a favourite and a favourite's child once, under its parent", () => {
    const rows = flattenRows(input([obj("p"), obj("c", { parent_id: "p" })], { order: ["favorites"], lists: { favorites: ["c", "p"] } }));
    expect(nodes(rows)).toEqual(["favorites:p@0", "favorites:c@1"]);
  });

  it("shows an object assigned to a space and a child of it once", () => {
    const objects = [obj("s", { type: "space" }), obj("a", { parent_id: "s" }), obj("b"), obj("gone", { is_deleted: true })];
    const rows = flattenRows(
      input(objects, { order: ["spaces"], spaceAssignments: new Map([["a", "s"], ["b", "s"], ["gone", "s"]]) }),
    );
    expect(nodes(rows)).toEqual(["spaces:s@0", "spaces:a@1", "spaces:b@1"]);
  });

  it("leaves hidden sections and invisible navigation out, and stops at collapsed nodes", () => {
    const objects = [obj("s", { type: "space" }), obj("a", { parent_id: "s" })];
    const rows = flattenRows(
      input(objects, { order: ["favorites", "nav:home", "nav:graf", "chat", "spaces", "__divider__"], hiddenSections: new Set(["favorites"]), collapsedNodes: new Set(["spaces/s"]) }),
    );
    expect(rows.map((r) => r.key.split("@")[0])).toEqual(["nav:home", "section:spaces", "spaces/s", "__divider__"]);
  });

  it("lists journal entries by type or date title, never templates or deleted ones", () => {
    const objects = [obj("d", { type: "daily" }), obj("n", { type: "note", title: "2026-03-15" }), obj("x", { type: "note", title: "2026-3-15" }), obj("t", { type: "daily", is_template: true })];
    expect(nodes(flattenRows(input(objects, { order: ["daily"] })))).toEqual(["daily:d@0", "daily:n@0"]);
  });
});

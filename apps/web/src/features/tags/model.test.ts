import { describe, expect, it } from "vitest";
import type { TaggedObject } from "../../bridge";
import { DEFAULT_SORT, readTagSort, readTagView, sortTagIndex, sortTagged, tagCollator, tagPath, writeTagSort } from "./model";

function store(entries: Record<string, string> = {}) {
  const map = new Map(Object.entries(entries));
  return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v), map };
}

const object = (id: string, fields: Partial<TaggedObject>): TaggedObject => ({
  id,
  title: null,
  icon: null,
  type: "page",
  created_at: "2026-01-01T00:00:00.000Z",
  updated_at: "2026-01-01T00:00:00.000Z",
  ...fields,
});

describe("tag index order", () => {
  it("puts higher counts first, then names in locale order regardless of case and accents", () => {
    const sorted = sortTagIndex(
      [
        { tag: "beta", count: 2 },
        { tag: "Zeta", count: 5 },
        { tag: "alpha", count: 2 },
        { tag: "Émile", count: 2 },
        { tag: "Alpha", count: 2 },
        { tag: "item10", count: 1 },
        { tag: "item2", count: 1 },
      ],
      tagCollator("en"),
    );
    expect(sorted.map((t) => t.tag)).toEqual(["Zeta", "Alpha", "alpha", "beta", "Émile", "item2", "item10"]);
  });
});

describe("tag screen sort", () => {
  const collator = tagCollator("en");
  const objects = [
    object("a", { title: "Report 10", type: "task", created_at: "2026-03-01T00:00:00.000Z" }),
    object("b", { title: "report 2", type: "page", created_at: "2026-01-01T00:00:00.000Z" }),
    object("c", { title: null, type: "note", created_at: "2026-02-01T00:00:00.000Z" }),
    object("d", { title: "Ärende", type: "custom:x", created_at: "2026-02-01T00:00:00.000Z" }),
  ];
  const cases: [string, Parameters<typeof sortTagged>[1], string[]][] = [
    ["title ascending: untitled first, 2 before 10, accents ignored", { key: "title", dir: "asc" }, ["c", "d", "b", "a"]],
    ["title descending", { key: "title", dir: "desc" }, ["a", "b", "d", "c"]],
    ["created ascending, equal times by id", { key: "created_at", dir: "asc" }, ["b", "c", "d", "a"]],
    ["type descending", { key: "type", dir: "desc" }, ["a", "b", "c", "d"]],
  ];
  for (const [name, sort, ids] of cases) {
    it(name, () => expect(sortTagged(objects, sort, collator).map((o) => o.id)).toEqual(ids));
  }
});

describe("per-tag preferences", () => {
  it("reads the stored view and sort, anything else as the defaults", () => {
    const cases: [string | undefined, typeof DEFAULT_SORT][] = [
      [undefined, DEFAULT_SORT],
      ['{"key":"title","dir":"desc"}', { key: "title", dir: "desc" }],
      ['{"key":"priority","dir":"desc"}', DEFAULT_SORT],
      ['{"key":"title","dir":"up"}', DEFAULT_SORT],
      ['{"key":"title"}', DEFAULT_SORT],
      ["not json", DEFAULT_SORT],
      ["null", DEFAULT_SORT],
    ];
    for (const [raw, want] of cases) {
      expect(readTagSort(store(raw === undefined ? {} : { "quorel:tagSort:x": raw }), "x")).toEqual(want);
    }
    expect(readTagView(store({ "quorel:tagView:x": "gallery" }), "x")).toBe("gallery");
    expect(readTagView(store({ "quorel:tagView:x": "board" }), "x")).toBe("list");
    expect(readTagView(store({ "quorel:tagView:X": "gallery" }), "x")).toBe("list");
  });

  it("keeps each tag's sort under its own key", () => {
    const s = store();
    writeTagSort(s, "a/b c", { key: "type", dir: "desc" });
    expect(s.map.get("quorel:tagSort:a/b c")).toBe('{"key":"type","dir":"desc"}');
    expect(readTagSort(s, "a/b c")).toEqual({ key: "type", dir: "desc" });
    expect(tagPath("a/b c")).toBe("/tags/a%2Fb%20c");
  });
});

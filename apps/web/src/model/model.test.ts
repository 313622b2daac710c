import { describe, expect, it } from "vitest";
import { en } from "../i18n/en";
import { BUILTIN_TYPES, builtinType, defaultSchema, NO_BODY_TYPES, OPTIONAL_TYPES, starterTemplates } from "./builtinTypes";
import { blockTexts, isDoc, paragraphDoc } from "./document";
import { newId } from "./ids";
import { MemoryStorage } from "../platform/storage";
import { currentWorkspaceId, LAST_WORKSPACE_KEY, LOCAL_WORKSPACE_KEY } from "./workspace";

describe("built-in type registry", () => {
  it("is the engine's data file, in registry order, with every label translated", () => {
    expect(BUILTIN_TYPES.slice(0, 4).map((t) => t.type)).toEqual(["page", "note", "daily", "task"]);
    expect(BUILTIN_TYPES).toHaveLength(26);
    const table = en.objectTypes as Record<string, string>;
    for (const entry of BUILTIN_TYPES) {
      expect(entry.labelKey).toBe(`objectTypes.${entry.type}`);
      expect(entry.pluralKey).toBe(`objectTypes.${entry.type}Plural`);
      expect(table[entry.type], entry.type).toBeTruthy();
      expect(table[`${entry.type}Plural`], entry.type).toBeTruthy();
    }
    expect(OPTIONAL_TYPES).toEqual(["people", "meetings", "trips", "projects", "images", "quotes", "links", "backlog", "habit", "transaction", "site"]);
    expect(NO_BODY_TYPES).toEqual(["database", "collection", "canvas", "bookmark", "file"]);
  });

  it("hands out copies of default schemas and templates, and hides templates of hidden types", () => {
    const schema = defaultSchema("projects");
    expect(schema[0]).toMatchObject({ key: "status", value_type: "select", inHeader: true, required: false });
    schema[0]!.options!.push("Mutated");
    expect(defaultSchema("projects")[0]!.options).toEqual(["Idea", "Planned", "In progress", "Blocked", "Done"]);
    expect(defaultSchema("page")).toEqual([]);
    expect(builtinType("custom:abc")).toBeNull();

    const all = starterTemplates().map((t) => t.id);
    expect(all).toContain("builtin-people-profile");
    expect(all).toHaveLength(12);
    expect(starterTemplates(["people", "habit"]).map((t) => t.id)).not.toContain("builtin-people-profile");
    expect(starterTemplates(["people", "habit"])).toHaveLength(10);
    expect(starterTemplates().every((t) => isDoc(t.content))).toBe(true);
  });
});

describe("document helpers", () => {
  it("builds one paragraph and reads back the text of nested blocks", () => {
    expect(paragraphDoc("")).toEqual({ type: "doc", content: [{ type: "paragraph" }] });
    const doc = {
      type: "doc",
      content: [
        { type: "heading", attrs: { level: 2 }, content: [{ type: "text", text: "Plan" }] },
        { type: "paragraph", content: [{ type: "text", text: "a " }, { type: "text", marks: [{ type: "bold" }], text: "b" }, { type: "hardBreak" }, { type: "text", text: "c" }] },
        { type: "bulletList", content: [{ type: "listItem", content: [{ type: "paragraph", content: [{ type: "text", text: "one" }] }] }] },
        { type: "paragraph" },
      ],
    };
    expect(isDoc(doc)).toBe(true);
    expect(blockTexts(doc as never)).toEqual(["Plan", "a b\nc", "one", ""]);
    expect(isDoc({ type: "doc" })).toBe(false);
    expect(isDoc("{}")).toBe(false);
  });

  it("makes 15-character identifiers from the alphabet", () => {
    expect(newId((bytes) => bytes.fill(255))).toBe("ddddddddddddddd");
    expect(newId()).toMatch(/^[a-z0-9]{15}$/);
  });
});

describe("currentWorkspaceId", () => {
  it.each([
    [{ [LAST_WORKSPACE_KEY]: "active", [LOCAL_WORKSPACE_KEY]: "local" }, "active"],
    [{ [LOCAL_WORKSPACE_KEY]: "local" }, "local"],
    [{ [LAST_WORKSPACE_KEY]: "  ", [LOCAL_WORKSPACE_KEY]: "local" }, "local"],
  ])("%o -> %s", (stored, expected) => {
    const storage = new MemoryStorage();
    for (const [key, value] of Object.entries(stored)) storage.setItem(key, value);
    expect(currentWorkspaceId(storage)).toBe(expected);
    expect(storage.getItem(LAST_WORKSPACE_KEY)).toBe(expected);
  });

  it("creates one default local workspace id and keeps it", () => {
    const storage = new MemoryStorage();
    const first = currentWorkspaceId(storage);
    expect(first).toMatch(/^[a-z0-9]{15}$/);
    expect(storage.getItem(LOCAL_WORKSPACE_KEY)).toBe(first);
    expect(currentWorkspaceId(storage)).toBe(first);
  });
});

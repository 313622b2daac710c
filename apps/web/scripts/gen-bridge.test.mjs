import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { loadTables, render } from "./gen-bridge.mjs";

function tables(files) {
  const dir = mkdtempSync(join(tmpdir(), "gen-bridge-"));
  return files.map((content, index) => {
    const path = join(dir, `t${index}.json`);
    writeFileSync(path, typeof content === "string" ? content : JSON.stringify(content));
    return path;
  });
}

const host = {
  types: { Rec: { "name": "string", "note?": "string | null" } },
  commands: {
    host_read: { args: { path: "string", bytes: "bytes", recursive: "boolean|null" }, result: "Rec[]" },
  },
  hostEvents: { "quorel-x": "Rec" },
  pageEvents: { "quorel-close-capture": "null" },
};
const engine = {
  types: { Rec: { "name": "string", "note?": "string | null" }, Other: { n: "number" } },
  commands: { engine_count: { args: {}, result: "Other" } },
};

describe("gen-bridge", () => {
  it("merges the host and engine tables and skips a missing file", () => {
    const [a, b] = tables([host, engine]);
    const text = render(loadTables([a, b, "/nonexistent/core/commands.json"]));
    expect(text).toContain("note?: string | null;");
    expect(text).toContain("host_read: { args: { path: string; bytes: number[]; recursive: boolean | null }; result: Rec[] };");
    expect(text).toContain("engine_count: { args: Record<string, never>; result: Other };");
    expect(text).toContain('"quorel-x": Rec;');
    expect(text).toContain('COMMAND_NAMES = ["host_read","engine_count"]');
  });

  it.each([
    ["a command defined in both tables", [host, { commands: { host_read: { args: {}, result: "null" } } }], /host_read" is defined in both/],
    ["a record defined differently", [host, { types: { Rec: { name: "number" } } }], /Rec" is defined in both/],
    ["an unknown argument type", [{ commands: { c: { args: { a: "text" }, result: "null" } } }], /unknown argument type "text"/],
    ["an unknown record in a result", [{ commands: { c: { args: {}, result: "Missing | null" } } }], /unknown type "Missing"/],
    ["a table that is not JSON", ["{ nope"], /t0\.json/],
  ])("rejects %s", (_name, files, message) => {
    expect(() => render(loadTables(tables(files)))).toThrow(message);
  });
});

import { describe, expect, it } from "vitest";
import { diffLines, hasChanges, inTimeOrder, shownParts, textProjection, versionDifference } from "./diff";
import { ageOf, authorOf, canExpand, chooseForCompare } from "./timeline";

const p = (text: string) => ({ type: "paragraph", content: [{ type: "text", text }] });
const doc = (...blocks: unknown[]) => ({ type: "doc", content: blocks });
const version = (saved_at: string, content: unknown, extra: { title?: string | null; properties?: unknown } = {}) => ({
  saved_at,
  content: JSON.stringify(content),
  title: extra.title ?? "T",
  properties: extra.properties ?? null,
});

describe("text projection", () => {
  it("puts each text on a line, a blank line after each block, and collapses blank runs", () => {
    const tree = doc(
      { type: "heading", attrs: { level: 1 }, content: [{ type: "text", text: "Title" }] },
      { type: "bulletList", content: [{ type: "listItem", content: [p("one")] }, { type: "listItem", content: [p("two")] }] },
      { type: "paragraph", content: [{ type: "text", text: "bold", marks: [{ type: "bold" }] }, { type: "text", text: " tail" }] },
      { type: "horizontalRule" },
      { type: "callout", content: [p("inside")] },
    );
    expect(textProjection(JSON.stringify(tree))).toBe("Title\n\none\n\ntwo\n\nbold\n tail\n\ninside");
    // Stored twice encoded, or empty.
    expect(textProjection(JSON.stringify(JSON.stringify(doc(p("x")))))).toBe("x");
    expect(textProjection(JSON.stringify(doc()))).toBe("");
  });
});

describe("line diff", () => {
  it.each([
    ["identical", "a\nb", "a\nb", [["unchanged", "a\nb\n"]]],
    ["from nothing", "", "a\nb", [["added", "a\nb\n"]]],
    ["to nothing", "a", "", [["removed", "a\n"]]],
    ["changed last line", "a\nb", "a\nc", [["unchanged", "a\n"], ["removed", "b\n"], ["added", "c\n"]]],
    ["a line added at the end leaves the last line alone", "a", "a\n\nb", [["unchanged", "a\n"], ["added", "\nb\n"]]],
    // The common subsequence of repeated lines: only the middle "x" goes, not a run of them.
    ["repeated lines", "x\ny\nx\ny\nx\n", "x\ny\ny\nx\n", [["unchanged", "x\ny\n"], ["removed", "x\n"], ["unchanged", "y\nx\n"]]],
    ["interleaved", "a\nb\nc\nd\n", "b\nX\nd\nY\n", [["removed", "a\n"], ["unchanged", "b\n"], ["removed", "c\n"], ["added", "X\n"], ["unchanged", "d\n"], ["added", "Y\n"]]],
  ])("%s", (_name, before, after, expected) => {
    expect(diffLines(before, after).map((part) => [part.kind, part.text])).toEqual(expected);
  });

  it("is a common subsequence of maximal length on repeated lines", () => {
    const before = ["a", "b", "a", "b", "a", "c", "a"].join("\n");
    const after = ["b", "a", "a", "b", "c", "b", "a"].join("\n");
    const parts = diffLines(before, after);
    const kept = parts.filter((x) => x.kind === "unchanged").map((x) => x.text.split(/(?<=\n)/).filter(Boolean).length);
    expect(kept.reduce((s, n) => s + n, 0)).toBe(5);
    // Replaying the parts gives back both texts.
    expect(parts.filter((x) => x.kind !== "added").map((x) => x.text).join("")).toBe(`${before}\n`);
    expect(parts.filter((x) => x.kind !== "removed").map((x) => x.text).join("")).toBe(`${after}\n`);
  });
});

describe("version difference", () => {
  it("compares from the older to the newer whichever was chosen first", () => {
    const older = version("2026-01-01T10:00:00.000Z", doc(p("old")));
    const newer = version("2026-01-02T10:00:00.000Z", doc(p("new")), { title: "T2" });
    const [from, to] = inTimeOrder(newer, older);
    const d = versionDifference(from, to);
    expect(d.textChanges.map((x) => [x.kind, x.text])).toEqual([["removed", "old\n"], ["added", "new\n"]]);
    expect(d.titleChanged).toEqual({ from: "T", to: "T2" });
    expect(inTimeOrder(older, newer)).toEqual([older, newer]);
  });

  it("abridges an unchanged run of five lines between two changes to its first and last", () => {
    const middle = ["m1", "m2", "m3", "m4", "m5"].map((t) => p(t));
    const d = versionDifference(version("1", doc(p("a"), ...middle, p("z"))), version("2", doc(p("A"), ...middle, p("Z"))));
    const shown = shownParts(d.textChanges);
    expect(shown.map((x) => x.kind)).toEqual(["removed", "added", "unchanged", "removed", "added"]);
    expect(shown[2]).toEqual({ kind: "unchanged", lines: ["m1", "m5"], abridged: true });
    // Two non-empty lines or fewer are shown whole.
    expect(shownParts([{ kind: "unchanged", text: "a\n\nb\n" }])[0]).toEqual({ kind: "unchanged", lines: ["a", "b"], abridged: false });
  });

  it("reports a change to a property only, with the unchanged text, as a change", () => {
    const rows = (status: string) => JSON.stringify([{ key: "status", value_type: "text", value_text: status }, { key: "n", value_type: "number", value_num: 1 }]);
    const body = doc(p("one"), p("two"), p("three"));
    const d = versionDifference(version("1", body, { properties: rows("todo") }), version("2", body, { properties: rows("done") }));
    expect(d.propertiesChanged).toEqual(["status"]);
    expect(d.titleChanged).toBeNull();
    expect(hasChanges(d)).toBe(true);
    expect(shownParts(d.textChanges)).toEqual([{ kind: "unchanged", lines: ["one", "three"], abridged: true }]);
    // Keys on one side only count; plain value objects are read as well; a missing title is empty.
    const e = versionDifference({ content: body, properties: { a: 1 }, title: null }, { content: body, properties: { a: 1, b: null }, title: "" });
    expect(e.propertiesChanged).toEqual(["b"]);
    expect(e.titleChanged).toBeNull();
    expect(hasChanges(versionDifference(version("1", body), version("2", body)))).toBe(false);
  });
});

describe("timeline", () => {
  it("cannot expand the oldest entry", () => {
    expect([0, 1, 2].map((i) => canExpand(i, 3))).toEqual([true, true, false]);
    expect(canExpand(0, 1)).toBe(false);
  });

  it("names the author and the age", () => {
    const entry = { id: "h", saved_at: "2026-01-10T12:00:00.000Z", user_id: "u2", user_name: "", user_email: "b@x.org", change_type: "edit" };
    expect(authorOf(entry, "u2")).toBeNull();
    expect(authorOf(entry, "u1")).toBe("b@x.org");
    expect(authorOf({ ...entry, user_name: "Bo", user_email: null }, null)).toBe("Bo");
    expect(authorOf({ ...entry, user_id: null, user_name: null, user_email: null }, "u1")).toBeNull();
    const at = Date.parse(entry.saved_at);
    expect(ageOf(entry.saved_at, at + 59_000, "en")).toEqual({ kind: "now" });
    expect(ageOf(entry.saved_at, at + 5 * 60_000, "en")).toEqual({ kind: "minutes", count: 5 });
    expect(ageOf(entry.saved_at, at + 23 * 3_600_000, "en")).toEqual({ kind: "hours", count: 23 });
    expect(ageOf(entry.saved_at, at + 6 * 86_400_000, "en")).toEqual({ kind: "days", count: 6 });
    expect(ageOf(entry.saved_at, at + 8 * 86_400_000, "en")).toEqual({ kind: "date", text: "Jan 10" });
  });

  it("chooses A, then B, then starts over", () => {
    let c = chooseForCompare({ a: null, b: null }, "x");
    expect(c).toEqual({ a: "x", b: null });
    expect(chooseForCompare(c, "x")).toEqual(c);
    c = chooseForCompare(c, "y");
    expect(c).toEqual({ a: "x", b: "y" });
    expect(chooseForCompare(c, "z")).toEqual({ a: "z", b: null });
  });
});

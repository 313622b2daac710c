import { describe, expect, it } from "vitest";
import { daysLeft, isUrgent, previewText, typeLabel } from "./model";

const HOUR = 3_600_000;
const DAY = 24 * HOUR;

describe("trash rows", () => {
  it("counts the days left in whole days, never below none", () => {
    const now = Date.parse("2026-12-15T12:00:00Z");
    const at = (ms: number) => new Date(now - ms).toISOString();
    const cases: [string | null, number, boolean][] = [
      [at(28 * DAY + HOUR), 2, true],
      [at(31 * DAY), 0, true],
      [at(26 * DAY + 23 * HOUR), 4, false],
      [at(0), 30, false],
      [null, 30, false],
      ["not a date", 30, false],
    ];
    for (const [deletedAt, days, urgent] of cases) {
      expect(daysLeft(deletedAt, now)).toBe(days);
      expect(isUrgent(daysLeft(deletedAt, now))).toBe(urgent);
    }
  });

  it("previews the body's text in order, collapsed and cut at 120", () => {
    const body = {
      type: "doc",
      content: [
        { type: "heading", content: [{ type: "text", text: "  Plan " }] },
        { type: "bulletList", content: [{ type: "listItem", children: [{ type: "text", text: "one\n\ntwo" }] }] },
        { type: "image", attrs: { src: "x" } },
      ],
    };
    expect(previewText(body)).toBe("Plan one two");
    expect(previewText({ type: "doc", content: [{ type: "text", text: "a".repeat(130) }] })).toBe(`${"a".repeat(120)}…`);
    expect(previewText(null)).toBe("");
    expect(previewText({ type: "doc", content: [{ type: "image" }] })).toBe("");
  });

  it("labels built-in, named and identified types", () => {
    expect(typeLabel("note")).toEqual({ builtIn: "note" });
    expect(typeLabel("custom:3f2504e0-4f89-11d3-9a0c-0305e82c3301")).toEqual({ custom: true });
    expect(typeLabel("custom:Recipes")).toEqual({ name: "Recipes" });
    expect(typeLabel("people")).toEqual({ name: "people" });
  });
});

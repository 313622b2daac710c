import i18next from "i18next";
import { describe, expect, it } from "vitest";
import { resources } from "../../i18n";
import type { ObjectView } from "../../bridge/commands.gen";
import {
  contentRows,
  filterRows,
  highlightParts,
  moveHighlight,
  parseRecentCreates,
  recentlyCreatedRows,
  recentObjects,
  relativeTime,
  shortDateParts,
  subsequenceMatch,
  titleIndex,
  titleMatches,
  togglePinnedWidget,
} from "./model";

function obj(id: string, title: string | null, extra: Partial<ObjectView> = {}): ObjectView {
  return {
    id,
    workspace_id: "ws",
    type: "page",
    title,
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
    ...extra,
  };
}

describe("palette matching", () => {
  it.each([
    ["first letters of the words", "mmn", "Monthly meeting notes", true],
    ["out of order", "nmm", "Monthly meeting notes", false],
    ["an action lacking the letters in order", "mmn", "Create a new page", false],
    ["empty query", "", "anything", true],
    ["case ignored", "NEW", "new page", true],
  ])("%s", (_what, query, text, expected) => {
    expect(subsequenceMatch(query, text)).toBe(expected);
  });

  it("highlights the first occurrence ignoring case", () => {
    expect(highlightParts("Plan the Plan", "plan")).toEqual({ before: "", match: "Plan", after: " the Plan" });
    expect(highlightParts("abc", "x")).toBeNull();
  });

  it("wraps the highlight at both ends", () => {
    expect(moveHighlight(0, 5, -1)).toBe(4); // Up on the first entry: the last one
    expect(moveHighlight(4, 5, 1)).toBe(0);
    expect(moveHighlight(0, 0, 1)).toBe(0);
  });

  it("lists live objects only, titles at most eight, content hits once and not among the titles", () => {
    const objects = [
      obj("a", "Alpha"),
      obj("d", "Alpha deleted", { is_deleted: true }),
      obj("t", "Alpha template", { is_template: true }),
      ...Array.from({ length: 10 }, (_, i) => obj(`n${i}`, `Another ${i}`)),
    ];
    const byId = new Map(objects.map((o) => [o.id, o]));
    const titles = titleMatches(titleIndex(objects), "a");
    expect(titles).toHaveLength(8);
    expect(titles.map((o) => o.id)).not.toContain("d");
    expect(titles.map((o) => o.id)).not.toContain("t");
    const hits = [
      { id: "a", snippet: "in Alpha" },
      { id: "n9", snippet: "nine" },
      { id: "n9", snippet: "again" },
      { id: "d", snippet: "gone" },
    ];
    expect(contentRows(hits, titles, byId).map((r) => r.object.id)).toEqual(["n9"]);
  });

  it("resolves recently visited entries to live objects", () => {
    const byId = new Map([["a", obj("a", "A")], ["d", obj("d", "D", { is_deleted: true })]]);
    const recent = ["a", "d", "gone"].map((id) => ({ id, title: id, icon: null, objectType: "page", openedAt: "2026-01-01T00:00:00Z" }));
    expect(recentObjects(recent, byId).map((o) => o.id)).toEqual(["a"]);
  });
});

describe("relative time", () => {
  const now = new Date("2026-03-10T12:00:00Z");
  it.each([
    ["2026-03-10T11:59:30Z", { key: "justNow" }],
    ["2026-03-10T11:15:00Z", { key: "minutesAgo", count: 45 }],
    ["2026-03-10T02:00:00Z", { key: "hoursAgo", count: 10 }],
    ["2026-03-04T12:00:00Z", { key: "daysAgo", count: 6 }],
  ])("%s", (iso, expected) => {
    expect(relativeTime(iso, now)).toEqual(expected);
  });
  it("gives the date after a week", () => {
    expect(relativeTime("2026-02-01T00:00:00Z", now).key).toBe("date");
  });
  // The palette writes older dates from its own tables; they must read as the platform's
  // short form of the same day does, in every month and both languages.
  it.each(["en", "nb"])("writes every month as Intl does in %s", async (lng) => {
    const t = i18next.createInstance();
    await t.init({ resources, lng, interpolation: { escapeValue: false } });
    for (let month = 0; month < 12; month += 1) {
      const date = new Date(2025, month, month + 9, 23, 30);
      expect(t.t("relativeTime.date", shortDateParts(date, t.t("relativeTime.months")))).toBe(
        date.toLocaleDateString(lng, { day: "numeric", month: "short" }),
      );
    }
  });
});

describe("quick jump", () => {
  it("overlays the recently created list on the objects, newest first, keeping what the object knows", () => {
    const objects = [
      obj("mine", "Mine", { created_by: "u1", created_at: "2026-01-02T00:00:00Z" }),
      obj("theirs", "Theirs", { created_by: "u2", created_at: "2026-01-05T00:00:00Z" }),
      obj("nobody", "Nobody", { created_at: "2026-01-03T00:00:00Z" }),
      obj("renamed", "New name", { created_by: "u1", created_at: "2026-01-04T00:00:00Z" }),
    ];
    const creates = parseRecentCreates(
      JSON.stringify([
        { id: "renamed", title: "Old name", icon: null, objectType: "page", createdAt: "2026-01-09T00:00:00Z" },
        { id: "unknown", title: "Elsewhere", icon: null, objectType: "note", createdAt: "2026-01-06T00:00:00Z" },
        { bad: true },
      ]),
    );
    const rows = recentlyCreatedRows(objects, creates, "u1");
    expect(rows.map((r) => [r.id, r.title])).toEqual([
      ["unknown", "Elsewhere"],
      ["renamed", "New name"],
      ["nobody", "Nobody"],
      ["mine", "Mine"],
    ]);
    expect(filterRows(rows, "nwp", (r) => (r.objectType === "page" ? "Page" : "Note"), "Untitled").map((r) => r.id)).toEqual(["renamed"]);
  });

  it("pinning a pinned object removes it", () => {
    const once = togglePinnedWidget([], "a", "A", 5);
    expect(once).toEqual([{ id: "w-5", objectId: "a", label: "A" }]);
    expect(togglePinnedWidget(once, "a", "A")).toEqual([]);
  });
});

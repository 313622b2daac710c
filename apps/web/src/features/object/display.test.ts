import { describe, expect, it } from "vitest";
import type { PropertyView } from "../../bridge";
import { coverPaint, cssUrl, dayKeyOf, findDailyNote, isDailyNote, positionAfterDrag, readDisplay, shiftDay } from "./display";

class MemoryStorage {
  map = new Map<string, string>();
  getItem(k: string) {
    return this.map.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.map.set(k, v);
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
}

const row = (key: string, value_text: string): PropertyView => ({
  id: key,
  object_id: "o1",
  key,
  value_type: "text",
  value_text,
  value_num: null,
  value_date: null,
  value_bool: null,
  value_ref: null,
});

describe("display settings", () => {
  it("read the row (refreshing the mirror), else the mirror, else the default", () => {
    const storage = new MemoryStorage();
    // Nothing stored: preferences decide.
    expect(readDisplay("o1", [], storage, {})).toMatchObject({ width: "centered", coverY: 50, coverOpacity: 100, bg: null, coverStyle: { width: "full", fade: true, blur: 0 } });
    expect(readDisplay("o1", null, storage, { pageWidth: "wide", coverWidth: "content", coverFade: false }).coverStyle).toEqual({ width: "content", fade: false, blur: 0 });
    expect(readDisplay("o1", null, storage, { pageWidth: "wide" }).width).toBe("full");
    // The mirror paints before the rows arrive; a row from another device wins and is mirrored.
    storage.setItem("page-width:o1", "full");
    storage.setItem("cover-pos:o1", "20");
    expect(readDisplay("o1", null, storage, {})).toMatchObject({ width: "full", coverY: 20 });
    const d = readDisplay("o1", [row("__page_width", "centered"), row("__cover_y", "140"), row("__cover_opacity", "x")], storage, {});
    expect(d).toMatchObject({ width: "centered", coverY: 100, coverOpacity: 100 });
    expect(storage.getItem("page-width:o1")).toBe("centered");
    // Another object's rows do not count.
    expect(readDisplay("o2", [row("__page_width", "full")], storage, {}).width).toBe("centered");
  });

  it("keep a background only with an address that may be shown, its numbers in range", () => {
    const storage = new MemoryStorage();
    const bg = (value: unknown) => readDisplay("o1", [row("__bg_image", JSON.stringify(value))], storage, {}).bg;
    expect(bg({ url: "https://x.org/a.png" })).toEqual({ url: "https://x.org/a.png", opacity: 15, blur: 0, fade: false, scroll: "scroll", fullPage: false, extendUnderRightPanel: false });
    expect(bg({ url: "quorel://upload/1/a.png", opacity: 300, blur: -2, scroll: "fixed", fade: true })).toMatchObject({ opacity: 100, blur: 0, scroll: "fixed", fade: true });
    expect(bg({ url: "javascript:alert(1)" })).toBeNull();
    expect(bg({ url: "data:image/svg+xml;base64,PHN2Zz4=" })).toBeNull();
    expect(readDisplay("o1", [row("__bg_image", "{not json")], storage, {}).bg).toBeNull();
  });
});

describe("covers from synced documents", () => {
  it.each([
    ["gradient:dawn", "gradient"],
    ["color:sage", "color"],
    ["gradient:unknown", null],
    ["gradient:dawn;background:red", null],
    ["https://example.org/c.jpg", "image"],
    ["/assets/cover.png", "image"],
    ["quorel://upload/abc/c.png", "image"],
    ["data:image/png;base64,iVBORw0KGgo=", "image"],
    ["data:image/svg+xml;base64,PHN2ZyBvbmxvYWQ9YWxlcnQoMSk+", null],
    ["javascript:alert(1)", null],
    ["//evil.example/x.png", null],
    ["file:///etc/passwd", null],
    ["", null],
  ])("%s is painted as %s", (cover, kind) => {
    expect(coverPaint(cover)?.kind ?? null).toBe(kind);
  });

  it("quotes and escapes addresses inside url()", () => {
    const hostile = 'https://x.org/a.png") ; background: url("https://evil.example/track';
    const css = cssUrl(hostile);
    expect(css.startsWith('url("') && css.endsWith('")')).toBe(true);
    // The only unescaped quotes are the two around the address.
    expect(css.slice(5, -2)).not.toMatch(/(^|[^\\])"/);
    expect(cssUrl("a\\b\nc")).toBe('url("a\\5c b\\a c")');
  });

  it("moves the image by the drag's share of the cover's height, within 0 to 100", () => {
    expect(positionAfterDrag(50, 0, 200)).toBe(50);
    expect(positionAfterDrag(50, 50, 200)).toBe(25);
    expect(positionAfterDrag(50, -100, 200)).toBe(100);
    expect(positionAfterDrag(10, 500, 200)).toBe(0);
    expect(positionAfterDrag(40, 30, 0)).toBe(40);
  });
});

describe("daily notes", () => {
  it("recognise day keys and step across months, years and leap days", () => {
    expect(dayKeyOf("2026-03-01")).toBe("2026-03-01");
    expect(dayKeyOf("2026-02-30")).toBeNull();
    expect(dayKeyOf("Meeting")).toBeNull();
    expect(shiftDay("2026-03-01", -1)).toBe("2026-02-28");
    expect(shiftDay("2024-02-28", 1)).toBe("2024-02-29");
    expect(shiftDay("2026-12-31", 1)).toBe("2027-01-01");
    expect(shiftDay("2026-03-29", 1)).toBe("2026-03-30");
    expect(isDailyNote({ type: "daily", title: "2026-01-05" })).toBe(true);
    expect(isDailyNote({ type: "note", title: "2026-01-05" })).toBe(true);
    expect(isDailyNote({ type: "page", title: "2026-01-05" })).toBe(false);
    expect(isDailyNote({ type: "note", title: "2026-01-05 retro" })).toBe(false);
    const objects = [
      { id: "t", type: "daily", title: "2026-01-06", is_deleted: true },
      { id: "p", type: "page", title: "2026-01-06", is_deleted: false },
      { id: "n", type: "note", title: "2026-01-06", is_deleted: false },
    ];
    expect(findDailyNote(objects, "2026-01-06")?.id).toBe("n");
    expect(findDailyNote(objects, "2026-01-07")).toBeNull();
  });
});

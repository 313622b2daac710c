import { describe, expect, it, vi } from "vitest";
import type { ObjectView } from "../../bridge";
import { breadcrumbsOf, isEmptyBody, withLimit } from "./objectPage";

const obj = (id: string, parent_id: string | null) => ({ id, parent_id, title: id }) as ObjectView;

describe("object page rules", () => {
  it("breadcrumbs run from the top and stop at a missing parent or a cycle", () => {
    const byId = new Map([obj("a", null), obj("b", "a"), obj("c", "b"), obj("x", "gone"), obj("p", "q"), obj("q", "p")].map((o) => [o.id, o]));
    expect(breadcrumbsOf(obj("d", "c"), byId).map((o) => o.id)).toEqual(["a", "b", "c"]);
    expect(breadcrumbsOf(obj("y", "x"), byId).map((o) => o.id)).toEqual(["x"]);
    expect(breadcrumbsOf(obj("p", "q"), byId).map((o) => o.id)).toEqual(["q"]);
  });

  it("an empty page has no block or one empty paragraph", () => {
    expect(isEmptyBody({ type: "doc", content: [] })).toBe(true);
    expect(isEmptyBody({ type: "doc", content: [{ type: "paragraph", attrs: { blockId: "x" } }] })).toBe(true);
    expect(isEmptyBody({ type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "a" }] }] })).toBe(false);
    expect(isEmptyBody({ type: "doc", content: [{ type: "heading" }] })).toBe(false);
  });

  it("a load that never answers ends at its limit; a failure at once", async () => {
    vi.useFakeTimers();
    const never = withLimit(new Promise(() => {}), 8_000);
    vi.advanceTimersByTime(7_999);
    let settled = false;
    void never.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    vi.advanceTimersByTime(1);
    await expect(never).resolves.toEqual({ ok: false, timedOut: true });
    vi.useRealTimers();
    await expect(withLimit(Promise.reject(new Error("x")), 8_000)).resolves.toEqual({ ok: false, timedOut: false });
    await expect(withLimit(Promise.resolve(1), 8_000)).resolves.toEqual({ ok: true, value: 1 });
  });
});

describe("properties panel rows", () => {
  const row = (key: string, value_type: string, value_text: string | null = null) =>
    ({ id: key, object_id: "o", key, value_type, value_text, value_num: null, value_date: null, value_bool: null, value_ref: null }) as const;

  it("follow the type's schema, then the other rows by key, without the page's own settings", async () => {
    const { propertyRows } = await import("./properties");
    const rows = propertyRows(
      [row("zeta", "text"), row("__page_width", "text", "full"), row("status", "select", "Done"), row("alpha", "number")],
      [{ key: "status", label: "Status", value_type: "select", required: false, options: ["Todo", "Done"] }, { key: "due", label: "Due", value_type: "date", required: false }],
    );
    expect(rows.map((r) => [r.key, r.label, r.valueType, r.row !== null])).toEqual([
      ["status", "Status", "select", true],
      ["due", "Due", "date", false],
      ["alpha", "alpha", "number", true],
      ["zeta", "zeta", "text", true],
    ]);
  });

  it("make keys from labels as the engine does", async () => {
    const { propertyKeyFromLabel } = await import("./properties");
    expect(propertyKeyFromLabel("  Due   Date! ", 5)).toBe("due_date");
    expect(propertyKeyFromLabel("Ære", 5)).toBe("re");
    expect(propertyKeyFromLabel("!!!", 5)).toBe("prop_5");
  });
});

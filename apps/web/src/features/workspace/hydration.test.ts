import { describe, expect, it, vi } from "vitest";
import type { ObjectView } from "../../bridge";
import { mergeChanged, objectsAfterSnapshot, RunGate, toMap, withTimeout } from "./hydration";

const o = (id: string, extra: Partial<ObjectView> = {}) => ({ id, workspace_id: "ws", is_deleted: false, ...extra }) as ObjectView;

describe("hydration rules", () => {
  it("never blanks shown objects with an empty cloud snapshot", () => {
    const shown = toMap([o("a")]);
    expect(objectsAfterSnapshot("cloud", shown, [])).toBe(shown);
    expect(objectsAfterSnapshot("local", shown, []).size).toBe(0);
    expect([...objectsAfterSnapshot("cloud", shown, [o("b")]).keys()]).toEqual(["b"]);
  });

  it("drops the results of stale runs and of a workspace no longer active", async () => {
    const gate = new RunGate();
    const seen: string[] = [];
    let release!: () => void;
    const slow = new Promise<void>((resolve) => (release = resolve));
    const first = gate.start("ws1", async (run) => {
      await slow;
      if (gate.isCurrent(run, "ws1", "ws1")) seen.push("first");
    });
    expect(gate.joinable("ws1")).toBe(first);
    const second = gate.start("ws2", async (run) => {
      if (gate.isCurrent(run, "ws2", "ws2")) seen.push("second");
    });
    release();
    await Promise.all([first, second]);
    expect(seen).toEqual(["second"]);
    let ran = false;
    await gate.start("ws3", async (run) => void (ran = gate.isCurrent(run, "ws3", "other")));
    expect(ran).toBe(false);
  });

  it("gives up on work past its limit", async () => {
    vi.useFakeTimers();
    const pending = withTimeout(new Promise<number>(() => undefined), 1500);
    vi.advanceTimersByTime(1500);
    expect(await pending).toMatchObject({ ok: false, timedOut: true });
    vi.useRealTimers();
    expect(await withTimeout(Promise.resolve(3), 10)).toMatchObject({ ok: true, value: 3 });
    expect(await withTimeout(Promise.reject(new Error("x")), 10)).toMatchObject({ ok: false, timedOut: false });
  });

  it("folds re-read objects in and lets deleted or moved ones go", () => {
    const shown = toMap([o("a"), o("b"), o("c")]);
    const next = mergeChanged(shown, ["a", "b", "c"], [o("a", { title: "new" }), o("b", { is_deleted: true }), o("c", { workspace_id: "other" })], "ws");
    expect([...next.keys()]).toEqual(["a"]);
    expect(next.get("a")?.title).toBe("new");
  });
});

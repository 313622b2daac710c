import { describe, expect, it, vi } from "vitest";
import type { CloudWorkspaceRead, ObjectView } from "../../bridge";
import {
  cloudReadPhase,
  type CloudReadRun,
  DEFERRED_CLOUD_READ_MS,
  isObjectPage,
  mergeChanged,
  objectsAfterSnapshot,
  readSnapshotPages,
  RunGate,
  toMap,
  withTimeout,
} from "./hydration";

const o = (id: string, extra: Partial<ObjectView> = {}) => ({ id, workspace_id: "ws", is_deleted: false, ...extra }) as ObjectView;

describe("hydration rules", () => {
  it("never blanks shown objects with an empty cloud snapshot", () => {
    const shown = toMap([o("a")]);
    expect(objectsAfterSnapshot("cloud", shown, new Map())).toBe(shown);
    expect(objectsAfterSnapshot("local", shown, new Map()).size).toBe(0);
    expect([...objectsAfterSnapshot("cloud", shown, toMap([o("b")])).keys()]).toEqual(["b"]);
  });

  it("reads the whole workspace a page at a time, and stops when the run goes stale", async () => {
    const types = [{ id: "t1" }] as never[];
    const pages: Record<number, { objects: ObjectView[]; objectTypes?: never[]; next: number | null }> = {
      0: { objects: [o("a"), o("b")], objectTypes: types, next: 7 },
      7: { objects: [o("c"), o("a", { title: "moved on" })], next: 9 },
      9: { objects: [], next: null },
    };
    const asked: number[] = [];
    const read = (after: number) => {
      asked.push(after);
      return Promise.resolve(pages[after]!);
    };
    const whole = await readSnapshotPages(read);
    expect(asked).toEqual([0, 7, 9]);
    expect(whole?.objectTypes).toBe(types);
    expect([...whole!.objects.keys()]).toEqual(["a", "b", "c"]);
    expect(whole!.objects.get("a")?.title).toBe("moved on");

    let live = true;
    asked.length = 0;
    const stale = await readSnapshotPages((after) => {
      live = after === 0;
      return read(after);
    }, () => live);
    expect(stale).toBeNull();
    expect(asked).toEqual([0, 7]);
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

const answer: CloudWorkspaceRead = {
  workspaceId: "ws",
  role: "editor",
  objects: { fetched: 2, written: 2, keptLocal: 0 },
  objectTypes: { fetched: 0, written: 0, keptLocal: 0 },
  steps: [],
};

function cloudRun(overrides: Partial<CloudReadRun> = {}) {
  const stages: string[] = [];
  const applied: CloudWorkspaceRead[] = [];
  const run: CloudReadRun = {
    isCurrent: () => true,
    holdsCloudRead: () => false,
    read: () => Promise.resolve(answer),
    apply: (r) => void applied.push(r),
    log: (stage, _ms, extra) => stages.push(extra?.message ? `${stage}: ${extra.message}` : stage),
    sleep: () => Promise.resolve(),
    ...overrides,
  };
  return { run, stages, applied };
}

describe("the cloud read of a hydration run", () => {
  it("drops the answer of a run that is no longer the newest", async () => {
    const gate = new RunGate();
    let release!: (r: CloudWorkspaceRead) => void;
    const first = gate.start("ws", (n) => {
      const { run, applied, stages } = cloudRun({
        isCurrent: () => gate.isCurrent(n, "ws", "ws"),
        read: () => new Promise((resolve) => (release = resolve)),
      });
      return cloudReadPhase(run).then((outcome) => {
        expect(outcome).toBe("stale");
        expect(applied).toEqual([]);
        expect(stages).toEqual(["stale-refresh-aborted"]);
      });
    });
    // A switch away and back starts a newer run while the first still waits for the service.
    gate.invalidate();
    const second = cloudRun();
    expect(await cloudReadPhase(second.run)).toBe("applied");
    release(answer);
    await first;
    expect(second.applied).toEqual([answer]);
  });

  it("waits 30 seconds at a time while an object page stays open, then reads", async () => {
    let openFor = 3;
    const slept: number[] = [];
    const { run, stages, applied } = cloudRun({
      holdsCloudRead: () => openFor-- > 0,
      sleep: async (ms) => void slept.push(ms),
    });
    expect(await cloudReadPhase(run)).toBe("applied");
    expect(slept).toEqual([DEFERRED_CLOUD_READ_MS, DEFERRED_CLOUD_READ_MS, DEFERRED_CLOUD_READ_MS]);
    expect(stages.filter((s) => s.startsWith("cloud-read-deferred"))).toHaveLength(3);
    expect(applied).toHaveLength(1);
  });

  it("gives up a deferred read once the run went stale, and logs a failed read", async () => {
    let current = true;
    const deferred = cloudRun({ holdsCloudRead: () => true, isCurrent: () => current, sleep: async () => void (current = false) });
    const read = vi.fn(() => Promise.resolve(answer));
    deferred.run.read = read;
    expect(await cloudReadPhase(deferred.run)).toBe("stale");
    expect(read).not.toHaveBeenCalled();

    const failing = cloudRun({ read: () => Promise.reject(new Error("Not authenticated")) });
    expect(await cloudReadPhase(failing.run)).toBe("failed");
    expect(failing.stages).toEqual(["cloud-read: Not authenticated"]);
  });

  it("knows an object page", () => {
    expect(["/object/abc", "/object/abc/", "/objects/page", "/object/", "/"].map(isObjectPage)).toEqual([true, true, false, false, false]);
  });
});

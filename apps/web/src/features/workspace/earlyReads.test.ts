import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetBridgeForTests } from "../../bridge/client";

// The host answers each command when the test says so, to order the answers.
interface Pending {
  command: string;
  args: Record<string, unknown>;
  answer(value: unknown): void;
  fail(message: string): void;
}

function fakeHost(): Pending[] {
  const sent: Pending[] = [];
  const postMessage = vi.fn(
    (message: { command: string; args: Record<string, unknown> }) =>
      new Promise((resolve) => {
        sent.push({
          command: message.command,
          args: message.args,
          answer: (value) => resolve({ ok: true, value }),
          fail: (error) => resolve({ ok: false, error }),
        });
      }),
  );
  window.webkit = { messageHandlers: { quorel: { postMessage } } };
  return sent;
}

const catalogOf = (active: string) => ({ tier: "local", userId: null, activeWorkspaceId: active, workspaces: [] });
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

async function freshModule() {
  vi.resetModules();
  return import("./earlyReads");
}

beforeEach(() => {
  localStorage.clear();
  resetBridgeForTests();
});

afterEach(() => {
  delete window.webkit;
  vi.restoreAllMocks();
});

describe("early reads", () => {
  it("ask for the last workspace's outline beside the catalog, and again when the catalog makes another one active", async () => {
    localStorage.setItem("quorel:syncTier", "local");
    localStorage.setItem("quorel:lastWorkspace", "wsA");
    const sent = fakeHost();
    const early = await freshModule();
    early.startEarlyReads();
    early.startEarlyReads();
    expect(sent.map((s) => [s.command, s.args.workspaceId ?? null])).toEqual([
      ["getWorkspaceOutline", "wsA"],
      ["loadWorkspaceCatalog", null],
    ]);
    expect(sent[1]?.args.firstName).toBe("My workspace");

    sent[1]?.answer(catalogOf("wsB"));
    await flush();
    expect(sent.map((s) => s.command)).toEqual(["getWorkspaceOutline", "loadWorkspaceCatalog", "getWorkspaceOutline"]);
    expect(sent[2]?.args.workspaceId).toBe("wsB");
    expect(early.takeEarlyOutline("wsA")).toBeNull();
    const outline = early.takeEarlyOutline("wsB");
    expect(outline).not.toBeNull();
    expect(early.takeEarlyOutline("wsB")).toBeNull();
    sent[2]?.answer({ objects: [], hasObjects: false });
    await expect(outline).resolves.toEqual({ objects: [], hasObjects: false });

    expect(early.takeEarlyCatalog()).toEqual(catalogOf("wsB"));
    expect(early.takeEarlyCatalog()).toBeNull();
  });

  it("hand a catalog still on its way to the screen that waits for it, and keep no copy for a later one", async () => {
    localStorage.setItem("quorel:syncTier", "folder");
    localStorage.setItem("quorel:language", "nb");
    const sent = fakeHost();
    const early = await freshModule();
    early.startEarlyReads();
    expect(sent.map((s) => s.command)).toEqual(["loadWorkspaceCatalog"]);
    expect(sent[0]?.args.firstName).toBe("Mitt arbeidsområde");

    expect(early.takeEarlyCatalog()).toBeNull();
    const read = early.takeEarlyCatalogRead();
    expect(early.takeEarlyCatalogRead()).toBeNull();
    sent[0]?.answer(catalogOf("wsA"));
    await expect(read).resolves.toEqual(catalogOf("wsA"));
    expect(early.takeEarlyCatalog()).toBeNull();
    // The outline is still asked for: the waiting screen hydrates from it.
    expect(early.takeEarlyOutline("wsA")).not.toBeNull();
  });

  it("resolve a failed catalog read to null and ask nothing in the cloud tier", async () => {
    localStorage.setItem("quorel:syncTier", "local");
    let sent = fakeHost();
    let early = await freshModule();
    early.startEarlyReads();
    const read = early.takeEarlyCatalogRead();
    sent[0]?.fail("engine busy");
    await expect(read).resolves.toBeNull();

    localStorage.setItem("quorel:syncTier", "cloud");
    resetBridgeForTests();
    sent = fakeHost();
    early = await freshModule();
    early.startEarlyReads();
    expect(sent).toEqual([]);
    expect(early.takeEarlyCatalogRead()).toBeNull();
  });
});

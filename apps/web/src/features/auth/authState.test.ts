import { beforeEach, expect, it, vi } from "vitest";
import { resetBridgeForTests } from "../../bridge/client";

// A host that answers getAuthState when the test says so.
function fakeHost() {
  const reads: { answer(value: unknown): void; fail(message: string): void }[] = [];
  const postMessage = vi.fn(
    (message: { command: string }) =>
      new Promise((resolve) => {
        if (message.command !== "getAuthState") return resolve({ ok: false, error: "unexpected" });
        reads.push({ answer: (value) => resolve({ ok: true, value }), fail: (error) => resolve({ ok: false, error }) });
      }),
  );
  window.webkit = { messageHandlers: { quorel: { postMessage } } };
  return reads;
}

const signedIn = (id: string) => ({ valid: true, user: { id } });
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

async function freshModule() {
  vi.resetModules();
  return import("./authState");
}

beforeEach(() => {
  resetBridgeForTests();
});

it("reads the session once for every caller, and the host's announcements replace it", async () => {
  const reads = fakeHost();
  const auth = await freshModule();
  const seen: (string | null)[] = [];
  auth.subscribeAuthState(() => seen.push(auth.userIdOf(auth.authSnapshot().state)));
  auth.subscribeAuthState(() => undefined);
  void auth.startAuthStateRead();
  expect(reads).toHaveLength(1);
  expect(auth.authSnapshot().known).toBe(false);

  reads[0]!.answer(signedIn("u1"));
  await flush();
  expect(auth.authSnapshot()).toMatchObject({ known: true, state: signedIn("u1") });

  (window as unknown as { __quorelHostEvent(name: string, payload: unknown): void }).__quorelHostEvent(
    "quorel:cloudAuthChanged",
    { valid: false, user: null },
  );
  expect(auth.userIdOf(auth.authSnapshot().state)).toBeNull();
  expect(seen).toEqual(["u1", null]);
});

it("a failed read still lets the screens go on, signed out", async () => {
  const reads = fakeHost();
  const auth = await freshModule();
  const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
  const read = auth.startAuthStateRead();
  reads[0]!.fail("engine unavailable");
  await expect(read).resolves.toBeNull();
  expect(auth.authSnapshot()).toEqual({ state: null, known: true });
  warn.mockRestore();
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { paragraphDoc } from "../../model/document";
import { BODY_SAVE_DELAY_MS, BodySaver, HASHTAG_DELAY_MS, HISTORY_DELAY_MS, type PendingBody } from "./bodySaver";

type Call = [string, string, string, Record<string, unknown>?];

function setup(answer: () => Promise<boolean> = async () => true) {
  const calls: Call[] = [];
  const reads: string[] = [];
  const saver = new BodySaver({
    save: (objectId, body, options) => {
      calls.push(["save", objectId, body.text, options]);
      return answer();
    },
    mergeHashtags: async (objectId, doc) => calls.push(["tags", objectId, JSON.stringify(doc)]),
    sent: () => undefined,
    refused: (objectId) => calls.push(["refused", objectId, ""]),
    failed: (what) => calls.push(["failed", what, ""]),
  });
  const change = (objectId: string, text: string): PendingBody => {
    const body: PendingBody = {
      objectId,
      read: () => {
        reads.push(text);
        const doc = paragraphDoc(text);
        return { doc, text: JSON.stringify(doc) };
      },
    };
    saver.change(body);
    return body;
  };
  const body = (text: string) => JSON.stringify(paragraphDoc(text));
  return { saver, calls, reads, change, body };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("body saving on the object page", () => {
  it("saves 500 ms after the last change, merges tags after 1.5 s and writes a version after 30 s of rest", async () => {
    const { calls, reads, change, body } = setup();
    change("a", "o");
    await vi.advanceTimersByTimeAsync(BODY_SAVE_DELAY_MS - 100);
    change("a", "on");
    await vi.advanceTimersByTimeAsync(BODY_SAVE_DELAY_MS - 1);
    expect(calls).toEqual([]);
    // Nothing is turned into its stored form until it is saved.
    expect(reads).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toEqual([["save", "a", body("on"), { skipHistory: true }]]);
    await vi.advanceTimersByTimeAsync(HASHTAG_DELAY_MS - BODY_SAVE_DELAY_MS);
    expect(calls.at(-1)).toEqual(["tags", "a", body("on")]);
    await vi.advanceTimersByTimeAsync(HISTORY_DELAY_MS);
    expect(calls.at(-1)).toEqual(["save", "a", body("on"), { skipHistory: false, skipObjectTouch: true }]);
    expect(calls).toHaveLength(3);
  });

  it("leaving writes the pending body with its version and its tags at once; nothing is owed after", async () => {
    const { saver, calls, change, body } = setup();
    change("a", "typed");
    saver.leave();
    expect(calls).toEqual([
      ["save", "a", body("typed"), { skipHistory: false }],
      ["tags", "a", body("typed")],
    ]);
    await vi.advanceTimersByTimeAsync(HISTORY_DELAY_MS * 2);
    expect(calls).toHaveLength(2);
  });

  it("a change of another object first writes what the last one still owed", async () => {
    const { calls, change, body } = setup();
    change("a", "first");
    await vi.advanceTimersByTimeAsync(BODY_SAVE_DELAY_MS);
    change("b", "second");
    expect(calls).toEqual([
      ["save", "a", body("first"), { skipHistory: true }],
      ["save", "a", body("first"), { skipHistory: false, skipObjectTouch: true }],
      ["tags", "a", body("first")],
    ]);
    await vi.advanceTimersByTimeAsync(BODY_SAVE_DELAY_MS);
    expect(calls.at(-1)).toEqual(["save", "b", body("second"), { skipHistory: true }]);
  });

  it("sends the hashtag merge only the blocks that may hold tags, and nothing when none may", async () => {
    const { saver, calls } = setup();
    const tagged = paragraphDoc("#one");
    const body = (t: typeof tagged) => ({ doc: paragraphDoc("x"), text: "", tagged: t });
    saver.change({ objectId: "a", read: () => body(tagged) });
    saver.leave();
    expect(calls.at(-1)).toEqual(["tags", "a", JSON.stringify(tagged)]);
    saver.change({ objectId: "a", read: () => body({ type: "doc", content: [] }) });
    saver.leave();
    expect(calls.at(-1)?.[0]).toBe("save");
  });

  it("counts the echo of each save, and none for a save refused or failed", async () => {
    let answer: "saved" | "refused" | "error" = "saved";
    const { saver, calls, change } = setup(async () => {
      if (answer === "error") throw new Error("gone");
      return answer === "saved";
    });
    change("a", "1");
    await saver.flush();
    expect(saver.busy()).toBe(false);
    expect([saver.takeEcho("a"), saver.takeEcho("a"), saver.takeEcho("b")]).toEqual([true, false, false]);
    answer = "refused";
    change("a", "2");
    await saver.flush();
    expect(saver.takeEcho("a")).toBe(false);
    expect(calls.map((c) => c[0])).toContain("refused");
    answer = "error";
    change("a", "3");
    await saver.flush();
    expect(saver.takeEcho("a")).toBe(false);
    expect(calls.at(-1)?.[0]).toBe("failed");
  });
});

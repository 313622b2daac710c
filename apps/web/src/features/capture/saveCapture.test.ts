import { describe, expect, it, vi } from "vitest";
import type { ObjectView, OpenObjectPayload } from "../../bridge";
import type { Doc } from "../../model/document";
import { saveCapture, type CaptureDeps } from "./saveCapture";

function fakeEngine(options: { emitFails?: boolean; createFails?: boolean } = {}) {
  const calls: Array<[string, unknown]> = [];
  const deps: CaptureDeps = {
    workspaceId: () => "ws1",
    createObject: async (args) => {
      calls.push(["createObject", args]);
      if (options.createFails) throw new Error("Local data couldn't be opened");
      return { id: "obj000000000001", workspace_id: args.workspaceId, type: args.type, title: args.title } as ObjectView;
    },
    putInInbox: async (objectId) => calls.push(["putInInbox", objectId]),
    saveContent: async (objectId, document: Doc) => calls.push(["saveContent", { objectId, document }]),
    emitOpen: async (payload: OpenObjectPayload) => {
      calls.push(["emitOpen", payload]);
      if (options.emitFails) throw new Error("not connected");
    },
    dispatchOpen: (payload) => calls.push(["dispatchOpen", payload]),
  };
  return { deps, calls };
}

const doc = (text: string): Doc => ({ type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text }] }] });
const emptyDoc: Doc = { type: "doc", content: [{ type: "paragraph" }] };

describe("saveCapture", () => {
  it.each([
    ["inbox-note", "  Call Ann  ", "  about the budget\n", "note", true, "Call Ann", doc("about the budget")],
    ["task", "Fix the gate", "", "task", false, "Fix the gate", emptyDoc],
    ["page", "   ", "Body only", "page", false, "", doc("Body only")],
    ["note", "", "  ", "note", false, "", emptyDoc],
    ["something-else", "x", "two\nlines", "note", true, "x", doc("two\nlines")],
  ] as const)("type %s creates the object, its inbox mark and one paragraph", async (type, title, body, objectType, inbox, storedTitle, document) => {
    const { deps, calls } = fakeEngine();
    const result = await saveCapture({ type, title, body }, deps);
    expect(result.openedBy).toBe("host");
    const payload = { objectId: "obj000000000001", objectType, path: "/object/obj000000000001", title: storedTitle, mode: "full" };
    expect(calls).toEqual([
      ["createObject", { workspaceId: "ws1", type: objectType, title: storedTitle }],
      ...(inbox ? [["putInInbox", "obj000000000001"]] : []),
      ["saveContent", { objectId: "obj000000000001", document }],
      ["emitOpen", payload],
    ]);
  });

  it("opens the object in its own page, mode auto, when the host event cannot be sent", async () => {
    const { deps, calls } = fakeEngine({ emitFails: true });
    const result = await saveCapture({ type: "task", title: "T", body: "" }, deps);
    expect(result.openedBy).toBe("page");
    expect(calls.at(-1)).toEqual([
      "dispatchOpen",
      { objectId: "obj000000000001", objectType: "task", path: "/object/obj000000000001", title: "T", mode: "auto" },
    ]);
  });

  it("fails without opening anything when the object cannot be created", async () => {
    const { deps, calls } = fakeEngine({ createFails: true });
    const dispatch = vi.spyOn(deps, "dispatchOpen");
    await expect(saveCapture({ type: "note", title: "T", body: "b" }, deps)).rejects.toThrow("Local data couldn't be opened");
    expect(calls.map(([name]) => name)).toEqual(["createObject"]);
    expect(dispatch).not.toHaveBeenCalled();
  });
});

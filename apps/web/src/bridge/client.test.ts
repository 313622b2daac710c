import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emit, invoke, isDesktopHost, listenAny, tryInvoke, windowAction } from "./client";
import { resetBridgeForTests } from "./client";
import { EVENTS_BACKOFF_MAX_MS, HttpTransport, eventsBackoffMs } from "./http";
import { BRIDGE_TOKEN_KEY } from "./token";
import { BridgeError, hasErrorCode, JsonText, MISSING_BRIDGE_ERROR, unwrapReply } from "./transport";

type Reply = { ok: boolean; value?: unknown; error?: string };

function installWebKit(reply: (message: Record<string, unknown>) => Reply) {
  const postMessage = vi.fn(async (message: Record<string, unknown>) => reply(message));
  window.webkit = { messageHandlers: { quorel: { postMessage } } };
  return postMessage;
}

beforeEach(() => {
  resetBridgeForTests();
  delete window.webkit;
  sessionStorage.clear();
  history.replaceState(null, "", "/");
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe("bridge client without a host", () => {
  it("is not the desktop host, refuses commands and falls back in try calls", async () => {
    expect(isDesktopHost()).toBe(false);
    await expect(invoke("host_get_desktop_runtime_info")).rejects.toThrow(MISSING_BRIDGE_ERROR);
    await expect(emit("quorel-close-capture", null)).rejects.toThrow(MISSING_BRIDGE_ERROR);
    await expect(tryInvoke("host_get_autostart", {}, "off")).resolves.toBe("off");
  });
});

describe("bridge client in the desktop window", () => {
  it("sends invoke, emit and window messages and passes the host's error text through unchanged", async () => {
    const post = installWebKit((message) =>
      message.command === "host_set_autostart"
        ? { ok: false, error: "Could not update login items: permission denied" }
        : { ok: true, value: message.kind === "invoke" ? { appVersion: "0.9.1" } : undefined },
    );
    expect(isDesktopHost()).toBe(true);
    await expect(invoke("host_get_desktop_runtime_info")).resolves.toEqual({ appVersion: "0.9.1" });
    await expect(invoke("host_set_autostart", { enable: true })).rejects.toThrow(
      /^Could not update login items: permission denied$/,
    );
    await expect(tryInvoke("host_set_autostart", { enable: true }, false)).resolves.toBe(false);
    await emit("quorel-open-object", { objectId: "abc", objectType: "task", path: "/object/abc", mode: "full" });
    await windowAction("startDragging");
    expect(post.mock.calls.map(([message]) => message)).toEqual([
      { kind: "invoke", command: "host_get_desktop_runtime_info", args: {} },
      { kind: "invoke", command: "host_set_autostart", args: { enable: true } },
      { kind: "invoke", command: "host_set_autostart", args: { enable: true } },
      {
        kind: "emit",
        event: "quorel-open-object",
        payload: { objectId: "abc", objectType: "task", path: "/object/abc", mode: "full" },
      },
      { kind: "window", action: "startDragging" },
    ]);
  });

  it("fans host events out to listeners until they unlisten, and re-dispatches page events", () => {
    installWebKit(() => ({ ok: true }));
    const first = vi.fn();
    const second = vi.fn();
    const offFirst = listenAny("quorel-folder-sync-error", first);
    listenAny("quorel-folder-sync-error", second);
    window.__quorelHostEvent?.("quorel-folder-sync-error", { workspaceId: "w1" });
    offFirst();
    window.__quorelHostEvent?.("quorel-folder-sync-error", { workspaceId: "w2" });
    expect(first.mock.calls).toEqual([[{ workspaceId: "w1" }]]);
    expect(second.mock.calls).toEqual([[{ workspaceId: "w1" }], [{ workspaceId: "w2" }]]);

    const dom = vi.fn();
    window.addEventListener("quorel:objectsChanged", (event) => dom((event as CustomEvent).detail));
    window.__quorelHostEvent?.("quorel:objectsChanged", { ids: ["a"] });
    expect(dom).toHaveBeenCalledWith({ ids: ["a"] });
  });
});

describe("bridge client in browser mode", () => {
  it("uses the fragment token as a bearer token on invoke", async () => {
    history.replaceState(null, "", "/diagnostics#token=tok-1");
    const fetchMock = vi.spyOn(globalThis, "fetch").mockResolvedValue(
      new Response(JSON.stringify({ ok: true, value: { appVersion: "0.9.1" } }), { status: 200 }),
    );
    expect(isDesktopHost()).toBe(true);
    expect(location.hash).toBe("");
    expect(sessionStorage.getItem(BRIDGE_TOKEN_KEY)).toBe("tok-1");
    await expect(invoke("host_get_desktop_runtime_info")).resolves.toEqual({ appVersion: "0.9.1" });
    const [url, init] = fetchMock.mock.calls[0] ?? [];
    expect(url).toBe("/__bridge/invoke");
    expect(init?.method).toBe("POST");
    expect(init?.headers).toEqual({ Authorization: "Bearer tok-1", "Content-Type": "application/json" });
    expect(JSON.parse(String(init?.body))).toEqual({ command: "host_get_desktop_runtime_info", args: {} });
    // A window action has nothing to act on in a tab, but must not fail the caller.
    await expect(windowAction("close")).resolves.toBeUndefined();
  });
});

describe("HttpTransport", () => {
  const reply = (status: number, body: string) => vi.fn(async () => new Response(body, { status }));

  it("rejects with the host's text unchanged", async () => {
    const transport = new HttpTransport("t", { fetch: reply(200, '{"ok":false,"error":"Path is not inside an approved folder"}') });
    await expect(transport.invoke("host_path_kind", { path: "/etc" })).rejects.toThrow(
      /^Path is not inside an approved folder$/,
    );
  });

  it.each([401, 403])("explains a refused token (HTTP %i)", async (status) => {
    const transport = new HttpTransport("t", { fetch: reply(status, "") });
    await expect(transport.invoke("host_get_desktop_config", {})).rejects.toThrow(`refused this page's bridge token (HTTP ${status})`);
  });

  it("sends an argument's own JSON text as it is, and the desktop window its value", async () => {
    // Key order, escapes and an undefined member as JSON.stringify has them.
    const doc = { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: 'a "q" \\ é' }] }] };
    const args = { objectId: "o1", document: new JsonText(doc, JSON.stringify(doc)), skipHistory: true, skipObjectTouch: undefined };
    const fetchMock = reply(200, '{"ok":true,"value":true}');
    await new HttpTransport("t", { fetch: fetchMock }).invoke("saveContent", args);
    const sent = String((fetchMock.mock.calls[0] as unknown[] | undefined)?.[1] && (fetchMock.mock.calls[0] as unknown as [string, RequestInit])[1].body);
    expect(sent).toBe(JSON.stringify({ command: "saveContent", args: { objectId: "o1", document: doc, skipHistory: true } }));
    // The text is what goes, not the value again: a body the editor keeps is sent unchanged.
    const odd = { objectId: "o1", document: new JsonText(doc, '{"type":"doc","content":[]}') };
    await new HttpTransport("t", { fetch: fetchMock }).invoke("saveContent", odd);
    expect(String((fetchMock.mock.calls[1] as unknown as [string, RequestInit])[1].body)).toBe(
      '{"command":"saveContent","args":{"objectId":"o1","document":{"type":"doc","content":[]}}}',
    );
    const post = installWebKit(() => ({ ok: true, value: true }));
    await invoke("saveContent", { objectId: "o1", document: new JsonText(doc, JSON.stringify(doc)) });
    expect(post.mock.calls[0]?.[0]).toEqual({ kind: "invoke", command: "saveContent", args: { objectId: "o1", document: doc } });
  });

  it("reports an answer that is not a bridge reply", async () => {
    const transport = new HttpTransport("t", { fetch: reply(502, "<html>Bad gateway</html>") });
    await expect(transport.invoke("host_get_desktop_config", {})).rejects.toThrow("HTTP 502");
  });

  it("reads the event stream across chunks and reconnects with back-off until the token is refused", async () => {
    const encoder = new TextEncoder();
    const streamOf = (chunks: string[]) =>
      new ReadableStream<Uint8Array>({
        start(controller) {
          for (const chunk of chunks) controller.enqueue(encoder.encode(chunk));
          controller.close();
        },
      });
    const responses = [
      () => new Response(streamOf([": ping\n\nevent: quorel-desktop-upd", 'ate-progress\ndata: {"updateId":"u1"}\n', "\n"]), { status: 200 }),
      () => Promise.reject(new TypeError("network down")),
      () => new Response(streamOf(['event: quorel-folder-sync-error\ndata: {"workspaceId":"w"}\n\n']), { status: 200 }),
      () => new Response("", { status: 401 }),
    ];
    const requests: RequestInit[] = [];
    const fetchMock = vi.fn(async (_url: RequestInfo | URL, init?: RequestInit) => {
      requests.push(init ?? {});
      const next = responses.shift();
      if (!next) throw new Error("unexpected request");
      return next();
    });
    const sleeps: number[] = [];
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const events: Array<[string, unknown]> = [];
    const transport = new HttpTransport("tok", {
      fetch: fetchMock as typeof fetch,
      sleep: async (ms) => {
        sleeps.push(ms);
      },
      now: () => 0,
    });
    await transport.streamEvents((name, payload) => events.push([name, payload]));
    expect(events).toEqual([
      ["quorel-desktop-update-progress", { updateId: "u1" }],
      ["quorel-folder-sync-error", { workspaceId: "w" }],
    ]);
    expect(sleeps).toEqual([250, 500, 1000]);
    expect(requests.every((init) => (init.headers as Record<string, string>).Authorization === "Bearer tok")).toBe(true);
    expect(error).toHaveBeenCalledWith(expect.stringContaining("HTTP 401"));
  });

  it("caps the reconnect back-off", () => {
    expect(eventsBackoffMs(0)).toBe(250);
    expect(eventsBackoffMs(30)).toBe(EVENTS_BACKOFF_MAX_MS);
  });
});

describe("host errors", () => {
  it("reject with the host's text and, where there is one, its code", () => {
    const coded = (() => {
      try {
        unwrapReply({ ok: false, error: "E2EE vault is locked", code: "E2EE_LOCKED" });
      } catch (e) {
        return e;
      }
    })();
    expect(coded).toBeInstanceOf(BridgeError);
    expect((coded as BridgeError).message).toBe("E2EE vault is locked");
    expect(hasErrorCode(coded, "E2EE_LOCKED")).toBe(true);
    expect(() => unwrapReply('{"ok":false,"error":"plain"}')).toThrow(expect.objectContaining({ message: "plain", code: null }));
    expect(unwrapReply('{"ok":true,"value":[1]}')).toEqual([1]);
  });
});

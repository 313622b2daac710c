import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { createMemoryRouter, RouterProvider } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetBridgeForTests } from "../../bridge/client";
import { initI18n } from "../../i18n";
import { loadEngineSettings, resetEngineSettingsForTests } from "../../platform/settings";
import { CapturePage } from "./CapturePage";

type Message = { kind: string; command?: string; event?: string; action?: string; args?: Record<string, unknown>; payload?: unknown };

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}

let root: Root | null = null;

beforeEach(() => {
  globalThis.IS_REACT_ACT_ENVIRONMENT = true;
  resetBridgeForTests();
  resetEngineSettingsForTests();
  document.body.innerHTML = '<div id="root"></div>';
});

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  delete window.webkit;
  vi.useRealTimers();
});

function type(el: HTMLInputElement | HTMLTextAreaElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value")?.set;
  setter?.call(el, value);
  el.dispatchEvent(new Event("input", { bubbles: true }));
}

describe("CapturePage in the desktop window", () => {
  it("saves an inbox note through the engine, opens it in the main window and closes 450 ms later", async () => {
    const messages: Message[] = [];
    window.webkit = {
      messageHandlers: {
        quorel: {
          postMessage: async (message: unknown) => {
            const m = message as Message;
            messages.push(m);
            if (m.command === "getSettingsSnapshot") return { ok: true, value: { "quorel:lastWorkspace": "ws0000000000001" } };
            if (m.command === "createObject") {
              return { ok: true, value: { id: "new000000000001", type: m.args?.type, title: m.args?.title, workspace_id: m.args?.workspaceId } };
            }
            return { ok: true, value: m.command === "saveContent" ? true : null };
          },
        },
      },
    };
    await loadEngineSettings();
    const i18n = await initI18n();
    await i18n.changeLanguage("en");
    const router = createMemoryRouter([{ path: "/capture", element: <CapturePage /> }], { initialEntries: ["/capture"] });
    root = createRoot(document.getElementById("root") as HTMLElement);
    await act(async () =>
      root?.render(
        <I18nextProvider i18n={i18n}>
          <RouterProvider router={router} />
        </I18nextProvider>,
      ),
    );

    const byId = (id: string) => document.querySelector(`[data-testid="${id}"]`) as HTMLElement;
    await act(async () => {
      type(byId("capture-title") as HTMLInputElement, " Idea ");
      type(byId("capture-body") as HTMLTextAreaElement, " first line ");
    });
    vi.useFakeTimers();
    await act(async () => {
      byId("capture-save").click();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(byId("capture-status").dataset.status).toBe("saved");
    expect(byId("capture-status").textContent).toBe("Saved");
    expect(messages.filter((m) => m.kind !== "invoke" || m.command !== "getSettingsSnapshot")).toEqual([
      { kind: "invoke", command: "createObject", args: { workspaceId: "ws0000000000001", type: "note", title: "Idea" } },
      { kind: "invoke", command: "upsertProperty", args: { objectId: "new000000000001", key: "inbox", valueType: "boolean", value: true } },
      {
        kind: "invoke",
        command: "saveContent",
        args: {
          objectId: "new000000000001",
          document: { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "first line" }] }] },
        },
      },
      {
        kind: "emit",
        event: "quorel-open-object",
        payload: { objectId: "new000000000001", objectType: "note", path: "/object/new000000000001", title: "Idea", mode: "full" },
      },
    ]);

    await act(async () => {
      await vi.advanceTimersByTimeAsync(449);
    });
    expect(messages.some((m) => m.kind === "window")).toBe(false);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(messages.at(-1)).toEqual({ kind: "window", action: "close" });
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { applyDesktopConfiguration } from "../boot/applyConfiguration";
import { resetBridgeForTests } from "../bridge/client";
import {
  loadEngineSettings,
  resetEngineSettingsForTests,
  SnapshotSettingsStorage,
  type SettingsBackend,
  type SettingsChange,
} from "./settings";
import { readSetting, settingsStorage } from "./storage";
import themeInitScript from "../../public/theme-init.js?raw";

/** A backend whose answers the test releases one by one, recording what was asked. */
function manualBackend(table: Record<string, string> = {}) {
  const calls: string[] = [];
  const pending: Array<() => void> = [];
  const later = <T>(call: string, apply: () => T) => {
    calls.push(call);
    return new Promise<T>((resolve) => pending.push(() => resolve(apply())));
  };
  const backend: SettingsBackend = {
    setSetting: (key, value) => later(`set ${key}=${value}`, () => ((table[key] = value), null)),
    removeSetting: (key) => later(`remove ${key}`, () => (delete table[key], null)),
    getSetting: (key) => later(`get ${key}`, () => table[key] ?? null),
  };
  const tick = () => new Promise((done) => setTimeout(done, 0));
  const releaseNext = async () => {
    await tick();
    pending.shift()?.();
    await tick();
  };
  const releaseAll = async () => {
    await tick();
    while (pending.length > 0) await releaseNext();
  };
  return { backend, calls, table, releaseNext, releaseAll };
}

function recorder() {
  const changes: SettingsChange[] = [];
  return { changes, announce: (change: SettingsChange) => changes.push(change) };
}

beforeEach(() => {
  localStorage.clear();
  delete window.__quorelPaintTheme;
  resetBridgeForTests();
  resetEngineSettingsForTests();
  delete window.webkit;
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("SnapshotSettingsStorage", () => {
  it("reads synchronously, changes at once, and writes through one at a time in the page's order", async () => {
    const { backend, calls, table, releaseAll } = manualBackend({ "quorel:a": "1", "quorel:b": "x" });
    const { changes, announce } = recorder();
    const storage = new SnapshotSettingsStorage({ ...table }, backend, { announce, themeMirror: null });

    expect(storage.getItem("quorel:a")).toBe("1");
    storage.setItem("quorel:a", "2");
    storage.setItem("quorel:a", "3");
    storage.removeItem("quorel:b");
    storage.setItem("quorel:a", "3"); // unchanged: no write, no event
    storage.removeItem("quorel:missing");
    expect(storage.getItem("quorel:a")).toBe("3");
    expect(storage.getItem("quorel:b")).toBeNull();
    expect(changes).toEqual([
      { key: "quorel:a", oldValue: "1", newValue: "2" },
      { key: "quorel:a", oldValue: "2", newValue: "3" },
      { key: "quorel:b", oldValue: "x", newValue: null },
    ]);

    // The second write is sent only after the first was answered.
    await new Promise((done) => setTimeout(done, 0));
    expect(calls).toEqual(["set quorel:a=2"]);
    await releaseAll();
    await storage.flush();
    expect(calls).toEqual(["set quorel:a=2", "set quorel:a=3", "remove quorel:b"]);
    expect(table).toEqual({ "quorel:a": "3" });
  });

  it("keeps the page's value when a write fails, and later writes still go out", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const sent: string[] = [];
    const backend: SettingsBackend = {
      setSetting: async (key, value) => {
        sent.push(`${key}=${value}`);
        if (value === "bad") throw new Error("disk full");
        return null;
      },
      removeSetting: async () => null,
      getSetting: async () => null,
    };
    const storage = new SnapshotSettingsStorage({}, backend, { announce: () => {}, themeMirror: null });
    storage.setItem("quorel:k", "bad");
    storage.setItem("quorel:j", "good");
    await storage.flush();
    expect(sent).toEqual(["quorel:k=bad", "quorel:j=good"]);
    expect(storage.getItem("quorel:k")).toBe("bad");
    expect(console.warn).toHaveBeenCalledWith("[settings] could not store quorel:k:", "disk full");
  });

  it("folds in changes from elsewhere and announces them; a bare event only asks screens to re-read", () => {
    const { backend, calls } = manualBackend();
    const { changes, announce } = recorder();
    const storage = new SnapshotSettingsStorage({ "quorel:a": "1" }, backend, { announce, themeMirror: null });

    storage.applyExternal({ key: "quorel:a", oldValue: "1", newValue: "2" });
    storage.applyExternal({ key: "quorel:n", oldValue: null, newValue: "new" });
    storage.applyExternal({ key: "quorel:n", oldValue: "new", newValue: "new" }); // nothing changed
    storage.applyExternal({ key: "quorel:a", oldValue: "2", newValue: null });
    storage.applyExternal(null);

    expect(storage.getItem("quorel:a")).toBeNull();
    expect(storage.getItem("quorel:n")).toBe("new");
    expect(changes).toEqual([
      { key: "quorel:a", oldValue: "1", newValue: "2" },
      { key: "quorel:n", oldValue: null, newValue: "new" },
      { key: "quorel:a", oldValue: "2", newValue: null },
      { key: null, oldValue: null, newValue: null },
    ]);
    expect(calls).toEqual([]);
  });

  it("ignores the echo of its own write but re-reads a key another writer changed meanwhile", async () => {
    const { backend, calls, table, releaseNext } = manualBackend();
    const { changes, announce } = recorder();
    const storage = new SnapshotSettingsStorage({}, backend, { announce, themeMirror: null });

    storage.setItem("quorel:mine", "v1");
    storage.applyExternal({ key: "quorel:mine", oldValue: null, newValue: "v1" }); // our echo
    storage.setItem("quorel:raced", "page");
    // Another process wrote the key after us; the table ends with its value.
    storage.applyExternal({ key: "quorel:raced", oldValue: null, newValue: "other" });
    await releaseNext();
    await releaseNext();
    table["quorel:raced"] = "other";
    await releaseNext();
    await storage.flush();

    expect(calls).toEqual(["set quorel:mine=v1", "set quorel:raced=page", "get quorel:raced"]);
    expect(storage.getItem("quorel:mine")).toBe("v1");
    expect(storage.getItem("quorel:raced")).toBe("other");
    expect(changes.map((c) => `${c.key}:${c.newValue}`)).toEqual(["quorel:mine:v1", "quorel:raced:page", "quorel:raced:other"]);
  });

  it("mirrors the theme keys into the page's own storage for the next start's first paint", () => {
    const mirror = window.localStorage;
    mirror.setItem("quorel-theme", "dark");
    new Function(themeInitScript)();
    expect(document.documentElement.className).toBe("dark");
    const storage = new SnapshotSettingsStorage({ "quorel-theme": "light", "quorel:other": "1" }, manualBackend().backend, {
      announce: () => {},
      themeMirror: mirror,
    });
    // The snapshot's theme differs from the one painted before it arrived: paint again.
    expect(mirror.getItem("quorel-theme")).toBe("light");
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    expect(mirror.getItem("quorel:other")).toBeNull();

    storage.setItem("quorel-color-scheme", "dark");
    expect(mirror.getItem("quorel-color-scheme")).toBe("dark");
    storage.applyExternal({ key: "quorel-theme", oldValue: "light", newValue: null });
    expect(mirror.getItem("quorel-theme")).toBeNull();
    expect(document.documentElement.className).toBe("dark");
  });
});

describe("start-up with the engine's settings", () => {
  type Message = { kind: string; command?: string; args?: Record<string, unknown> };

  function installHost(answer: (message: Message) => unknown) {
    const messages: Message[] = [];
    const postMessage = vi.fn(async (message: Message) => {
      messages.push(message);
      try {
        return { ok: true, value: await answer(message) };
      } catch (err) {
        return { ok: false, error: (err as Error).message };
      }
    });
    window.webkit = { messageHandlers: { quorel: { postMessage } } };
    return messages;
  }

  it("serves reads from the snapshot, writes through the bridge and hears the engine's storage events", async () => {
    const messages = installHost((m) => (m.command === "getSettingsSnapshot" ? { "quorel:language": "nb" } : null));
    await expect(loadEngineSettings()).resolves.toBe("snapshot");
    expect(readSetting("quorel:language")).toBe("nb");

    const seen: Array<[string | null, string | null]> = [];
    window.addEventListener("storage", (event) => seen.push([event.key, event.newValue]));
    settingsStorage().setItem("quorel:sidebarVibrancy", "1");
    window.__quorelHostEvent?.("storage", { key: "quorel:language", oldValue: "nb", newValue: "en" });
    window.__quorelHostEvent?.("storage", null);
    expect(readSetting("quorel:language")).toBe("en");
    expect(seen).toEqual([
      ["quorel:sidebarVibrancy", "1"],
      ["quorel:language", "en"],
      [null, null],
    ]);
    await new Promise((done) => setTimeout(done, 0));
    expect(messages.filter((m) => m.command === "setSetting").map((m) => m.args)).toEqual([
      { key: "quorel:sidebarVibrancy", value: "1" },
    ]);
    // The page's own local storage is not where settings live any more.
    expect(localStorage.getItem("quorel:sidebarVibrancy")).toBeNull();
  });

  it("applies the host configuration to the engine's settings", async () => {
    const messages = installHost((m) => {
      if (m.command === "getSettingsSnapshot") return { "quorel:debugBoot": "1" };
      if (m.command === "host_get_desktop_config") {
        return { path: "/c/config.json", exists: true, apiUrl: "https://api.test", debugBoot: false, devMode: false, parseError: null };
      }
      return null;
    });
    await loadEngineSettings();
    await applyDesktopConfiguration();
    await new Promise((done) => setTimeout(done, 0));
    expect(readSetting("quorel:apiUrlOverride")).toBe("https://api.test");
    expect(readSetting("quorel:debugBoot")).toBeNull();
    expect(messages.filter((m) => m.command === "setSetting" || m.command === "removeSetting").map((m) => [m.command, m.args])).toEqual([
      ["setSetting", { key: "quorel:apiUrlOverride", value: "https://api.test" }],
      ["setSetting", { key: "quorel:apiUrlOverrideSource", value: "desktop-config" }],
      ["removeSetting", { key: "quorel:debugBoot" }],
    ]);
  });

  it("keeps the page's own storage without a bridge or when the engine cannot answer", async () => {
    localStorage.setItem("quorel:language", "nb");
    await expect(loadEngineSettings()).resolves.toBe("none");
    expect(readSetting("quorel:language")).toBe("nb");

    vi.spyOn(console, "warn").mockImplementation(() => {});
    installHost(() => {
      throw new Error("Unknown command getSettingsSnapshot");
    });
    await expect(loadEngineSettings()).resolves.toBe("none");
    expect(readSetting("quorel:language")).toBe("nb");
  });

  it("starts without a slow snapshot and merges it when it arrives, keeping what the page changed meanwhile", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    let deliver: (values: Record<string, string>) => void = () => {};
    const slow = new Promise<Record<string, string>>((resolve) => (deliver = resolve));
    const { backend, calls } = manualBackend();
    installHost(() => null);
    await expect(loadEngineSettings(backend, () => slow, 5)).resolves.toBe("late");

    settingsStorage().setItem("quorel:edited", "page");
    settingsStorage().removeItem("quorel:removed"); // unknown yet, still removed in the engine
    deliver({ "quorel:edited": "old", "quorel:removed": "old", "quorel:kept": "engine" });
    await new Promise((done) => setTimeout(done, 0));

    expect(readSetting("quorel:edited")).toBe("page");
    expect(readSetting("quorel:removed")).toBeNull();
    expect(readSetting("quorel:kept")).toBe("engine");
    expect(calls).toEqual(["set quorel:edited=page"]);
  });
});

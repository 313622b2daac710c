// Settings storage backed by the engine's settings table. The page reads it
// synchronously from a snapshot taken before the first paint; every change updates
// the snapshot at once, is written through to the engine in order, and is announced
// with a "storage" event so that every screen re-reads. Changes made elsewhere (the
// engine itself, the other window, another process on the same data directory) come
// back as the engine's "storage" event and are folded into the snapshot.
import { invoke, isDesktopHost, listen, waitForBridge, type StorageEventDetail } from "../bridge";
import { installSettingsStorage } from "./storage";

/** Keys read by /theme-init.js from the page's own local storage before any module runs. */
export const THEME_KEYS = ["quorel-theme", "quorel-color-scheme"] as const;

/** How long start-up waits for the snapshot before painting without it. */
export const SNAPSHOT_TIMEOUT_MS = 1_500;

export interface SettingsBackend {
  setSetting(key: string, value: string): Promise<unknown>;
  removeSetting(key: string): Promise<unknown>;
  getSetting(key: string): Promise<string | null>;
}

export interface SettingsChange {
  key: string | null;
  oldValue: string | null;
  newValue: string | null;
}

interface SnapshotOptions {
  /** Where theme keys are mirrored for the next start's first paint. */
  themeMirror?: Pick<Storage, "setItem" | "removeItem" | "getItem"> | null;
  /** Paints the theme again from the mirror; /theme-init.js's painter by default. */
  repaint?: () => void;
  /** Announces a change to the page; a plain "storage" event on the window by default. */
  announce?: (change: SettingsChange) => void;
}

function announceOnWindow(change: SettingsChange): void {
  window.dispatchEvent(new StorageEvent("storage", { key: change.key, oldValue: change.oldValue, newValue: change.newValue }));
}

declare global {
  interface Window {
    __quorelPaintTheme?: () => void;
  }
}

function repaintTheme(): void {
  try {
    window.__quorelPaintTheme?.();
  } catch {
    // Keep the colours already painted.
  }
}

function pageLocalStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export class SnapshotSettingsStorage implements Storage {
  private readonly values: Map<string, string>;
  private readonly announce: (change: SettingsChange) => void;
  private readonly themeMirror: SnapshotOptions["themeMirror"];
  private readonly repaint: () => void;
  private writes: Promise<void> = Promise.resolve();
  // Writes of this page still on their way, per key, and keys for which another
  // writer's change arrived meanwhile (it is re-read once ours have landed).
  private readonly inFlight = new Map<string, number>();
  private readonly overtaken = new Set<string>();
  // Set while the page runs on a stand-in snapshot: keys it changed meanwhile keep
  // the page's value when the real snapshot arrives.
  private touched: Set<string> | null;

  constructor(
    values: Record<string, string>,
    private readonly backend: SettingsBackend,
    options: SnapshotOptions & { partial?: boolean } = {},
  ) {
    this.values = new Map(Object.entries(values));
    this.touched = options.partial ? new Set() : null;
    this.announce = options.announce ?? announceOnWindow;
    this.themeMirror = options.themeMirror === undefined ? pageLocalStorage() : options.themeMirror;
    this.repaint = options.repaint ?? repaintTheme;
    for (const key of THEME_KEYS) this.mirrorTheme(key);
  }

  get length(): number {
    return this.values.size;
  }

  key(index: number): string | null {
    return Array.from(this.values.keys())[index] ?? null;
  }

  getItem(key: string): string | null {
    return this.values.get(key) ?? null;
  }

  setItem(key: string, value: string): void {
    const text = String(value);
    const old = this.getItem(key);
    if (old === text && !this.touched) return;
    this.touched?.add(key);
    this.values.set(key, text);
    this.mirrorTheme(key);
    this.writeThrough(key, () => this.backend.setSetting(key, text));
    if (old !== text) this.announce({ key, oldValue: old, newValue: text });
  }

  removeItem(key: string): void {
    const old = this.getItem(key);
    if (old === null && !this.touched) return;
    this.touched?.add(key);
    this.values.delete(key);
    this.mirrorTheme(key);
    this.writeThrough(key, () => this.backend.removeSetting(key));
    if (old !== null) this.announce({ key, oldValue: old, newValue: null });
  }

  clear(): void {
    for (const key of Array.from(this.values.keys())) this.removeItem(key);
  }

  /** Resolves once every write made so far has been answered by the engine. */
  flush(): Promise<void> {
    return this.writes;
  }

  /**
   * Folds in a change reported by the engine. `null` (or a change without a key)
   * means "something stored changed": nothing to fold in, but screens re-read.
   */
  applyExternal(detail: StorageEventDetail | null): void {
    if (!detail || typeof detail.key !== "string") {
      this.announce({ key: null, oldValue: null, newValue: null });
      return;
    }
    const { key } = detail;
    const incoming = typeof detail.newValue === "string" ? detail.newValue : null;
    this.touched?.add(key);
    const current = this.getItem(key);
    if (this.inFlight.has(key)) {
      // Our own echo, or a change racing ours: ours is the newer intent, but check
      // the table again once it has landed.
      if (incoming !== current) this.overtaken.add(key);
      return;
    }
    this.replace(key, incoming);
  }

  /** Takes in the snapshot that arrived after the page had started without it. */
  merge(values: Record<string, string>): void {
    const touched = this.touched ?? new Set<string>();
    this.touched = null;
    for (const [key, value] of Object.entries(values)) {
      if (touched.has(key) || this.inFlight.has(key)) continue;
      this.replace(key, value);
    }
  }

  private replace(key: string, value: string | null): void {
    const old = this.getItem(key);
    if (old === value) return;
    if (value === null) this.values.delete(key);
    else this.values.set(key, value);
    this.mirrorTheme(key);
    this.announce({ key, oldValue: old, newValue: value });
  }

  private writeThrough(key: string, write: () => Promise<unknown>): void {
    this.inFlight.set(key, (this.inFlight.get(key) ?? 0) + 1);
    // One chain keeps the engine's order equal to the page's order: the commands
    // themselves run on worker threads and could overtake each other.
    this.writes = this.writes.then(async () => {
      try {
        await write();
      } catch (err) {
        console.warn(`[settings] could not store ${key}:`, err instanceof Error ? err.message : err);
      }
      const left = (this.inFlight.get(key) ?? 1) - 1;
      if (left > 0) {
        this.inFlight.set(key, left);
        return;
      }
      this.inFlight.delete(key);
      if (this.overtaken.delete(key)) await this.reread(key);
    });
  }

  private async reread(key: string): Promise<void> {
    try {
      const value = await this.backend.getSetting(key);
      if (!this.inFlight.has(key)) this.replace(key, value);
    } catch (err) {
      console.warn(`[settings] could not re-read ${key}:`, err instanceof Error ? err.message : err);
    }
  }

  private mirrorTheme(key: string): void {
    if (!this.themeMirror || !(THEME_KEYS as readonly string[]).includes(key)) return;
    try {
      const value = this.getItem(key);
      if (this.themeMirror.getItem(key) === value) return;
      if (value === null) this.themeMirror.removeItem(key);
      else this.themeMirror.setItem(key, value);
    } catch {
      // Only the next start's first paint depends on it.
      return;
    }
    this.repaint();
  }
}

const bridgeBackend: SettingsBackend = {
  setSetting: (key, value) => invoke("setSetting", { key, value }),
  removeSetting: (key) => invoke("removeSetting", { key }),
  getSetting: (key) => invoke("getSetting", { key }),
};

let current: SnapshotSettingsStorage | null = null;
let unlisten: (() => void) | null = null;

/** The engine-backed settings storage, once start-up installed it. */
export function engineSettings(): SnapshotSettingsStorage | null {
  return current;
}

/** Waits until this page's settings writes have reached the engine (at most `timeoutMs`). */
export async function flushSettings(timeoutMs = 2_000): Promise<void> {
  if (!current) return;
  await Promise.race([current.flush(), new Promise<void>((done) => setTimeout(done, timeoutMs))]);
}

/** Makes `storage` the page's settings storage and feeds it the engine's "storage" events. */
export function installEngineSettings(storage: SnapshotSettingsStorage): void {
  unlisten?.();
  current = storage;
  installSettingsStorage(storage);
  unlisten = listen("storage", (detail) => storage.applyExternal(detail));
}

type Outcome<T> = { kind: "value"; value: T } | { kind: "error"; error: unknown } | { kind: "timeout" };

/**
 * Start-up: asks the engine for its settings before the main bundle loads. Without a
 * bridge, or when the engine cannot answer, the page keeps its own storage. When the
 * answer is slow the page starts with an empty snapshot that already writes through,
 * and the late answer is merged in (announced like any other change).
 */
export async function loadEngineSettings(
  backend: SettingsBackend = bridgeBackend,
  fetchSnapshot: () => Promise<Record<string, string>> = () => invoke("getSettingsSnapshot"),
  timeoutMs = SNAPSHOT_TIMEOUT_MS,
): Promise<"snapshot" | "late" | "none"> {
  if (!isDesktopHost() || !(await waitForBridge(20, 100))) return "none";
  const request = fetchSnapshot();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const outcome = await Promise.race<Outcome<Record<string, string>>>([
    request.then(
      (value) => ({ kind: "value", value }),
      (error: unknown) => ({ kind: "error", error }),
    ),
    new Promise((done) => {
      timer = setTimeout(() => done({ kind: "timeout" }), timeoutMs);
    }),
  ]);
  clearTimeout(timer);
  if (outcome.kind === "value") {
    installEngineSettings(new SnapshotSettingsStorage(outcome.value, backend));
    return "snapshot";
  }
  if (outcome.kind === "error") {
    const message = outcome.error instanceof Error ? outcome.error.message : String(outcome.error);
    console.warn("[settings] the engine's settings are unavailable; using this page's storage:", message);
    return "none";
  }
  console.warn(`[settings] no settings snapshot within ${timeoutMs} ms; starting without it`);
  const storage = new SnapshotSettingsStorage({}, backend, { partial: true });
  installEngineSettings(storage);
  request.then(
    (values) => storage.merge(values),
    (err: unknown) => console.warn("[settings] the late settings snapshot failed:", err instanceof Error ? err.message : err),
  );
  return "late";
}

/** Forgets the installed storage; for tests. */
export function resetEngineSettingsForTests(): void {
  unlisten?.();
  unlisten = null;
  current = null;
  installSettingsStorage(null);
}

// Settings and session storage with a fallback: some embedders (private modes,
// locked-down profiles) throw on every storage access. The page then keeps its
// settings in memory for its own lifetime instead of failing at every read.

export const STORAGE_PROBE_KEY = "__quorel_storage_probe__";

export class MemoryStorage implements Storage {
  private readonly items = new Map<string, string>();

  get length(): number {
    return this.items.size;
  }

  clear(): void {
    this.items.clear();
  }

  getItem(key: string): string | null {
    return this.items.has(key) ? (this.items.get(key) as string) : null;
  }

  key(index: number): string | null {
    return Array.from(this.items.keys())[index] ?? null;
  }

  removeItem(key: string): void {
    this.items.delete(key);
  }

  setItem(key: string, value: string): void {
    this.items.set(key, String(value));
  }
}

type StorageName = "localStorage" | "sessionStorage";

const active: Partial<Record<StorageName, Storage>> = {};

function probe(name: StorageName): Storage | null {
  try {
    const storage = window[name];
    storage.setItem(STORAGE_PROBE_KEY, "1");
    storage.removeItem(STORAGE_PROBE_KEY);
    return storage;
  } catch {
    return null;
  }
}

/** Checks both storages once and swaps a broken one for an in-memory map. */
export function ensureWorkingStorage(): void {
  for (const name of ["localStorage", "sessionStorage"] as const) {
    const storage = probe(name);
    if (storage) {
      active[name] = storage;
      continue;
    }
    const memory = new MemoryStorage();
    active[name] = memory;
    try {
      // Shadow the broken accessor so code that reads window.localStorage directly
      // gets the same working map.
      Object.defineProperty(window, name, { value: memory, configurable: true });
    } catch {
      // Not replaceable in this engine; code in this bundle goes through settings().
    }
  }
}

/**
 * Puts another settings storage in force for this page (the engine's settings table
 * once its snapshot has arrived). Session storage stays the page's own.
 */
export function installSettingsStorage(storage: Storage | null): void {
  if (storage) active.localStorage = storage;
  else delete active.localStorage;
}

function resolve(name: StorageName): Storage {
  const cached = active[name];
  if (cached) return cached;
  const storage = probe(name) ?? new MemoryStorage();
  active[name] = storage;
  return storage;
}

export function settingsStorage(): Storage {
  return resolve("localStorage");
}

export function sessionStore(): Storage {
  return resolve("sessionStorage");
}

export function readSetting(key: string): string | null {
  try {
    return settingsStorage().getItem(key);
  } catch {
    return null;
  }
}

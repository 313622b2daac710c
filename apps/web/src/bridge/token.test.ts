import { describe, expect, it } from "vitest";
import { MemoryStorage } from "../platform/storage";
import { BRIDGE_TOKEN_KEY, captureBridgeToken } from "./token";

function env(url: string, stored?: string) {
  const parsed = new URL(url);
  const storage = new MemoryStorage();
  if (stored) storage.setItem(BRIDGE_TOKEN_KEY, stored);
  const replaced: string[] = [];
  const history = {
    state: { idx: 0 },
    replaceState: (_state: unknown, _title: string, next?: string | URL | null) => {
      replaced.push(String(next));
    },
  };
  return {
    replaced,
    storage,
    environment: {
      location: { hash: parsed.hash, pathname: parsed.pathname, search: parsed.search },
      history,
      storage,
    },
  };
}

describe("captureBridgeToken", () => {
  it("moves the fragment token into session storage and strips it from the address", () => {
    const t = env("http://127.0.0.1:4567/diagnostics?x=1#token=abc123");
    expect(captureBridgeToken(t.environment)).toBe("abc123");
    expect(t.storage.getItem(BRIDGE_TOKEN_KEY)).toBe("abc123");
    expect(t.replaced).toEqual(["/diagnostics?x=1"]);
  });

  it("keeps other fragment parameters", () => {
    const t = env("http://127.0.0.1:4567/#token=abc&view=list");
    expect(captureBridgeToken(t.environment)).toBe("abc");
    expect(t.replaced).toEqual(["/#view=list"]);
  });

  it("replaces an older stored token with a new one", () => {
    const t = env("http://127.0.0.1:4567/#token=new", "old");
    expect(captureBridgeToken(t.environment)).toBe("new");
    expect(t.storage.getItem(BRIDGE_TOKEN_KEY)).toBe("new");
  });

  it("falls back to the stored token and leaves the address alone without a fragment token", () => {
    const t = env("http://127.0.0.1:4567/capture?type=task", "kept");
    expect(captureBridgeToken(t.environment)).toBe("kept");
    expect(t.replaced).toEqual([]);
  });

  it("has no token when neither source has one", () => {
    const t = env("http://127.0.0.1:4567/#token=");
    expect(captureBridgeToken(t.environment)).toBeNull();
    expect(t.replaced).toEqual(["/"]);
  });

  it("still returns a fresh token when session storage throws", () => {
    const t = env("http://127.0.0.1:4567/#token=abc");
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
    };
    expect(captureBridgeToken({ ...t.environment, storage: broken })).toBe("abc");
  });
});

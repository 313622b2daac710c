import { describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../platform/storage";
import { CHUNK_RELOAD_FLAG, handleViewFailure, isChunkLoadError } from "./chunkReload";

describe("isChunkLoadError", () => {
  it.each([
    [Object.assign(new Error("Loading chunk 7 failed."), { name: "ChunkLoadError" }), true],
    [new TypeError("Failed to fetch dynamically imported module: quorel://app/assets/Settings-x1.js"), true],
    [new TypeError("error loading dynamically imported module: http://127.0.0.1:1/assets/a.js"), true],
    [new TypeError("Importing a module script failed."), true],
    [new TypeError("Load failed"), true],
    [new Error("Cannot read properties of undefined (reading 'id')"), false],
    [new Error("The view failed to load failed"), false],
    ["Failed to fetch dynamically imported module", false],
    [null, false],
  ])("%s -> %s", (error, expected) => {
    expect(isChunkLoadError(error)).toBe(expected);
  });
});

describe("handleViewFailure", () => {
  const chunkError = new TypeError("Failed to fetch dynamically imported module: /assets/a.js");

  it("reloads once per window session, then shows the chunk view", () => {
    const session = new MemoryStorage();
    const reload = vi.fn();
    expect(handleViewFailure(chunkError, { session, reload })).toBe("reloading");
    expect(session.getItem(CHUNK_RELOAD_FLAG)).toBe("1");
    expect(reload).toHaveBeenCalledTimes(1);
    // The reloaded page fails again: no second reload.
    expect(handleViewFailure(chunkError, { session, reload })).toBe("chunk");
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it("never reloads for other errors, nor without a working session storage", () => {
    const reload = vi.fn();
    expect(handleViewFailure(new Error("boom"), { session: new MemoryStorage(), reload })).toBe("other");
    const broken = {
      getItem: () => {
        throw new Error("SecurityError");
      },
      setItem: () => {},
    };
    expect(handleViewFailure(chunkError, { session: broken, reload })).toBe("chunk");
    expect(reload).not.toHaveBeenCalled();
  });
});

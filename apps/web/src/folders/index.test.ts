import { MISSING_BRIDGE_ERROR } from "../bridge";
import { beforeEach, describe, expect, it } from "vitest";
import { resetBridgeForTests } from "../bridge/client";
import { HostDirectoryHandle, hostDirectory, restoreStoredFolderHandle } from "./index";

describe("without a host", () => {
  beforeEach(() => {
    resetBridgeForTests();
    sessionStorage.clear();
  });

  it("every command fails with the bridge's text", async () => {
    const restored = restoreStoredFolderHandle({ __quorelHostDir: true, path: "/root", name: "root" });
    await expect((restored as HostDirectoryHandle).getFileHandle("a.json")).rejects.toThrow(MISSING_BRIDGE_ERROR);
    await expect(hostDirectory("/root").removeEntry("x")).rejects.toThrow(MISSING_BRIDGE_ERROR);
  });
});

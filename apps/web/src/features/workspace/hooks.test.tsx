import { renderToString } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { useSyncTier, useWorkspaceActions, useWorkspaceMeta, useWorkspaceObjects } from "./WorkspaceProvider";

describe("workspace hooks", () => {
  it("refuse to work outside their provider, naming both", () => {
    const cases: Array<[() => unknown, string]> = [
      [useWorkspaceMeta, "useWorkspaceMeta must be used inside WorkspaceProvider"],
      [useWorkspaceObjects, "useWorkspaceObjects must be used inside WorkspaceProvider"],
      [useWorkspaceActions, "useWorkspaceActions must be used inside WorkspaceProvider"],
      [useSyncTier, "useSyncTier must be used inside SyncTierProvider"],
    ];
    for (const [hook, message] of cases) {
      function Probe() {
        hook();
        return null;
      }
      expect(() => renderToString(<Probe />)).toThrow(message);
    }
  });
});

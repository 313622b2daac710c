import { describe, expect, it } from "vitest";
import { inAppPath } from "./openObject";

describe("inAppPath", () => {
  it.each([
    [{ objectId: "a", objectType: "task", path: "/object/a", mode: "full" }, "/object/a"],
    [{ path: "/objects/task?view=board" }, "/objects/task?view=board"],
    [{ path: "//evil.test/x" }, null],
    [{ path: "https://evil.test/" }, null],
    [{ path: "javascript:alert(1)" }, null],
    [{ path: "/\\evil.test" }, null],
    [{ path: 42 }, null],
    [null, null],
  ])("%o -> %s", (detail, expected) => {
    expect(inAppPath(detail)).toBe(expected);
  });
});

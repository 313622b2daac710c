import { describe, expect, it } from "vitest";
import { hostDisplayName, joinHostPath } from "./hostPaths";

describe("joining host paths", () => {
  it.each([
    [["/home/ann/Notes", "objects", "a.json"], "/home/ann/Notes/objects/a.json"],
    [["/home/ann/Notes/", "/objects/", "a.json"], "/home/ann/Notes/objects/a.json"],
    [["/home/ann/Notes//", "", "a.json"], "/home/ann/Notes/a.json"],
    [["/", "tmp"], "/tmp"],
    [["/srv/x", "a/b", "c.md"], "/srv/x/a/b/c.md"],
    // A backslash anywhere, or a drive letter, makes the whole path a Windows one.
    [["C:\\Users\\Ann\\Notes", "objects", "a.json"], "C:\\Users\\Ann\\Notes\\objects\\a.json"],
    [["C:\\Users\\Ann\\Notes\\", "\\objects\\", "a.json"], "C:\\Users\\Ann\\Notes\\objects\\a.json"],
    [["C:", "Notes"], "C:\\Notes"],
    [["d:/Notes", "a.json"], "d:/Notes\\a.json"],
    [["C:\\", "Notes"], "C:\\Notes"],
    [["\\\\?\\C:\\Notes", "a.json"], "\\\\?\\C:\\Notes\\a.json"],
    [["/srv/x", "odd\\name"], "/srv/x\\odd\\name"],
    [["", "/srv/x", "", "a"], "/srv/x/a"],
    [[], ""],
  ])("%j gives %j", (parts, joined) => {
    expect(joinHostPath(...parts)).toBe(joined);
  });
});

describe("display names", () => {
  it.each([
    ["/home/ann/Notes", "Notes"],
    ["/home/ann/Notes/", "Notes"],
    ["C:\\Users\\Ann\\Notes\\", "Notes"],
    ["\\\\?\\C:\\Notes", "Notes"],
    ["C:\\", "C:"],
    ["/", "/"],
  ])("%j is shown as %j", (path, name) => {
    expect(hostDisplayName(path)).toBe(name);
  });
});

import { describe, expect, it } from "vitest";
import { exportFileName, saveJsonExport, type ExportDeps } from "./exportFile";

function deps(desktop: boolean, picked: string | null) {
  const calls: unknown[][] = [];
  const d: ExportDeps = {
    inDesktopWindow: () => desktop,
    pickFolder: async () => (calls.push(["pick"]), picked),
    approveFolder: async (path) => calls.push(["approve", path]),
    writeFile: async (path, bytes) => calls.push(["write", path, new TextDecoder().decode(new Uint8Array(bytes))]),
    download: (name, text) => calls.push(["download", name, text]),
  };
  return { d, calls };
}

describe("saveJsonExport", () => {
  it("writes into the chosen folder, which becomes an approved root", async () => {
    const { d, calls } = deps(true, "/home/u/Støtte");
    expect(await saveJsonExport("a.json", '{"å":1}', d)).toEqual({ status: "saved", path: "/home/u/Støtte/a.json" });
    expect(calls).toEqual([["pick"], ["approve", "/home/u/Støtte"], ["write", "/home/u/Støtte/a.json", '{"å":1}']]);
  });

  it("ends quietly when the folder choice is cancelled", async () => {
    const { d, calls } = deps(true, null);
    expect(await saveJsonExport("a.json", "{}", d)).toEqual({ status: "cancelled" });
    expect(calls).toEqual([["pick"]]);
  });

  it("offers a download outside the desktop window", async () => {
    const { d, calls } = deps(false, "/never");
    expect(await saveJsonExport("a.json", "{}", d)).toEqual({ status: "saved", path: null });
    expect(calls).toEqual([["download", "a.json", "{}"]]);
  });
});

it("names export files after the time without ':' or '.'", () => {
  expect(exportFileName("quorel-desktop-diagnostics-", new Date("2026-12-15T09:05:07.123Z"))).toBe(
    "quorel-desktop-diagnostics-2026-12-15T09-05-07-123Z.json",
  );
});

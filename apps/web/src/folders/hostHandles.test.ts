// @vitest-environment node
// Node's Blob and File read their bytes back; the page's are the browser's own.
import { describe, expect, it } from "vitest";
import {
  HostDirectoryHandle,
  HostFileHandle,
  mediaTypeForName,
  pickHostDirectory,
  restoreStoredHandle,
  type HostFileCommand,
  type HostInvoke,
} from "./hostHandles";

type Call = [HostFileCommand, Record<string, unknown>];

function byUtf8Bytes(a: string, b: string): number {
  const [x, y] = [new TextEncoder().encode(a), new TextEncoder().encode(b)];
  for (let i = 0; i < Math.min(x.length, y.length); i += 1) if (x[i] !== y[i]) return (x[i] as number) - (y[i] as number);
  return x.length - y.length;
}

/**
 * A host over an in-memory tree with the real commands' contracts: paths below
 * "/root" only, byte arrays for contents, entries sorted by byte order.
 */
function fakeHost() {
  const tree = new Map<string, "dir" | number[]>([["/root", "dir"]]);
  const calls: Call[] = [];
  const outside = "Desktop file path is outside the selected Quorel folder roots.";
  const parentOf = (path: string) => path.slice(0, path.lastIndexOf("/")) || "/";
  const ensureDir = (path: string) => {
    for (let p = path; p.startsWith("/root") && !tree.has(p); p = parentOf(p)) tree.set(p, "dir");
  };
  let pickAnswer: string | null = null;
  const handlers: Record<HostFileCommand, (args: Record<string, unknown>) => unknown> = {
    host_path_kind: ({ path }) => {
      const node = tree.get(path as string);
      return node === undefined ? "missing" : node === "dir" ? "directory" : "file";
    },
    host_ensure_dir: ({ path }) => ensureDir(path as string),
    host_read_dir_entries: ({ path }) => {
      const prefix = `${path as string}/`;
      const names = [...tree.keys()].filter((p) => p.startsWith(prefix) && !p.slice(prefix.length).includes("/"));
      return names
        .map((p) => p.slice(prefix.length))
        .sort(byUtf8Bytes)
        .map((name) => ({ name, kind: tree.get(prefix + name) === "dir" ? "directory" : "file" }));
    },
    host_read_file_bytes: ({ path }) => {
      const node = tree.get(path as string);
      if (!Array.isArray(node)) throw new Error("No such file or directory (os error 2)");
      return node;
    },
    host_write_file_bytes: ({ path, bytes }) => {
      ensureDir(parentOf(path as string));
      tree.set(path as string, bytes as number[]);
    },
    host_remove_path: ({ path, recursive }) => {
      const prefix = `${path as string}/`;
      const below = [...tree.keys()].filter((p) => p.startsWith(prefix));
      if (below.length > 0 && recursive !== true) throw new Error("Directory not empty (os error 39)");
      for (const p of [path as string, ...below]) tree.delete(p);
    },
    host_pick_folder: () => pickAnswer,
    host_register_allowed_folder_root: () => null,
    host_probe_directory_access: ({ path }) => {
      if (tree.get(path as string) !== "dir") throw new Error("Path is not an accessible directory.");
      return null;
    },
  };
  const invoke = (async (command: HostFileCommand, args: Record<string, unknown>) => {
    calls.push([command, args]);
    const path = (args.path ?? null) as string | null;
    if (path !== null && path !== "/root" && !path.startsWith("/root/")) throw new Error(outside);
    // Round-trip through JSON like the bridge, so only plain arrays survive.
    return JSON.parse(JSON.stringify(handlers[command](JSON.parse(JSON.stringify(args))) ?? null));
  }) as HostInvoke;
  return {
    tree,
    calls,
    invoke,
    root: new HostDirectoryHandle("/root", invoke),
    setPickAnswer: (answer: string | null) => (pickAnswer = answer),
  };
}

async function listChildren(dir: HostDirectoryHandle) {
  const out: Array<[string, string, string]> = [];
  for await (const [name, handle] of dir) out.push([name, handle.kind, handle.path]);
  return out;
}

describe("directory handles", () => {
  it("fails with the adapter's texts for the wrong kind, a missing child and a vanished folder", async () => {
    const host = fakeHost();
    host.tree.set("/root/objects", "dir");
    host.tree.set("/root/workspace.json", [123, 125]);
    const gone = new HostDirectoryHandle("/root/gone", host.invoke);
    const cases: Array<[Promise<unknown>, string]> = [
      [host.root.getFileHandle("objects"), "Expected file path but found directory: objects"],
      [host.root.getFileHandle("objects", { create: true }), "Expected file path but found directory: objects"],
      [host.root.getFileHandle("a.json"), "File not found: a.json"],
      [host.root.getDirectoryHandle("workspace.json"), "Expected directory path but found file: workspace.json"],
      [host.root.getDirectoryHandle("media"), "Directory not found: media"],
      [gone.getFileHandle("a.json", { create: true }), "Directory not available: /root/gone"],
      [gone.getDirectoryHandle("media", { create: true }), "Directory not available: /root/gone"],
      [new HostDirectoryHandle("/elsewhere", host.invoke).getFileHandle("a.json"), "Desktop file path is outside the selected Quorel folder roots."],
    ];
    for (const [attempt, text] of cases) {
      const error = await attempt.then(() => null, (err: unknown) => err);
      expect(error, text).toBeInstanceOf(Error);
      expect((error as Error).message).toBe(text);
    }
    // The vanished folder was not brought back by the attempts to create in it.
    expect(host.tree.has("/root/gone")).toBe(false);
  });

  it("creates children on request and hands back handles with paths and names", async () => {
    const host = fakeHost();
    const media = await host.root.getDirectoryHandle("media", { create: true });
    const file = await media.getFileHandle("Pic.PNG", { create: true });
    expect([media.kind, media.path, media.name]).toEqual(["directory", "/root/media", "media"]);
    expect([file.kind, file.path, file.name]).toEqual(["file", "/root/media/Pic.PNG", "Pic.PNG"]);
    expect(host.tree.get("/root/media/Pic.PNG")).toEqual([]);
    // An existing file is opened, not emptied.
    host.tree.set("/root/media/Pic.PNG", [1, 2, 3]);
    await media.getFileHandle("Pic.PNG", { create: true });
    expect(host.tree.get("/root/media/Pic.PNG")).toEqual([1, 2, 3]);
    expect(host.calls.map(([command]) => command)).toEqual([
      "host_path_kind",
      "host_path_kind",
      "host_ensure_dir",
      "host_path_kind",
      "host_path_kind",
      "host_write_file_bytes",
      "host_path_kind",
    ]);
  });

  it("lists children in the host's order as handles of their kind", async () => {
    const host = fakeHost();
    host.tree.set("/root/a.json", []);
    host.tree.set("/root/B.json", []);
    host.tree.set("/root/media", "dir");
    host.tree.set("/root/media/x.png", []);
    expect(await listChildren(host.root)).toEqual([
      ["B.json", "file", "/root/B.json"],
      ["a.json", "file", "/root/a.json"],
      ["media", "directory", "/root/media"],
    ]);
    const values = [];
    for await (const handle of host.root.values()) values.push(handle);
    expect(values[0]).toBeInstanceOf(HostFileHandle);
    expect(values[2]).toBeInstanceOf(HostDirectoryHandle);
    expect(host.calls.filter(([command]) => command === "host_read_dir_entries")).toHaveLength(2);
  });

  it("removes recursively only when asked with exactly true", async () => {
    const host = fakeHost();
    host.tree.set("/root/media", "dir");
    host.tree.set("/root/media/x.png", []);
    const loose = { recursive: "yes" } as unknown as { recursive: boolean };
    await expect(host.root.removeEntry("media", loose)).rejects.toThrow("Directory not empty (os error 39)");
    await expect(host.root.removeEntry("media")).rejects.toThrow("Directory not empty (os error 39)");
    await host.root.removeEntry("media", { recursive: true });
    expect(host.tree.has("/root/media")).toBe(false);
    expect(host.calls.map(([, args]) => args.recursive)).toEqual([false, false, true]);
  });

  it("grants permission queries and turns the host's probe into granted or denied", async () => {
    const host = fakeHost();
    const gone = new HostDirectoryHandle("/root/gone", host.invoke);
    expect(await gone.queryPermission({ mode: "readwrite" })).toBe("granted");
    expect(await gone.requestPermission({ mode: "readwrite" })).toBe("granted");
    expect(await host.root.probeAccess()).toBe("granted");
    expect(await gone.probeAccess()).toBe("denied");
  });
});

describe("file handles", () => {
  it("reads the bytes as a file typed by the name's ending", async () => {
    const host = fakeHost();
    const bytes = [0xff, 0xfe, 0x00, 0x80, 0xc3, 0x28, 0x41];
    host.tree.set("/root/Blob.JSON", bytes);
    const file = await (await host.root.getFileHandle("Blob.JSON")).getFile();
    expect(file.name).toBe("Blob.JSON");
    expect(file.type).toBe("application/json");
    expect(file.size).toBe(bytes.length);
    expect(Array.from(new Uint8Array(await file.arrayBuffer()))).toEqual(bytes);
  });

  it.each([
    ["a.json", "application/json"],
    ["Read.ME.md", "text/markdown"],
    ["notes.TXT", "text/plain"],
    ["p.jpg", "image/jpeg"],
    ["p.JPEG", "image/jpeg"],
    ["p.png", "image/png"],
    ["p.gif", "image/gif"],
    ["p.webp", "image/webp"],
    ["p.svg", "image/svg+xml"],
    ["doc.pdf", "application/pdf"],
    ["archive.json.gz", "application/octet-stream"],
    ["json", "application/octet-stream"],
  ])("%s is read as %s", (name, type) => {
    expect(mediaTypeForName(name)).toBe(type);
  });

  it("writes only on close, one command with the last write's data", async () => {
    const host = fakeHost();
    const handle = await host.root.getFileHandle("note.md", { create: true });
    const writer = await handle.createWritable();
    // A slow blob written first must not win over the text written after it.
    const first = writer.write(new Blob([new Uint8Array([9, 9, 9])]));
    const second = writer.write("Ærlig ✓");
    await Promise.all([first, second]);
    expect(host.tree.get("/root/note.md")).toEqual([]);
    await writer.close();
    expect(host.tree.get("/root/note.md")).toEqual(Array.from(new TextEncoder().encode("Ærlig ✓")));
    expect(host.calls.filter(([command]) => command === "host_write_file_bytes")).toHaveLength(2);
  });

  const view = new Uint8Array([0, 1, 2, 3, 4, 5]);
  it.each<[string, unknown, number[]]>([
    ["a byte array", new Uint8Array([0, 255, 128]), [0, 255, 128]],
    ["a view into part of a buffer", new DataView(view.buffer, 2, 3), [2, 3, 4]],
    ["a typed array of wider elements", new Uint16Array([0x0201]), [1, 2]],
    ["a binary buffer", new Uint8Array([7, 8]).buffer, [7, 8]],
    ["a blob", new Blob(["hi", new Uint8Array([0xff])]), [104, 105, 255]],
    ["an array of numbers", [1, 2, 250], [1, 2, 250]],
    ["an object", { data: "x" }, []],
    ["a number", 5, []],
    ["nothing", undefined, []],
  ])("accepts %s", async (_label, data, bytes) => {
    const host = fakeHost();
    const writer = await new HostFileHandle("/root/out.bin", host.invoke).createWritable();
    await writer.write(data);
    await writer.close();
    expect(host.tree.get("/root/out.bin")).toEqual(bytes);
  });

  it("a writer closed without a write leaves an empty file", async () => {
    const host = fakeHost();
    host.tree.set("/root/old.txt", [1, 2, 3]);
    const writer = await new HostFileHandle("/root/old.txt", host.invoke).createWritable();
    await writer.close();
    expect(host.tree.get("/root/old.txt")).toEqual([]);
  });
});

describe("stored directory handles", () => {
  it("round-trips through the stored form and leaves other stored values alone", async () => {
    const host = fakeHost();
    const handle = new HostDirectoryHandle("C:\\Users\\Ann\\Notes\\", host.invoke);
    const stored = JSON.parse(JSON.stringify({ workspaceId: "w1", handle }));
    expect(stored.handle).toEqual({ __quorelHostDir: true, path: "C:\\Users\\Ann\\Notes\\", name: "Notes" });
    const restored = restoreStoredHandle(stored.handle, host.invoke);
    expect(restored).toBeInstanceOf(HostDirectoryHandle);
    expect([(restored as HostDirectoryHandle).path, (restored as HostDirectoryHandle).name]).toEqual([handle.path, "Notes"]);

    const renamed = restoreStoredHandle({ __quorelHostDir: true, path: "/root", name: "My notes" }, host.invoke);
    expect((renamed as HostDirectoryHandle).name).toBe("My notes");
    expect(await listChildren(renamed as HostDirectoryHandle)).toEqual([]);

    for (const other of [null, "text", { path: "/root" }, { __quorelHostDir: "true", path: "/root" }, { __quorelHostDir: true }]) {
      expect(restoreStoredHandle(other, host.invoke)).toBe(other);
    }
  });
});

describe("the folder picker", () => {
  it("registers the chosen folder and rejects a cancel as an abort", async () => {
    const host = fakeHost();
    host.setPickAnswer("/root/Team Notes");
    const picked = await pickHostDirectory(host.invoke);
    expect([picked.path, picked.name]).toEqual(["/root/Team Notes", "Team Notes"]);
    expect(host.calls).toEqual([
      ["host_pick_folder", {}],
      ["host_register_allowed_folder_root", { path: "/root/Team Notes" }],
    ]);

    host.setPickAnswer(null);
    const error = await pickHostDirectory(host.invoke).catch((err: unknown) => err);
    expect(error).toBeInstanceOf(DOMException);
    expect([(error as DOMException).name, (error as DOMException).message]).toEqual(["AbortError", "Folder picker cancelled"]);
  });
});

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { HttpTransport } from "../src/bridge/http";
import { HostDirectoryHandle, restoreStoredHandle, type HostInvoke } from "../src/folders/hostHandles";
import { expect, test } from "./fixtures";

// The folder handles run here in the test process over the page's own HTTP transport,
// against the real host in browser mode: the host's answers and texts are the ones a
// page gets. (The built interface bundles only what its screens import.)

const OUTSIDE = "Desktop file path is outside the selected Quorel folder roots.";

let scratch: string;

test.beforeEach(() => {
  scratch = mkdtempSync(join(tmpdir(), "quorel-e2e-folders-"));
});

test.afterEach(() => {
  rmSync(scratch, { recursive: true, force: true });
});

function bridgeOf(host: { origin: string; token: string }): HostInvoke {
  const transport = new HttpTransport(host.token, {
    fetch: (input, init) => fetch(`${host.origin}${String(input)}`, init),
  });
  return ((command: string, args: Record<string, unknown>) => transport.invoke(command, args)) as HostInvoke;
}

async function approvedRoot(host: { origin: string; token: string }): Promise<HostDirectoryHandle> {
  const root = new HostDirectoryHandle(join(scratch, "Team Notes"), bridgeOf(host));
  mkdirSync(root.path);
  // The shared host started without a roots file, so the page may still approve a folder.
  await root.registerWithHost();
  return root;
}

async function failureOf(attempt: Promise<unknown>): Promise<string> {
  return attempt.then(
    () => "(no failure)",
    (err: unknown) => (err instanceof Error ? err.message : String(err)),
  );
}

test("nested folders and files round-trip through the host, bytes unchanged", async ({ host }) => {
  const root = await approvedRoot(host);
  expect(root.name).toBe("Team Notes");
  expect(await root.probeAccess()).toBe("granted");

  const objects = await (await root.getDirectoryHandle("workspaces", { create: true })).getDirectoryHandle("w1", { create: true });
  expect(statSync(join(root.path, "workspaces", "w1")).isDirectory()).toBe(true);

  // Every byte value, and sequences that are not UTF-8.
  const bytes = new Uint8Array(512);
  for (let i = 0; i < bytes.length; i += 1) bytes[i] = (i * 7) % 256;
  bytes.set([0xff, 0xfe, 0xc3, 0x28, 0xed, 0xa0, 0x80, 0x00], 0);
  const file = await objects.getFileHandle("blob.bin", { create: true });
  const writer = await file.createWritable();
  await writer.write("replaced by the next write");
  await writer.write(bytes);
  // Nothing reaches the disk before the writer is closed.
  expect(statSync(file.path).size).toBe(0);
  await writer.close();
  expect(new Uint8Array(readFileSync(file.path))).toEqual(bytes);

  const read = await (await objects.getFileHandle("blob.bin")).getFile();
  expect(read.type).toBe("application/octet-stream");
  expect(new Uint8Array(await read.arrayBuffer())).toEqual(bytes);

  const note = await root.getFileHandle("Æ note.md", { create: true });
  const noteWriter = await note.createWritable();
  await noteWriter.write("# Ærlig ✓\n");
  await noteWriter.close();
  // A handle restored from its stored form reaches the same file.
  const restored = restoreStoredHandle(JSON.parse(JSON.stringify(root)), bridgeOf(host)) as HostDirectoryHandle;
  expect(restored.name).toBe("Team Notes");
  const text = await (await restored.getFileHandle("Æ note.md")).getFile();
  expect([text.type, await text.text()]).toEqual(["text/markdown", "# Ærlig ✓\n"]);
});

test("children come in the host's order, and names of the wrong kind are refused", async ({ host }) => {
  const root = await approvedRoot(host);
  for (const name of ["a.json", "B.json", "Ω.json"]) await (await root.getFileHandle(name, { create: true })).createWritable().then((w) => w.close());
  await root.getDirectoryHandle("c", { create: true });

  const listed: Array<[string, string]> = [];
  for await (const [name, handle] of root) listed.push([name, handle.kind]);
  expect(listed).toEqual([
    ["B.json", "file"],
    ["a.json", "file"],
    ["c", "directory"],
    ["Ω.json", "file"],
  ]);

  expect(await failureOf(root.getFileHandle("c"))).toBe("Expected file path but found directory: c");
  expect(await failureOf(root.getFileHandle("c", { create: true }))).toBe("Expected file path but found directory: c");
  expect(await failureOf(root.getDirectoryHandle("a.json"))).toBe("Expected directory path but found file: a.json");
  expect(await failureOf(root.getFileHandle("none.json"))).toBe("File not found: none.json");

  await root.removeEntry("a.json");
  expect(existsSync(join(root.path, "a.json"))).toBe(false);
  await (await root.getDirectoryHandle("c")).getFileHandle("x.json", { create: true });
  expect(await failureOf(root.removeEntry("c"))).not.toBe("(no failure)");
  await root.removeEntry("c", { recursive: true });
  expect(existsSync(join(root.path, "c"))).toBe(false);
});

test("paths outside the approved folder are refused with the host's text", async ({ host }) => {
  const root = await approvedRoot(host);
  const invoke = bridgeOf(host);
  const sibling = new HostDirectoryHandle(join(scratch, "Team Notes2"), invoke);
  mkdirSync(sibling.path);

  expect(await failureOf(root.getDirectoryHandle(".."))).toBe(OUTSIDE);
  expect(await failureOf(root.getFileHandle("../escape.txt", { create: true }))).toBe(OUTSIDE);
  expect(await failureOf(root.getFileHandle("new/../../escape.txt", { create: true }))).toBe(OUTSIDE);
  expect(await failureOf(sibling.getFileHandle("a.json", { create: true }))).toBe(OUTSIDE);
  expect(await failureOf(root.removeEntry("../Team Notes2", { recursive: true }))).toBe(OUTSIDE);
  expect(await sibling.probeAccess()).toBe("denied");
  expect(existsSync(join(scratch, "escape.txt"))).toBe(false);
  expect(existsSync(sibling.path)).toBe(true);

  // The page cannot approve the whole file system.
  expect(await failureOf(new HostDirectoryHandle("/", invoke).registerWithHost())).toBe(
    "This folder is too broad or sensitive to authorize without Quorel's folder picker.",
  );
});

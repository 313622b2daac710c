// Directory and file handles over the host's file commands. The folder code is written
// against the shape of the browser's file-system handles; on the desktop every
// operation is one or two host commands on absolute paths, and the host checks each
// path against the approved folder roots.
import type { CommandArgs, CommandResult } from "../bridge";
import { bytesFromHost, bytesOfWriteData, bytesToHost } from "./hostBytes";
import { hostDisplayName, joinHostPath } from "./hostPaths";

export type HostFileCommand =
  | "host_path_kind"
  | "host_ensure_dir"
  | "host_read_dir_entries"
  | "host_read_file_bytes"
  | "host_write_file_bytes"
  | "host_remove_path"
  | "host_pick_folder"
  | "host_register_allowed_folder_root"
  | "host_probe_directory_access";

/** The bridge call the handles use; tests hand in their own. */
export type HostInvoke = <N extends HostFileCommand>(command: N, args: CommandArgs<N>) => Promise<CommandResult<N>>;

export type HostPermissionState = "granted" | "denied";
export type HostHandle = HostDirectoryHandle | HostFileHandle;

export interface HostDirectoryHandleRecord {
  __quorelHostDir: true;
  path: string;
  name: string;
}

const MEDIA_TYPES: ReadonlyArray<readonly [string, string]> = [
  [".json", "application/json"],
  [".md", "text/markdown"],
  [".txt", "text/plain"],
  [".jpg", "image/jpeg"],
  [".jpeg", "image/jpeg"],
  [".png", "image/png"],
  [".gif", "image/gif"],
  [".webp", "image/webp"],
  [".svg", "image/svg+xml"],
  [".pdf", "application/pdf"],
];

/** The media type a file read from the folder is given, by its name's ending. */
export function mediaTypeForName(name: string): string {
  const lower = name.toLowerCase();
  for (const [ending, type] of MEDIA_TYPES) if (lower.endsWith(ending)) return type;
  return "application/octet-stream";
}

export class HostFileHandle {
  readonly kind = "file" as const;
  readonly name: string;

  constructor(
    readonly path: string,
    private readonly invoke: HostInvoke,
    name?: string,
  ) {
    this.name = name ?? hostDisplayName(path);
  }

  /** The whole file as it is on disk now. */
  async getFile(): Promise<File> {
    const bytes = bytesFromHost(await this.invoke("host_read_file_bytes", { path: this.path }));
    return new File([bytes], this.name, { type: mediaTypeForName(this.name) });
  }

  /** A writer that replaces the file with the data of its last write when it is closed. */
  async createWritable(): Promise<HostFileWriter> {
    return new HostFileWriter(this.path, this.invoke);
  }
}

/**
 * Collects the data of the last write and sends it in one command on close, so a
 * half-written file never reaches the folder (the host then replaces the file
 * atomically).
 */
export class HostFileWriter {
  private data: Uint8Array = new Uint8Array(0);
  // Writes are applied in call order even when a blob takes a while to read.
  private pending: Promise<void> = Promise.resolve();

  constructor(
    private readonly path: string,
    private readonly invoke: HostInvoke,
  ) {}

  write(data: unknown): Promise<void> {
    this.pending = this.pending.then(async () => {
      this.data = await bytesOfWriteData(data);
    });
    return this.pending;
  }

  async close(): Promise<void> {
    await this.pending;
    await this.invoke("host_write_file_bytes", { path: this.path, bytes: bytesToHost(this.data) });
  }
}

export class HostDirectoryHandle {
  readonly kind = "directory" as const;
  readonly name: string;

  constructor(
    readonly path: string,
    private readonly invoke: HostInvoke,
    name?: string,
  ) {
    this.name = name ?? hostDisplayName(path);
  }

  // Access is the host's to decide, command by command; `probeAccess` asks it for real.
  async queryPermission(_descriptor?: unknown): Promise<HostPermissionState> {
    return "granted";
  }

  async requestPermission(_descriptor?: unknown): Promise<HostPermissionState> {
    return "granted";
  }

  /** Approves this folder with the host before first use; the host's refusal is thrown. */
  async registerWithHost(): Promise<void> {
    await this.invoke("host_register_allowed_folder_root", { path: this.path });
  }

  /** Whether the folder can really be listed and written now. */
  async probeAccess(): Promise<HostPermissionState> {
    try {
      await this.invoke("host_probe_directory_access", { path: this.path });
      return "granted";
    } catch {
      return "denied";
    }
  }

  async getFileHandle(name: string, options: { create?: boolean } = {}): Promise<HostFileHandle> {
    const path = joinHostPath(this.path, name);
    const kind = await this.invoke("host_path_kind", { path });
    if (kind === "directory") throw new Error(`Expected file path but found directory: ${name}`);
    if (kind === "missing") {
      if (!options.create) throw new Error(`File not found: ${name}`);
      await this.requireDirectory();
      await this.invoke("host_write_file_bytes", { path, bytes: [] });
    }
    return new HostFileHandle(path, this.invoke);
  }

  async getDirectoryHandle(name: string, options: { create?: boolean } = {}): Promise<HostDirectoryHandle> {
    const path = joinHostPath(this.path, name);
    const kind = await this.invoke("host_path_kind", { path });
    if (kind === "file") throw new Error(`Expected directory path but found file: ${name}`);
    if (kind === "missing") {
      if (!options.create) throw new Error(`Directory not found: ${name}`);
      await this.requireDirectory();
      await this.invoke("host_ensure_dir", { path });
    }
    return new HostDirectoryHandle(path, this.invoke);
  }

  async removeEntry(name: string, options: { recursive?: boolean } = {}): Promise<void> {
    await this.invoke("host_remove_path", { path: joinHostPath(this.path, name), recursive: options.recursive === true });
  }

  /** The children in the host's order (names by byte order). */
  async *entries(): AsyncGenerator<[string, HostHandle]> {
    const listed = await this.invoke("host_read_dir_entries", { path: this.path });
    for (const entry of listed) {
      const path = joinHostPath(this.path, entry.name);
      const child =
        entry.kind === "directory"
          ? new HostDirectoryHandle(path, this.invoke, entry.name)
          : new HostFileHandle(path, this.invoke, entry.name);
      yield [entry.name, child];
    }
  }

  async *values(): AsyncGenerator<HostHandle> {
    for await (const [, handle] of this.entries()) yield handle;
  }

  async *keys(): AsyncGenerator<string> {
    for await (const [name] of this.entries()) yield name;
  }

  [Symbol.asyncIterator](): AsyncGenerator<[string, HostHandle]> {
    return this.entries();
  }

  /** The form in which the handle is stored (settings, local database, backups). */
  toJSON(): HostDirectoryHandleRecord {
    return serializeHostDirectoryHandle(this);
  }

  // A child created in a folder that vanished would silently recreate the folder
  // (the host creates missing parents), so the folder is checked first.
  private async requireDirectory(): Promise<void> {
    if ((await this.invoke("host_path_kind", { path: this.path })) !== "directory") {
      throw new Error(`Directory not available: ${this.path}`);
    }
  }
}

export function serializeHostDirectoryHandle(handle: HostDirectoryHandle): HostDirectoryHandleRecord {
  return { __quorelHostDir: true, path: handle.path, name: handle.name };
}

export function isHostDirectoryHandleRecord(value: unknown): value is HostDirectoryHandleRecord {
  if (typeof value !== "object" || value === null) return false;
  const record = value as Record<string, unknown>;
  return record.__quorelHostDir === true && typeof record.path === "string";
}

/** A stored value with a desktop directory handle turned back into a handle; anything else as it is. */
export function restoreStoredHandle<T>(value: T, invoke: HostInvoke): T | HostDirectoryHandle {
  if (!isHostDirectoryHandleRecord(value)) return value;
  const name = typeof value.name === "string" && value.name !== "" ? value.name : undefined;
  return new HostDirectoryHandle(value.path, invoke, name);
}

/**
 * Lets the user choose a folder in the host's dialog and registers it; cancelling
 * rejects with an "AbortError" like the browser's own picker.
 */
export async function pickHostDirectory(invoke: HostInvoke): Promise<HostDirectoryHandle> {
  const chosen = await invoke("host_pick_folder", {});
  if (chosen === null) throw new DOMException("Folder picker cancelled", "AbortError");
  const handle = new HostDirectoryHandle(chosen, invoke);
  await handle.registerWithHost();
  return handle;
}

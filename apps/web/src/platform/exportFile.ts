// Saving a JSON export: in the desktop window into a folder the user picks (which becomes
// an approved root), in a browser as a download.
import { invoke } from "../bridge";
import { webkitHandler } from "../bridge/webkit";
import { joinHostPath } from "../folders/hostPaths";

export type SaveResult = { status: "saved"; path: string | null } | { status: "cancelled" };

/** "<prefix><time>.json" with the ISO time's ":" and "." made safe for every file system. */
export function exportFileName(prefix: string, at: Date): string {
  return `${prefix}${at.toISOString().replace(/[:.]/g, "-")}.json`;
}

export interface ExportDeps {
  inDesktopWindow(): boolean;
  pickFolder(): Promise<string | null>;
  approveFolder(path: string): Promise<unknown>;
  writeFile(path: string, bytes: number[]): Promise<unknown>;
  download(fileName: string, text: string): void;
}

function downloadText(fileName: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: "application/json;charset=utf-8" }));
  const anchor = document.createElement("a");
  anchor.href = url;
  anchor.download = fileName;
  anchor.click();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

const pageDeps: ExportDeps = {
  inDesktopWindow: () => webkitHandler() !== null,
  pickFolder: () => invoke("host_pick_folder"),
  approveFolder: (path) => invoke("host_register_allowed_folder_root", { path }),
  writeFile: (path, bytes) => invoke("host_write_file_bytes", { path, bytes }),
  download: downloadText,
};

export async function saveJsonExport(fileName: string, text: string, deps: ExportDeps = pageDeps): Promise<SaveResult> {
  if (!deps.inDesktopWindow()) {
    deps.download(fileName, text);
    return { status: "saved", path: null };
  }
  const folder = await deps.pickFolder();
  if (folder === null) return { status: "cancelled" };
  await deps.approveFolder(folder);
  const path = joinHostPath(folder, fileName);
  await deps.writeFile(path, Array.from(new TextEncoder().encode(text)));
  return { status: "saved", path };
}

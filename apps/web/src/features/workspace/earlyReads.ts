// The catalog and the active workspace's outline asked for as soon as the frame's code
// is loaded, while the rest of start-up (the desktop gate, the session) runs: the first
// paint of the frame then finds them answered instead of asking after the gate.
import { invoke, type WorkspaceCatalog, type WorkspaceOutline } from "../../bridge";
import { resources } from "../../i18n";
import { LANGUAGE_KEY, resolveLanguage } from "../../i18n/language";
import { readSetting, settingsStorage } from "../../platform/storage";
import { readFavorites, readFlagged, readPinned, readRecent } from "../sidebar/lists";

let catalog: WorkspaceCatalog | null = null;
let catalogRead: Promise<WorkspaceCatalog | null> | null = null;
let outline: { workspaceId: string; read: Promise<WorkspaceOutline> } | null = null;

/** Ids the sidebar lists for this user and the active workspace. */
export function sidebarIds(userId: string | null): string[] {
  const storage = settingsStorage();
  return [
    ...readFavorites(storage, userId),
    ...readFlagged(storage, userId),
    ...readPinned(storage, userId).map((p) => p.id),
    ...readRecent(storage, userId).map((r) => r.id),
  ];
}

/** The name of the workspace made on a first start, in the interface's language (the
 * catalog may be read before the texts are set up). */
export function firstWorkspaceName(): string {
  return resources[resolveLanguage(readSetting(LANGUAGE_KEY), navigator.language)].translation.workspace.firstName;
}

export function startEarlyReads(): void {
  if (catalogRead) return;
  // The cloud tier's catalog depends on the session, which is restored later.
  const tier = settingsStorage().getItem("quorel:syncTier");
  if (tier !== "local" && tier !== "folder") return;
  catalogRead = invoke("loadWorkspaceCatalog", { firstName: firstWorkspaceName() }).then(
    (value) => {
      catalog = value;
      const workspaceId = value.activeWorkspaceId;
      if (workspaceId) {
        const read = invoke("getWorkspaceOutline", { workspaceId, ids: sidebarIds(null) });
        read.catch(() => undefined);
        outline = { workspaceId, read };
      }
      return value;
    },
    () => null,
  );
}

/** The catalog read at start, once; null when none was read (or it is taken). */
export function takeEarlyCatalog(): WorkspaceCatalog | null {
  const value = catalog;
  catalog = null;
  return value;
}

/** The outline asked for at start for this workspace, once. */
export function takeEarlyOutline(workspaceId: string): Promise<WorkspaceOutline> | null {
  if (!outline || outline.workspaceId !== workspaceId) return null;
  const { read } = outline;
  outline = null;
  return read;
}

// The catalog and the active workspace's outline asked for by the entry as soon as the
// settings are in, while the frame's code is still being fetched and evaluated: the
// first paint of the frame then finds them answered instead of asking after it. This
// module is part of the entry chunk, so it imports only small modules.
import { invoke, type WorkspaceCatalog, type WorkspaceOutline } from "../../bridge";
import { LANGUAGE_KEY, resolveLanguage } from "../../i18n/language";
import { workspaceEn } from "../../i18n/workspace/en";
import { workspaceNb } from "../../i18n/workspace/nb";
import { LAST_WORKSPACE_KEY } from "../../model/workspace";
import { readSetting, settingsStorage } from "../../platform/storage";
import { readFavorites, readFlagged, readPinned, readRecent } from "../sidebar/lists";

let started = false;
let catalog: WorkspaceCatalog | null = null;
let catalogRead: Promise<WorkspaceCatalog | null> | null = null;
let outline: { workspaceId: string; read: Promise<WorkspaceOutline>; value: WorkspaceOutline | null } | null = null;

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
  const texts = resolveLanguage(readSetting(LANGUAGE_KEY), navigator.language) === "nb" ? workspaceNb : workspaceEn;
  return texts.workspace.firstName;
}

export function startEarlyReads(): void {
  if (started) return;
  started = true;
  // The cloud tier's catalog depends on the session, which is restored later.
  const tier = settingsStorage().getItem("quorel:syncTier");
  if (tier !== "local" && tier !== "folder") return;
  // The last workspace is nearly always the one the catalog makes active: its outline is
  // asked for beside the catalog, not after it (the answer may reach a busy page late).
  const last = settingsStorage().getItem(LAST_WORKSPACE_KEY)?.trim();
  if (last) readOutline(last);
  const read: Promise<WorkspaceCatalog | null> = invoke("loadWorkspaceCatalog", { firstName: firstWorkspaceName() }).then(
    (value) => {
      // Kept for the first screen only while nobody took the read on its way.
      if (catalogRead === read) catalog = value;
      const workspaceId = value.activeWorkspaceId;
      if (workspaceId && workspaceId !== last) readOutline(workspaceId);
      return value;
    },
    () => null,
  );
  catalogRead = read;
}

function readOutline(workspaceId: string): void {
  const entry: NonNullable<typeof outline> = { workspaceId, read: invoke("getWorkspaceOutline", { workspaceId, ids: sidebarIds(null) }), value: null };
  entry.read.then(
    (value) => {
      entry.value = value;
    },
    () => undefined,
  );
  outline = entry;
}

/** The catalog read at start if it is answered, once; null otherwise (or when it is taken). */
export function takeEarlyCatalog(): WorkspaceCatalog | null {
  const value = catalog;
  if (value) {
    catalog = null;
    catalogRead = null;
  }
  return value;
}

/**
 * The start's catalog read while it is still on its way, once: a screen that mounts
 * before the answer waits for it instead of asking again. Resolves null when it failed.
 */
export function takeEarlyCatalogRead(): Promise<WorkspaceCatalog | null> | null {
  const read = catalogRead;
  catalogRead = null;
  catalog = null;
  return read;
}

/** The outline asked for at start for this workspace if it is answered already (not taken): the first render draws it. */
export function answeredEarlyOutline(workspaceId: string): WorkspaceOutline | null {
  return outline?.workspaceId === workspaceId ? outline.value : null;
}

/** The outline asked for at start for this workspace, once. */
export function takeEarlyOutline(workspaceId: string): Promise<WorkspaceOutline> | null {
  if (!outline || outline.workspaceId !== workspaceId) return null;
  const { read } = outline;
  outline = null;
  return read;
}

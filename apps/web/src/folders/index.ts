// Folder handles of the desktop host, bound to the page's bridge. Without a bridge
// every command fails with the bridge's "not connected" error.
import { invoke, isDesktopHost } from "../bridge";
import { HostDirectoryHandle, pickHostDirectory, restoreStoredHandle, type HostInvoke } from "./hostHandles";

export {
  HostDirectoryHandle,
  HostFileHandle,
  HostFileWriter,
  isHostDirectoryHandleRecord,
  mediaTypeForName,
  serializeHostDirectoryHandle,
  type HostDirectoryHandleRecord,
  type HostFileCommand,
  type HostHandle,
  type HostInvoke,
  type HostPermissionState,
} from "./hostHandles";
export { hostDisplayName, joinHostPath } from "./hostPaths";

export const bridgeInvoke: HostInvoke = (command, args) => (invoke as HostInvoke)(command, args);

/** True when folders are reached through the host's file commands. */
export const hasHostFolders = isDesktopHost;

export function hostDirectory(path: string, name?: string): HostDirectoryHandle {
  return new HostDirectoryHandle(path, bridgeInvoke, name);
}

/** A stored desktop folder handle turned back into a handle; any other stored value as it is. */
export function restoreStoredFolderHandle<T>(value: T): T | HostDirectoryHandle {
  return restoreStoredHandle(value, bridgeInvoke);
}

/** The host's folder dialog; the chosen folder comes back registered. */
export function pickHostFolder(): Promise<HostDirectoryHandle> {
  return pickHostDirectory(bridgeInvoke);
}

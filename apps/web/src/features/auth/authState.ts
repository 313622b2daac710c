// The session state, read once for the whole window and kept current by the engine's
// events. The entry starts the read before anything else, so the first render of the
// frame already knows who is signed in instead of asking again from every screen and
// drawing once more with each answer. Part of the entry chunk: it imports only the bridge.
import { invoke, isDesktopHost, listen, type CloudAuthState } from "../../bridge";

export interface AuthSnapshot {
  state: CloudAuthState | null;
  /** The state has been read (or could not be): screens waiting on it may go on. */
  known: boolean;
}

let snapshot: AuthSnapshot = { state: null, known: false };
let started: Promise<CloudAuthState | null> | null = null;
const subscribers = new Set<() => void>();

function publish(next: AuthSnapshot): void {
  snapshot = next;
  for (const notify of subscribers) notify();
}

/** Starts the read (once) and returns it; outside the host nobody is signed in. */
export function startAuthStateRead(): Promise<CloudAuthState | null> {
  if (started) return started;
  if (!isDesktopHost()) {
    snapshot = { state: null, known: true };
    started = Promise.resolve(null);
    return started;
  }
  listen("quorel:cloudAuthChanged", (state) => publish({ state, known: true }));
  started = invoke("getAuthState").then(
    (state) => {
      publish({ state, known: true });
      return state;
    },
    (err: unknown) => {
      console.warn("[auth] session state unavailable:", err instanceof Error ? err.message : err);
      publish({ state: snapshot.state, known: true });
      return snapshot.state;
    },
  );
  return started;
}

/** Reads the state again now (after a sign-in or sign-out the caller awaits the new one). */
export async function refreshAuthState(): Promise<CloudAuthState> {
  const state = await invoke("getAuthState");
  publish({ state, known: true });
  return state;
}

/** For useSyncExternalStore: starts the read if nobody has yet. */
export function subscribeAuthState(notify: () => void): () => void {
  void startAuthStateRead();
  subscribers.add(notify);
  return () => subscribers.delete(notify);
}

export const authSnapshot = (): AuthSnapshot => snapshot;

/** The signed-in user's id in a state (null when signed out or the session is not valid). */
export function userIdOf(state: CloudAuthState | null): string | null {
  const user = state?.valid ? state.user : null;
  return user && typeof user.id === "string" && user.id !== "" ? user.id : null;
}

// After a sign-out in the cloud tier, the local copies of that user's cloud workspaces
// that hold nothing unsent are deleted (the engine decides what is unsent: every queue
// entry, failed and dead-lettered ones included). A session that merely expired keeps
// its user record and is not a sign-out.
import { invoke, listen, type CloudAuthState } from "../../bridge";
import { settingsStorage } from "../../platform/storage";
import { startAuthStateRead } from "../auth/authState";

interface Deps {
  listen(handler: (state: CloudAuthState) => void): () => void;
  cleanUp(userId: string): Promise<unknown>;
  tier(): string | null;
}

function recordId(state: CloudAuthState | null): string | null {
  const id = state?.user && typeof state.user.id === "string" ? state.user.id : null;
  return id || null;
}

export function watchSignOut(initial: CloudAuthState | null, deps: Deps): () => void {
  let last = recordId(initial);
  return deps.listen((state) => {
    const now = recordId(state);
    const signedOut = last !== null && state.user === null;
    const previous = last;
    last = now;
    if (signedOut && previous && deps.tier() === "cloud") {
      void deps.cleanUp(previous).catch((err: unknown) => console.warn("[workspace] sign-out clean-up failed:", err));
    }
  });
}

let stop: (() => void) | null = null;

export function startSignOutCleanup(): void {
  if (stop) return;
  stop = () => undefined;
  void startAuthStateRead().then(
    (state) => {
      stop = watchSignOut(state, {
        listen: (handler) => listen("quorel:cloudAuthChanged", handler),
        cleanUp: (userId) => invoke("cleanUpWorkspacesAfterSignOut", { userId }),
        tier: () => settingsStorage().getItem("quorel:syncTier"),
      });
    },
    () => undefined,
  );
}

import { useEffect, useState } from "react";
import { invoke, isDesktopHost, listen, type CloudAuthState } from "../../bridge";

function idOf(state: CloudAuthState | null): string | null {
  const user = state?.valid ? state.user : null;
  return user && typeof user.id === "string" && user.id !== "" ? user.id : null;
}

/** The signed-in cloud user's id (null when signed out): the scope of catalogs and lists. */
export function useCurrentUserId(): string | null {
  return useCurrentUser().userId;
}

/** The user's id, and whether the session state has been read yet. */
export function useCurrentUser(): { userId: string | null; known: boolean } {
  const [userId, setUserId] = useState<string | null>(null);
  const [known, setKnown] = useState(!isDesktopHost());
  useEffect(() => {
    if (!isDesktopHost()) return;
    let live = true;
    const stop = listen("quorel:cloudAuthChanged", (state) => live && setUserId(idOf(state)));
    invoke("getAuthState")
      .then(
        (state) => live && setUserId(idOf(state)),
        () => undefined,
      )
      .finally(() => live && setKnown(true));
    return () => {
      live = false;
      stop();
    };
  }, []);
  return { userId, known };
}

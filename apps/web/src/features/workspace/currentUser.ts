import { useEffect, useState } from "react";
import { invoke, isDesktopHost, listen, type CloudAuthState } from "../../bridge";

function idOf(state: CloudAuthState | null): string | null {
  const user = state?.valid ? state.user : null;
  return user && typeof user.id === "string" && user.id !== "" ? user.id : null;
}

/** The signed-in cloud user's id (null when signed out): the scope of catalogs and lists. */
export function useCurrentUserId(): string | null {
  const [userId, setUserId] = useState<string | null>(null);
  useEffect(() => {
    if (!isDesktopHost()) return;
    let live = true;
    const stop = listen("quorel:cloudAuthChanged", (state) => live && setUserId(idOf(state)));
    invoke("getAuthState").then(
      (state) => live && setUserId(idOf(state)),
      () => undefined,
    );
    return () => {
      live = false;
      stop();
    };
  }, []);
  return userId;
}

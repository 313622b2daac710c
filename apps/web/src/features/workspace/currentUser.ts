import { useSyncExternalStore } from "react";
import { authSnapshot, subscribeAuthState, userIdOf, type AuthSnapshot } from "../auth/authState";

/** The window's session state, shared by every screen. */
export function useAuthSnapshot(): AuthSnapshot {
  return useSyncExternalStore(subscribeAuthState, authSnapshot, authSnapshot);
}

/** The signed-in cloud user's id (null when signed out): the scope of catalogs and lists. */
export function useCurrentUserId(): string | null {
  return useCurrentUser().userId;
}

/** The user's id, and whether the session state has been read yet. */
export function useCurrentUser(): { userId: string | null; known: boolean } {
  const { state, known } = useAuthSnapshot();
  return { userId: userIdOf(state), known };
}

// The browser-mode host hands its per-run token over in the URL fragment, which
// never reaches a server log. It is moved into session storage (alive for this tab
// only) and wiped from the address bar and history at once.

export const BRIDGE_TOKEN_KEY = "quorel:bridgeToken";

export interface TokenEnvironment {
  location: Pick<Location, "hash" | "pathname" | "search">;
  history: Pick<History, "replaceState" | "state">;
  storage: Pick<Storage, "getItem" | "setItem"> | null;
}

/**
 * Takes "#token=..." out of the fragment if present and returns the token in force
 * (the new one, else the one stored earlier in this tab).
 */
export function captureBridgeToken(env: TokenEnvironment): string | null {
  const hash = env.location.hash.startsWith("#") ? env.location.hash.slice(1) : env.location.hash;
  const params = new URLSearchParams(hash);
  const fresh = params.get("token");
  if (fresh !== null) {
    params.delete("token");
    const rest = params.toString();
    const url = env.location.pathname + env.location.search + (rest ? `#${rest}` : "");
    env.history.replaceState(env.history.state, "", url);
    if (fresh !== "") {
      try {
        env.storage?.setItem(BRIDGE_TOKEN_KEY, fresh);
      } catch {
        // The caller keeps the token in memory as well.
      }
      return fresh;
    }
  }
  try {
    const stored = env.storage?.getItem(BRIDGE_TOKEN_KEY) ?? null;
    return stored && stored.length > 0 ? stored : null;
  } catch {
    return null;
  }
}

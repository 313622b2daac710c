// Every link that leaves the app goes through openExternalLink; links to the app's own
// routes are opened in the window.
import { invoke } from "../bridge";
import { webkitHandler } from "../bridge/webkit";
import { readPreferences, type Preferences } from "./preferences";

const EXTERNAL_SCHEMES = new Set(["http:", "https:", "mailto:", "tel:"]);

export interface LinkDeps {
  /** True in the desktop window, where the host hands links to the system. */
  inDesktopWindow(): boolean;
  preferences(): Preferences;
  openWithHost(url: string, app: string | undefined): Promise<unknown>;
  openInWebEngine(url: string): void;
}

const pageDeps: LinkDeps = {
  inDesktopWindow: () => webkitHandler() !== null,
  preferences: readPreferences,
  openWithHost: (url, app) => invoke("host_open_external_url", app === undefined ? { url } : { url, app }),
  openInWebEngine: (url) => {
    window.open(url, "_blank", "noopener,noreferrer");
  },
};

/** Opens a link outside the app: in the chosen browser on the desktop, else a new tab. */
export async function openExternalLink(url: string, deps: LinkDeps = pageDeps): Promise<void> {
  const prefs = deps.preferences();
  if (!deps.inDesktopWindow() || !prefs.openLinksInBrowser) {
    deps.openInWebEngine(url);
    return;
  }
  const app = prefs.browserOverrideApp?.trim() || undefined;
  try {
    await deps.openWithHost(url, app);
  } catch (err) {
    // A browser removed since it was chosen, or no handler: the window's own engine.
    console.warn("[links] the host could not open the link:", err instanceof Error ? err.message : err);
    deps.openInWebEngine(url);
  }
}

export type LinkTarget = { kind: "route"; path: string } | { kind: "external"; url: string } | { kind: "blocked" };

/** What a link in the window leads to, judged from the page's own origin. */
export function classifyLink(href: string, pageUrl: string): LinkTarget {
  let url: URL;
  try {
    url = new URL(href, pageUrl);
  } catch {
    return { kind: "blocked" };
  }
  const page = new URL(pageUrl);
  if (url.protocol === page.protocol && url.host === page.host) {
    return { kind: "route", path: `${url.pathname}${url.search}${url.hash}` };
  }
  if (EXTERNAL_SCHEMES.has(url.protocol)) return { kind: "external", url: url.href };
  return { kind: "blocked" };
}

/**
 * Takes over clicks on links anywhere in the window: routes go to the router, links that
 * leave the app to openExternalLink, other schemes nowhere. Returns the remover.
 */
export function installLinkHandler(navigate: (path: string) => void, deps: LinkDeps = pageDeps): () => void {
  const onClick = (event: MouseEvent) => {
    if (event.defaultPrevented || event.button > 1) return;
    const anchor = (event.target as Element | null)?.closest?.("a[href]");
    if (!(anchor instanceof HTMLAnchorElement) || anchor.hasAttribute("download")) return;
    const target = classifyLink(anchor.getAttribute("href") ?? "", window.location.href);
    if (target.kind === "route") {
      // In-app links open in this window, also with a modifier or target="_blank": the
      // window has no tabs. The router's own links have handled theirs already.
      event.preventDefault();
      navigate(target.path);
      return;
    }
    event.preventDefault();
    if (target.kind === "external") void openExternalLink(target.url, deps);
  };
  document.addEventListener("click", onClick);
  document.addEventListener("auxclick", onClick);
  return () => {
    document.removeEventListener("click", onClick);
    document.removeEventListener("auxclick", onClick);
  };
}

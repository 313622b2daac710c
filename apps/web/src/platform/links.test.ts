import { afterEach, describe, expect, it, vi } from "vitest";
import { classifyLink, installLinkHandler, openExternalLink, type LinkDeps } from "./links";
import type { Preferences } from "./preferences";

function deps(prefs: Partial<Preferences>, options: { desktop?: boolean; hostFails?: boolean } = {}) {
  const calls: string[] = [];
  const d: LinkDeps = {
    inDesktopWindow: () => options.desktop ?? true,
    preferences: () => ({ openLinksInBrowser: true, sidebarVibrancy: false, ...prefs }),
    openWithHost: async (url, app) => {
      calls.push(`host ${url}${app === undefined ? "" : ` via ${app}`}`);
      if (options.hostFails) throw new Error('QuorelDocs will only open links with a detected browser. "gone" is not a recognised installed browser.');
    },
    openInWebEngine: (url) => calls.push(`engine ${url}`),
  };
  return { d, calls };
}

describe("openExternalLink", () => {
  const url = "https://example.org/a?b=1&c=2";
  it.each([
    ["desktop, system default", {}, {}, [`host ${url}`]],
    ["desktop, chosen browser (trimmed)", { browserOverrideApp: " firefox " }, {}, [`host ${url} via firefox`]],
    ["desktop, blank browser means the default", { browserOverrideApp: "   " }, {}, [`host ${url}`]],
    ["desktop, links kept in the app", { openLinksInBrowser: false }, {}, [`engine ${url}`]],
    ["browser tab", {}, { desktop: false }, [`engine ${url}`]],
    ["the host refuses: the engine opens it", { browserOverrideApp: "gone" }, { hostFails: true }, [`host ${url} via gone`, `engine ${url}`]],
  ] as const)("%s", async (_name, prefs, options, expected) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { d, calls } = deps(prefs, options);
    await openExternalLink(url, d);
    expect(calls).toEqual(expected);
  });
});

describe("classifyLink", () => {
  const page = "quorel://app/object/abc";
  it.each([
    ["/object/xyz", { kind: "route", path: "/object/xyz" }],
    ["quorel://app/settings/general?x=1#y", { kind: "route", path: "/settings/general?x=1#y" }],
    ["https://example.org/", { kind: "external", url: "https://example.org/" }],
    ["MAILTO:someone@example.org", { kind: "external", url: "mailto:someone@example.org" }],
    ["tel:+4712345678", { kind: "external", url: "tel:+4712345678" }],
    ["javascript:alert(1)", { kind: "blocked" }],
    ["file:///etc/passwd", { kind: "blocked" }],
    ["quorel://other/x", { kind: "blocked" }],
  ])("%s", (href, expected) => {
    expect(classifyLink(href, page)).toEqual(expected);
  });
});

describe("installLinkHandler", () => {
  let remove: (() => void) | null = null;
  afterEach(() => {
    remove?.();
    document.body.innerHTML = "";
  });

  it("routes in-app links, sends external ones out and drops other schemes", async () => {
    const { d, calls } = deps({});
    const routes: string[] = [];
    remove = installLinkHandler((path) => routes.push(path), d);
    document.body.innerHTML = `
      <a id="in" href="/object/abc"><span id="inner">open</span></a>
      <a id="out" href="https://example.org/x" target="_blank">out</a>
      <a id="js" href="javascript:void(0)">js</a>`;
    const click = (id: string) => {
      const event = new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 });
      document.getElementById(id)?.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(click("inner")).toBe(true);
    expect(click("out")).toBe(true);
    expect(click("js")).toBe(true);
    await Promise.resolve();
    expect(routes).toEqual(["/object/abc"]);
    expect(calls).toEqual(["host https://example.org/x"]);
  });
});

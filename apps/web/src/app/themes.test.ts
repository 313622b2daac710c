/// <reference types="node" />
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import themeInitScript from "../../public/theme-init.js?raw";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { DARK_THEMES, resolveTheme, THEME_IDS } from "./themes";

// Read from disk: the test runner hands style sheets to the page, not to imports.
const themesCss = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "themes.css"), "utf8");

function stubSystem(prefersDark: boolean) {
  vi.stubGlobal("matchMedia", (query: string) => ({
    matches: query.includes("dark") ? prefersDark : !prefersDark,
    addEventListener: () => {},
  }));
}

function runThemeStep() {
  new Function(themeInitScript)();
  const root = document.documentElement;
  return { dark: root.classList.contains("dark"), light: root.classList.contains("light"), dataTheme: root.getAttribute("data-theme") };
}

beforeEach(() => {
  localStorage.clear();
  document.documentElement.className = "light";
  document.documentElement.removeAttribute("data-theme");
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("theme step before first paint", () => {
  const cases: Array<[string, Record<string, string>, boolean, { dark: boolean; dataTheme: string | null }]> = [
    ["nothing stored", {}, false, { dark: true, dataTheme: null }],
    ["light", { "quorel-theme": "light" }, true, { dark: false, dataTheme: null }],
    ["a dark-family theme", { "quorel-theme": "nord" }, false, { dark: true, dataTheme: "nord" }],
    ["a light-family theme", { "quorel-theme": "sepia" }, true, { dark: false, dataTheme: "sepia" }],
    ["unknown theme falls back to the colour scheme", { "quorel-theme": "purple", "quorel-color-scheme": "light" }, true, { dark: false, dataTheme: null }],
    ["unknown theme and unknown scheme", { "quorel-theme": "purple", "quorel-color-scheme": "blue" }, false, { dark: true, dataTheme: null }],
    ["the theme wins over the colour scheme", { "quorel-theme": "dracula", "quorel-color-scheme": "light" }, false, { dark: true, dataTheme: "dracula" }],
    ["system on a light desktop", { "quorel-theme": "system" }, false, { dark: false, dataTheme: null }],
    ["system on a dark desktop", { "quorel-color-scheme": "system" }, true, { dark: true, dataTheme: null }],
  ];

  it.each(cases)("%s", (_name, stored, prefersDark, expected) => {
    stubSystem(prefersDark);
    for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
    const painted = runThemeStep();
    expect({ dark: painted.dark, dataTheme: painted.dataTheme }).toEqual(expected);
    expect(painted.light).toBe(false);
    const resolved = resolveTheme(stored["quorel-theme"] ?? null, stored["quorel-color-scheme"] ?? null, prefersDark);
    expect({ dark: resolved.dark, dataTheme: resolved.dataTheme }).toEqual(expected);
  });

  it("paints every known id the way the module resolves it", () => {
    stubSystem(false);
    for (const id of THEME_IDS) {
      localStorage.setItem("quorel-theme", id);
      const painted = runThemeStep();
      const resolved = resolveTheme(id, null, false);
      expect({ id, dark: painted.dark, dataTheme: painted.dataTheme }).toEqual({ id, dark: resolved.dark, dataTheme: resolved.dataTheme });
    }
  });

  it("makes the root dark when storage throws", () => {
    stubSystem(false);
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("SecurityError");
    });
    document.documentElement.setAttribute("data-theme", "sepia");
    expect(runThemeStep()).toEqual({ dark: true, light: false, dataTheme: null });
  });
});

type Palette = Record<string, string>;

function palettes(): Map<string, Palette> {
  const out = new Map<string, Palette>();
  for (const match of themesCss.matchAll(/(:root|html\.dark|html\[data-theme="([a-z-]+)"\])\s*\{([^}]*)\}/g)) {
    const id = match[2] ?? (match[1] === ":root" ? "light" : "dark");
    const vars: Palette = {};
    for (const v of (match[3] ?? "").matchAll(/(--[a-z0-9-]+):\s*(#[0-9a-f]{6})/g)) vars[v[1] as string] = v[2] as string;
    out.set(id, vars);
  }
  return out;
}

function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5].map((i) => {
    const c = parseInt(hex.slice(i, i + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  }) as [number, number, number];
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number];
  return (hi + 0.05) / (lo + 0.05);
}

describe("theme palettes", () => {
  const all = palettes();
  const VARS = ["--bg", "--surface", "--surface-2", "--border", "--text", "--muted", "--accent", "--accent-text", "--focus", "--danger", "--warn", "--success"];

  it("has a complete palette of its own for every theme but system", () => {
    const ids = THEME_IDS.filter((id) => id !== "system");
    expect([...all.keys()].sort()).toEqual([...ids].sort());
    const seen = new Set<string>();
    for (const id of ids) {
      const p = all.get(id) as Palette;
      expect(Object.keys(p).sort(), id).toEqual([...VARS].sort());
      const key = [p["--bg"], p["--surface"], p["--text"], p["--accent"]].join();
      expect(seen.has(key), `${id} repeats another palette`).toBe(false);
      seen.add(key);
    }
  });

  it.each(THEME_IDS.filter((id) => id !== "system"))("%s is readable and matches its family", (id) => {
    const p = all.get(id) as Palette;
    const bg = p["--bg"] as string;
    expect(contrast(p["--text"] as string, bg)).toBeGreaterThanOrEqual(7);
    expect(contrast(p["--text"] as string, p["--surface"] as string)).toBeGreaterThanOrEqual(7);
    expect(contrast(p["--muted"] as string, bg)).toBeGreaterThanOrEqual(3.5);
    expect(contrast(p["--accent"] as string, bg)).toBeGreaterThanOrEqual(3);
    expect(contrast(p["--accent-text"] as string, p["--accent"] as string)).toBeGreaterThanOrEqual(3.5);
    expect(luminance(bg) < 0.2).toBe(DARK_THEMES.has(id));
  });
});

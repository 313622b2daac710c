// The theme ids the interface knows and how the first paint resolves them. The same
// rules run in /theme-init.js before any module loads; themes.test.ts keeps the two
// in step.

export const THEME_KEY = "quorel-theme";
export const COLOR_SCHEME_KEY = "quorel-color-scheme";

export const THEME_IDS = [
  "system",
  "light",
  "dark",
  "github-light",
  "github-dark",
  "solarized-light",
  "solarized-dark",
  "gruvbox-dark",
  "one-dark",
  "tokyo-night",
  "dracula",
  "nord",
  "sepia",
  "parchment",
  "high-contrast-dark",
  "ember",
  "blossom",
  "twilight",
  "sunset",
  "slate",
  "inkwell",
  "sapphire",
  "obsidian",
  "espresso",
  "forest",
  "onyx",
  "linen",
  "honey",
  "charcoal",
  "carbon",
  "mocha",
  "bone",
  "mist",
] as const;

export type ThemeId = (typeof THEME_IDS)[number];

export const DARK_THEMES: ReadonlySet<string> = new Set([
  "dark",
  "github-dark",
  "solarized-dark",
  "gruvbox-dark",
  "one-dark",
  "tokyo-night",
  "dracula",
  "nord",
  "high-contrast-dark",
  "ember",
  "blossom",
  "twilight",
  "sunset",
  "slate",
  "inkwell",
  "sapphire",
  "obsidian",
  "espresso",
  "forest",
  "onyx",
  "charcoal",
  "carbon",
  "mocha",
]);

export function isThemeId(value: unknown): value is ThemeId {
  return typeof value === "string" && (THEME_IDS as readonly string[]).includes(value);
}

export interface PaintedTheme {
  /** The stored choice after the fallbacks ("system" stays "system"). */
  theme: ThemeId;
  /** Whether the root carries the class "dark". */
  dark: boolean;
  /** The root's data-theme attribute, null when absent. */
  dataTheme: string | null;
}

/** What the first paint does with the stored keys and the system's dark-mode preference. */
export function resolveTheme(stored: string | null, colorScheme: string | null, prefersDark: boolean): PaintedTheme {
  let theme: ThemeId;
  if (isThemeId(stored)) theme = stored;
  else if (colorScheme === "light" || colorScheme === "dark" || colorScheme === "system") theme = colorScheme;
  else theme = "dark";
  const effective = theme === "system" ? (prefersDark ? "dark" : "light") : theme;
  return {
    theme,
    dark: DARK_THEMES.has(effective),
    dataTheme: effective === "light" || effective === "dark" ? null : effective,
  };
}

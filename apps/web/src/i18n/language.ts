export type Language = "en" | "nb";
export const LANGUAGE_KEY = "quorel:language";

const NORWEGIAN = new Set(["nb", "no", "nn"]);

function fromTag(tag: string | null | undefined): Language | null {
  if (!tag) return null;
  const primary = tag.trim().toLowerCase().split(/[-_]/)[0] ?? "";
  if (NORWEGIAN.has(primary)) return "nb";
  if (primary === "en") return "en";
  return null;
}

/** The stored preference wins; otherwise the browser's language, Norwegian variants to Bokmål. */
export function resolveLanguage(stored: string | null, navigatorLanguage: string | null | undefined): Language {
  return fromTag(stored) ?? fromTag(navigatorLanguage) ?? "en";
}

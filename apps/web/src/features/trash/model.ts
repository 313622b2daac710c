// What a trashed object's row shows: days left, a body preview and a type label.

export const KEPT_DAYS = 30;
const DAY_MS = 86_400_000;

/** Days before automatic removal: 30 less the whole days since it was trashed, never below 0. */
export function daysLeft(deletedAt: string | null | undefined, now: number = Date.now()): number {
  if (!deletedAt) return KEPT_DAYS;
  const at = Date.parse(deletedAt);
  if (Number.isNaN(at)) return KEPT_DAYS;
  return Math.max(0, KEPT_DAYS - Math.floor((now - at) / DAY_MS));
}

/** Three days or fewer are shown as a warning. */
export function isUrgent(days: number): boolean {
  return days <= 3;
}

type Node = { text?: unknown; content?: unknown; children?: unknown };

/** The body's text nodes in order, joined with spaces, white space collapsed, cut at 120. */
export function previewText(body: unknown): string {
  const parts: string[] = [];
  const walk = (node: unknown) => {
    if (!node || typeof node !== "object") return;
    const n = node as Node;
    if (typeof n.text === "string") parts.push(n.text);
    const kids = Array.isArray(n.content) ? n.content : Array.isArray(n.children) ? n.children : [];
    for (const kid of kids) walk(kid);
  };
  walk(body);
  const text = parts.join(" ").replace(/\s+/g, " ").trim();
  return text.length > 120 ? `${text.slice(0, 120)}…` : text;
}

const BUILT_IN = new Set(["page", "note", "daily", "task", "database", "collection", "canvas", "bookmark", "file"]);

/** A built-in type's key for translation, or the shown name of any other. */
export function typeLabel(type: string): { builtIn: string } | { custom: true } | { name: string } {
  if (BUILT_IN.has(type)) return { builtIn: type };
  const rest = type.startsWith("custom:") ? type.slice("custom:".length) : type;
  if (rest.length === 36 && /^[0-9a-f-]+$/i.test(rest)) return { custom: true };
  return { name: rest };
}

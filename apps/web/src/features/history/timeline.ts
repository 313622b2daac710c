// How a history entry reads in the timeline: its author, change badge, saved time and age.

export type HistoryEntryLike = {
  id: string;
  saved_at: string;
  user_id: string | null;
  user_name: string | null;
  user_email: string | null;
  change_type: string;
};

export const KNOWN_CHANGE_TYPES = ["edit", "create", "restore", "title", "property"] as const;
export type KnownChangeType = (typeof KNOWN_CHANGE_TYPES)[number];

export function knownChangeType(type: string): KnownChangeType | null {
  return (KNOWN_CHANGE_TYPES as readonly string[]).includes(type) ? (type as KnownChangeType) : null;
}

/** null stands for "You". */
export function authorOf(entry: HistoryEntryLike, currentUserId: string | null): string | null {
  if (entry.user_id && entry.user_id === currentUserId) return null;
  return entry.user_name?.trim() || entry.user_email?.trim() || null;
}

/** Two-digit day, short month, year, hours and minutes. */
export function savedTime(iso: string, locale: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return new Intl.DateTimeFormat(locale, { day: "2-digit", month: "short", year: "numeric", hour: "2-digit", minute: "2-digit" }).format(d);
}

export type Age = { kind: "now" } | { kind: "minutes" | "hours" | "days"; count: number } | { kind: "date"; text: string };

export function ageOf(iso: string, nowMs: number, locale: string): Age {
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return { kind: "date", text: iso };
  const diff = Math.max(0, nowMs - t);
  const minute = 60_000;
  if (diff < minute) return { kind: "now" };
  if (diff < 60 * minute) return { kind: "minutes", count: Math.floor(diff / minute) };
  if (diff < 24 * 60 * minute) return { kind: "hours", count: Math.floor(diff / (60 * minute)) };
  if (diff < 7 * 24 * 60 * minute) return { kind: "days", count: Math.floor(diff / (24 * 60 * minute)) };
  return { kind: "date", text: new Intl.DateTimeFormat(locale, { day: "numeric", month: "short" }).format(new Date(t)) };
}

/** Newest first: every entry but the last has an older one to compare with. */
export function canExpand(index: number, count: number): boolean {
  return index >= 0 && index < count - 1;
}

export type CompareChoice = { a: string | null; b: string | null };

/** First click A, another entry B, a click after both starts over with it as A. */
export function chooseForCompare(choice: CompareChoice, id: string): CompareChoice {
  if (choice.a === null) return { a: id, b: null };
  if (choice.b === null) return id === choice.a ? choice : { a: choice.a, b: id };
  return { a: id, b: null };
}

/** The first 1,600 characters of the projection. */
export const PREVIEW_LENGTH = 1_600;

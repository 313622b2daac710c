// The object page's rules that do not need the screen: the load limit, the title delay,
// breadcrumbs and what counts as an empty page.
import type { ObjectView } from "../../bridge";
import type { Doc } from "../../model/document";

/** Nothing after this long (or a failure) shows the load error. */
export const LOAD_LIMIT_MS = 8_000;
/** The title is saved this long after the last keystroke. */
export const TITLE_SAVE_DELAY_MS = 500;

export type Limited<T> = { ok: true; value: T } | { ok: false; timedOut: boolean };

export async function withLimit<T>(work: Promise<T>, limitMs: number): Promise<Limited<T>> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<Limited<T>>((resolve) => {
    timer = setTimeout(() => resolve({ ok: false, timedOut: true }), limitMs);
  });
  try {
    return await Promise.race([work.then((value): Limited<T> => ({ ok: true, value })), limit]);
  } catch {
    return { ok: false, timedOut: false };
  } finally {
    clearTimeout(timer);
  }
}

/** The chain of parents from the top; a parent missing from the workspace ends it (cycles too). */
export function breadcrumbsOf(object: Pick<ObjectView, "id" | "parent_id">, byId: ReadonlyMap<string, ObjectView>): ObjectView[] {
  const chain: ObjectView[] = [];
  const seen = new Set([object.id]);
  let parentId = object.parent_id;
  while (parentId && !seen.has(parentId)) {
    const parent = byId.get(parentId);
    if (!parent) break;
    seen.add(parentId);
    chain.unshift(parent);
    parentId = parent.parent_id;
  }
  return chain;
}

/** No block, or one empty paragraph. */
export function isEmptyBody(doc: Doc): boolean {
  if (doc.content.length === 0) return true;
  if (doc.content.length > 1) return false;
  const only = doc.content[0]!;
  return only.type === "paragraph" && (only.content ?? []).length === 0;
}

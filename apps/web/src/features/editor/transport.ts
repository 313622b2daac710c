// Between the stored document and the editor. The editor holds only what its schema
// knows, so what it does not know travels through it in two carriers: a node or mark of an
// unknown type is held whole in a `raw` attribute of a stand-in, and attributes unknown
// for a known type in `__extra`. On the way out both are unfolded again, so a body written
// by a newer version is never cut down by an older editor.
import type { Node as PMNode } from "@tiptap/pm/model";
import type { Doc, DocNode } from "../../model/document";
import { markSpec, nodeSpec } from "../../model/vocabulary";

export const UNKNOWN_BLOCK = "unknownBlock";
export const UNKNOWN_INLINE = "unknownInline";
export const UNKNOWN_MARK = "unknownMark";
export const EXTRA = "__extra";

type Mark = NonNullable<DocNode["marks"]>[number];

function splitAttrs(attrs: Record<string, unknown> | undefined, known: Record<string, unknown> | undefined) {
  if (!attrs) return undefined;
  const out: Record<string, unknown> = {};
  let extra: Record<string, unknown> | null = null;
  for (const [key, value] of Object.entries(attrs)) {
    if (known && key in known) out[key] = value;
    else (extra ??= {})[key] = value;
  }
  if (extra) out[EXTRA] = extra;
  return out;
}

function markIn(mark: Mark): Mark {
  const spec = markSpec(mark.type);
  if (!spec) return { type: UNKNOWN_MARK, attrs: { raw: mark } };
  const attrs = splitAttrs(mark.attrs, spec.attrs);
  return attrs ? { type: mark.type, attrs } : { type: mark.type };
}

/** The stored document as the editor can hold it. */
export function toEditor(node: DocNode, inline = false): DocNode {
  const spec = nodeSpec(node.type);
  if (!spec) return { type: inline ? UNKNOWN_INLINE : UNKNOWN_BLOCK, attrs: { raw: node } };
  const out: DocNode = { type: node.type };
  const attrs = splitAttrs(node.attrs, spec.attrs);
  if (attrs) out.attrs = attrs;
  // Fields are copied in the order the editor writes them.
  if (node.content) {
    const inlineChildren = spec.content === "inline*";
    out.content = node.content.map((child) => toEditor(child, inlineChildren));
  }
  if (node.marks) out.marks = node.marks.map(markIn);
  if (typeof node.text === "string") out.text = node.text;
  return out;
}

function unfoldAttrs(attrs: Record<string, unknown> | undefined): Record<string, unknown> | undefined {
  if (!attrs) return undefined;
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(attrs)) if (key !== EXTRA) out[key] = value;
  const extra = attrs[EXTRA];
  if (extra && typeof extra === "object") Object.assign(out, extra);
  return Object.keys(out).length > 0 ? out : undefined;
}

/** The editor's document as it is stored. */
export function fromEditor(node: DocNode): DocNode {
  if (node.type === UNKNOWN_BLOCK || node.type === UNKNOWN_INLINE) return node.attrs?.raw as DocNode;
  const out: DocNode = { type: node.type };
  const attrs = unfoldAttrs(node.attrs);
  if (attrs) out.attrs = attrs;
  if (node.content) out.content = node.content.map(fromEditor);
  if (node.marks) {
    out.marks = node.marks.map((mark) => {
      if (mark.type === UNKNOWN_MARK) return mark.attrs?.raw as Mark;
      const markAttrs = unfoldAttrs(mark.attrs);
      return markAttrs ? { type: mark.type, attrs: markAttrs } : { type: mark.type };
    });
  }
  if (typeof node.text === "string") out.text = node.text;
  return out;
}

/** A body in its stored form, with its JSON text. */
export interface StoredBody {
  doc: Doc;
  text: string;
  /** The same document holding only the top-level blocks with a "#" or a hashtag mark. */
  tagged: Doc;
}

/** What `storedBody` keeps between calls: each top-level block's stored form and text. */
export type StoredBlocks = WeakMap<PMNode, StoredBlock>;

/** One top-level block as stored; `tagged` when it may hold a hashtag (the merge needs it). */
interface StoredBlock {
  node: DocNode;
  text: string;
  tagged: boolean;
}

function storedBlock(child: PMNode): StoredBlock {
  const node = fromEditor(child.toJSON() as DocNode);
  const text = JSON.stringify(node);
  return { node, text, tagged: text.includes("#") || text.includes('"hashtag"') };
}

/**
 * Fills `blocks` for the top-level blocks of `doc` from `from` on while `more()` says so;
 * gives the index to go on from (`doc.childCount` when done).
 */
export function keepStoredBlocks(doc: PMNode, blocks: StoredBlocks, from: number, more: () => boolean): number {
  let i = from;
  for (; i < doc.childCount && more(); i += 1) {
    const child = doc.child(i);
    if (blocks.has(child)) continue;
    blocks.set(child, storedBlock(child));
  }
  return i;
}

/**
 * The editor's document as it is stored, equal to `fromEditor(doc.toJSON())` and its JSON
 * text. A keystroke replaces one top-level block and keeps every other one as the same
 * object, so on a long page only the changed blocks are turned into their stored form again.
 */
export function storedBody(doc: PMNode, blocks: StoredBlocks): StoredBody {
  const content: DocNode[] = [];
  const texts: string[] = [];
  const tagged: DocNode[] = [];
  doc.forEach((child) => {
    let stored = blocks.get(child);
    if (!stored) {
      stored = storedBlock(child);
      blocks.set(child, stored);
    }
    content.push(stored.node);
    texts.push(stored.text);
    if (stored.tagged) tagged.push(stored.node);
  });
  // The document's own fields, as the editor writes them (no `content` when empty).
  const own: DocNode = { type: doc.type.name };
  if (Object.keys(doc.attrs).length > 0) own.attrs = doc.attrs;
  const shell = fromEditor(own);
  const onlyTagged = { ...shell, content: tagged } as Doc;
  if (content.length === 0) return { doc: shell as Doc, text: JSON.stringify(shell), tagged: onlyTagged };
  const open = JSON.stringify({ ...shell, content: [] });
  return { doc: { ...shell, content } as Doc, text: `${open.slice(0, -2)}${texts.join(",")}]}`, tagged: onlyTagged };
}

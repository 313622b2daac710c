// The body of an object: the rich-text editor's JSON document tree.

export interface DocNode {
  type: string;
  attrs?: Record<string, unknown>;
  marks?: Array<{ type: string; attrs?: Record<string, unknown> }>;
  content?: DocNode[];
  text?: string;
}

export interface Doc extends DocNode {
  type: "doc";
  content: DocNode[];
}

export function isDoc(value: unknown): value is Doc {
  return (
    typeof value === "object" &&
    value !== null &&
    (value as { type?: unknown }).type === "doc" &&
    Array.isArray((value as { content?: unknown }).content)
  );
}

/** A document of one paragraph holding `text` (an empty paragraph for empty text). */
export function paragraphDoc(text: string): Doc {
  return { type: "doc", content: [text === "" ? { type: "paragraph" } : { type: "paragraph", content: [{ type: "text", text }] }] };
}

const BREAK_NODES = new Set(["hardBreak"]);

function inlineText(node: DocNode): string {
  if (typeof node.text === "string") return node.text;
  if (BREAK_NODES.has(node.type)) return "\n";
  return (node.content ?? []).map(inlineText).join("");
}

/** The plain text of each top-level block, for read-only display. */
export function blockTexts(doc: Doc): string[] {
  const out: string[] = [];
  const walk = (node: DocNode) => {
    const children = node.content ?? [];
    // A block whose children are all inline content is one line of text; containers
    // (lists, quotes) contribute their blocks one by one.
    const inlineOnly = children.every((child) => typeof child.text === "string" || BREAK_NODES.has(child.type) || !child.content);
    if (node.type !== "doc" && inlineOnly) {
      out.push(inlineText(node));
      return;
    }
    children.forEach(walk);
  };
  walk(doc);
  return out;
}

// The document vocabulary of object bodies. Its one source is the data file the engine
// compiles in and checks every body against, so the editor and the engine cannot disagree.
import data from "../../../../core/document/vocabulary.json";

export interface AttrSpec {
  default: unknown;
  /** The data attribute of the HTML form; absent: the element's own attribute. */
  html?: string;
  /** In the HTML form as JSON text. */
  json?: boolean;
  /** An address that is checked before it is rendered. */
  url?: boolean;
  values?: unknown[];
  min?: number;
  max?: number;
  repair?: "clamp" | "default" | "tag";
  /** Filled when the node is made: a new UUID, or the id of the page holding it. */
  generate?: "uuid" | "hostObject";
  /** Left out of the HTML form while it has its default. */
  htmlOmitDefault?: boolean;
}

export interface HtmlForm {
  tag: string;
  /** Attributes that mark the element as this node ("" for a bare marker). */
  match?: Record<string, string>;
}

export interface NodeSpec {
  name: string;
  kind?: "root";
  group?: "block" | "inline";
  content?: string;
  marks?: string;
  inline?: boolean;
  atom?: boolean;
  attrs?: Record<string, AttrSpec>;
  html?: HtmlForm;
}

export interface MarkSpec {
  name: string;
  inclusive?: boolean;
  attrs?: Record<string, AttrSpec>;
  html?: HtmlForm;
}

interface Vocabulary {
  version: number;
  blockIdNodes: string[];
  nodes: NodeSpec[];
  marks: MarkSpec[];
}

export const vocabulary = data as unknown as Vocabulary;

const nodes = new Map(vocabulary.nodes.map((n) => [n.name, n]));
const marks = new Map(vocabulary.marks.map((m) => [m.name, m]));

export function nodeSpec(type: string): NodeSpec | undefined {
  return nodes.get(type);
}

export function markSpec(type: string): MarkSpec | undefined {
  return marks.get(type);
}

export const BLOCK_ID_NODES: ReadonlySet<string> = new Set(vocabulary.blockIdNodes);

/** The attributes of a new node of `type`, every one at its default, in vocabulary order. */
export function defaultAttrs(type: string): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [name, spec] of Object.entries(nodes.get(type)?.attrs ?? marks.get(type)?.attrs ?? {})) {
    out[name] = structuredClone(spec.default);
  }
  return out;
}

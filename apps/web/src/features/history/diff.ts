// What changed between two saved versions of a body: the text projection of a document,
// a line diff of two projections, and the title and property comparison. Pure, so the
// panel only draws what these return.

export type DiffPart = { kind: "added" | "removed" | "unchanged"; text: string };

export type VersionDifference = {
  textChanges: DiffPart[];
  titleChanged: { from: string; to: string } | null;
  propertiesChanged: string[];
};

/** The parts of a history entry the comparison reads. */
export type VersionLike = {
  content: unknown;
  title?: string | null;
  properties?: unknown;
  saved_at?: string;
};

const BLOCKS = new Set([
  "paragraph",
  "heading",
  "blockquote",
  "codeBlock",
  "bulletList",
  "orderedList",
  "listItem",
  "taskList",
  "taskItem",
  "table",
  "tableRow",
  "tableCell",
  "horizontalRule",
]);

type Node = { type?: unknown; text?: unknown; content?: unknown };

/** A stored body is JSON text (sometimes encoded twice) or the tree itself. */
export function parseBody(content: unknown): unknown {
  let value = content;
  for (let i = 0; i < 2 && typeof value === "string"; i++) {
    try {
      value = JSON.parse(value) as unknown;
    } catch {
      return null;
    }
  }
  return value;
}

/** Each text node is a line; a block ends with an empty line; runs of blank lines collapse. */
export function textProjection(content: unknown): string {
  const lines: string[] = [];
  const walk = (node: unknown, depth: number) => {
    if (!node || typeof node !== "object" || depth > 200) return;
    const n = node as Node;
    if (n.type === "text" && typeof n.text === "string") lines.push(n.text);
    if (Array.isArray(n.content)) for (const child of n.content) walk(child, depth + 1);
    if (typeof n.type === "string" && BLOCKS.has(n.type)) lines.push("");
  };
  walk(parseBody(content), 0);
  return lines
    .join("\n")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}

/** Lines with their line break attached. The last line is given one too: otherwise a line
 *  added at the end would show the line before it as removed and added again. */
function tokens(text: string): string[] {
  if (text === "") return [];
  return (text.endsWith("\n") ? text : `${text}\n`).split(/(?<=\n)/);
}

// Beyond this many cells of the comparison table the changed middle is shown as removed
// then added whole, so a huge page cannot stall the panel.
const MAX_CELLS = 4_000_000;

/** Longest-common-subsequence line diff; a change lists what went before what came. */
export function diffLines(before: string, after: string): DiffPart[] {
  const a = tokens(before);
  const b = tokens(after);
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start++;
  let endA = a.length;
  let endB = b.length;
  while (endA > start && endB > start && a[endA - 1] === b[endB - 1]) {
    endA--;
    endB--;
  }
  const ops: { kind: DiffPart["kind"]; token: string }[] = [];
  for (let i = 0; i < start; i++) ops.push({ kind: "unchanged", token: a[i]! });
  const n = endA - start;
  const m = endB - start;
  if (n > 0 && m > 0 && (n + 1) * (m + 1) <= MAX_CELLS) {
    // lengths[i][j]: the common subsequence of a[start+i..] and b[start+j..].
    const w = m + 1;
    const lengths = new Uint32Array((n + 1) * w);
    for (let i = n - 1; i >= 0; i--) {
      for (let j = m - 1; j >= 0; j--) {
        lengths[i * w + j] =
          a[start + i] === b[start + j] ? lengths[(i + 1) * w + j + 1]! + 1 : Math.max(lengths[(i + 1) * w + j]!, lengths[i * w + j + 1]!);
      }
    }
    let i = 0;
    let j = 0;
    while (i < n && j < m) {
      if (a[start + i] === b[start + j]) {
        ops.push({ kind: "unchanged", token: a[start + i]! });
        i++;
        j++;
      } else if (lengths[(i + 1) * w + j]! >= lengths[i * w + j + 1]!) {
        ops.push({ kind: "removed", token: a[start + i]! });
        i++;
      } else {
        ops.push({ kind: "added", token: b[start + j]! });
        j++;
      }
    }
    for (; i < n; i++) ops.push({ kind: "removed", token: a[start + i]! });
    for (; j < m; j++) ops.push({ kind: "added", token: b[start + j]! });
  } else {
    for (let i = start; i < endA; i++) ops.push({ kind: "removed", token: a[i]! });
    for (let j = start; j < endB; j++) ops.push({ kind: "added", token: b[j]! });
  }
  for (let i = endA; i < a.length; i++) ops.push({ kind: "unchanged", token: a[i]! });

  // Neighbouring tokens of one kind form one part; within a change, removals come first.
  const parts: DiffPart[] = [];
  let k = 0;
  while (k < ops.length) {
    if (ops[k]!.kind === "unchanged") {
      let text = "";
      while (k < ops.length && ops[k]!.kind === "unchanged") text += ops[k++]!.token;
      parts.push({ kind: "unchanged", text });
      continue;
    }
    let removed = "";
    let added = "";
    while (k < ops.length && ops[k]!.kind !== "unchanged") {
      if (ops[k]!.kind === "removed") removed += ops[k]!.token;
      else added += ops[k]!.token;
      k++;
    }
    if (removed) parts.push({ kind: "removed", text: removed });
    if (added) parts.push({ kind: "added", text: added });
  }
  return parts;
}

/** Property values by key: an object of values, or the stored list of property rows. */
export function propertyValues(properties: unknown): Map<string, string> {
  const out = new Map<string, string>();
  const parsed = parseBody(properties);
  if (Array.isArray(parsed)) {
    for (const row of parsed) {
      if (!row || typeof row !== "object") continue;
      const { key, value_type, value_text, value_num, value_date, value_bool, value_ref } = row as Record<string, unknown>;
      if (typeof key !== "string") continue;
      out.set(key, JSON.stringify({ value_type, value_text, value_num, value_date, value_bool, value_ref }));
    }
  } else if (parsed && typeof parsed === "object") {
    for (const [key, value] of Object.entries(parsed)) out.set(key, JSON.stringify(value) ?? "undefined");
  }
  return out;
}

/** From an older version to a newer one. */
export function versionDifference(older: VersionLike, newer: VersionLike): VersionDifference {
  const from = older.title ?? "";
  const to = newer.title ?? "";
  const before = propertyValues(older.properties);
  const after = propertyValues(newer.properties);
  const keys = [...new Set([...before.keys(), ...after.keys()])];
  return {
    textChanges: diffLines(textProjection(older.content), textProjection(newer.content)),
    titleChanged: from === to ? null : { from, to },
    propertiesChanged: keys.filter((k) => before.get(k) !== after.get(k)),
  };
}

/** The two chosen versions in time order (older first), whichever was chosen first. */
export function inTimeOrder<T extends VersionLike>(first: T, second: T): [T, T] {
  return (second.saved_at ?? "") < (first.saved_at ?? "") ? [second, first] : [first, second];
}

export function hasChanges(d: VersionDifference): boolean {
  return d.titleChanged !== null || d.propertiesChanged.length > 0 || d.textChanges.some((p) => p.kind !== "unchanged");
}

export type ShownPart =
  | { kind: "added" | "removed"; text: string }
  | { kind: "unchanged"; lines: string[]; abridged: boolean };

/** An unchanged run of more than two non-empty lines shows its first and last only. */
export function shownParts(parts: DiffPart[]): ShownPart[] {
  return parts.map((p): ShownPart => {
    if (p.kind !== "unchanged") return { kind: p.kind, text: p.text };
    const lines = p.text.split("\n").filter((l) => l.trim() !== "");
    if (lines.length <= 2) return { kind: "unchanged", lines, abridged: false };
    return { kind: "unchanged", lines: [lines[0]!, lines[lines.length - 1]!], abridged: true };
  });
}

// Plugins that keep the document in shape after each change: block identities and hashtag
// marks. Each answers a change with at most one follow-up transaction, and only touches the
// blocks the change reached, so typing in a long page stays cheap.
import { Extension } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import { Plugin, PluginKey, type Transaction } from "@tiptap/pm/state";
import { BLOCK_ID_NODES } from "../../model/vocabulary";

export const HASHTAG = /#[A-Za-z0-9_\-\u00C0-\u024F]+/g;

function newId(): string {
  return crypto.randomUUID();
}

/** The ranges of the new document that the transactions changed. */
function changedRanges(transactions: readonly Transaction[], doc: PmNode): Array<[number, number]> {
  const ranges: Array<[number, number]> = [];
  for (const tr of transactions) {
    if (!tr.docChanged) continue;
    // Ranges of earlier steps are mapped through later ones.
    for (let i = 0; i < ranges.length; i++) {
      const r = ranges[i]!;
      ranges[i] = [tr.mapping.map(r[0], -1), tr.mapping.map(r[1], 1)];
    }
    tr.mapping.maps.forEach((map, index) => {
      map.forEach((_oldStart, _oldEnd, newStart, newEnd) => {
        const rest = tr.mapping.slice(index + 1);
        ranges.push([rest.map(newStart, -1), rest.map(newEnd, 1)]);
      });
    });
  }
  return ranges.map(([a, b]) => [Math.max(0, Math.min(a, doc.content.size)), Math.max(0, Math.min(b, doc.content.size))]);
}

export const BlockIds = Extension.create({
  name: "blockIds",
  addProseMirrorPlugins() {
    // The first change walks the whole document, so a block that arrived without an id
    // anywhere gets one; later changes walk only the blocks they reached (a long page is
    // not walked on every keystroke). Text blocks are not entered.
    let walked = false;
    return [
      new Plugin({
        key: new PluginKey("blockIds"),
        appendTransaction: (transactions, _old, state) => {
          if (!transactions.some((tr) => tr.docChanged) || transactions.some((tr) => tr.getMeta("blockIds"))) return null;
          const tr = state.tr;
          const give = (node: PmNode, pos: number) => {
            if (BLOCK_ID_NODES.has(node.type.name) && (node.attrs.blockId === null || node.attrs.blockId === undefined)) {
              tr.setNodeMarkup(pos, undefined, { ...node.attrs, blockId: newId() });
            }
            return !node.isTextblock && !node.isAtom;
          };
          if (!walked) {
            walked = true;
            state.doc.descendants(give);
          } else {
            for (const [from, to] of changedRanges(transactions, state.doc)) state.doc.nodesBetween(from, to, give);
          }
          if (!tr.docChanged) return null;
          tr.setMeta("blockIds", true).setMeta("addToHistory", false);
          return tr;
        },
      }),
    ];
  },
});

/** Hashtag marks of one text block: remove the stale ones, add the missing ones. */
function retagBlock(tr: Transaction, block: PmNode, start: number) {
  const type = tr.doc.type.schema.marks.hashtag;
  if (!type || !block.type.allowsMarkType(type)) return;
  let text = "";
  const wanted: Array<{ from: number; to: number; tag: string }> = [];
  block.forEach((child) => {
    text += child.isText ? (child.text ?? "") : "\ufffc";
  });
  for (const m of text.matchAll(HASHTAG)) {
    wanted.push({ from: start + m.index, to: start + m.index + m[0].length, tag: m[0].slice(1).toLowerCase() });
  }
  const have: Array<{ from: number; to: number; tag: string }> = [];
  let offset = start;
  block.forEach((child) => {
    const mark = child.marks.find((mk) => mk.type === type);
    if (mark) {
      const last = have[have.length - 1];
      if (last && last.to === offset && last.tag === mark.attrs.tag) last.to += child.nodeSize;
      else have.push({ from: offset, to: offset + child.nodeSize, tag: String(mark.attrs.tag) });
    }
    offset += child.nodeSize;
  });
  const same = have.length === wanted.length && have.every((h, i) => h.from === wanted[i]!.from && h.to === wanted[i]!.to && h.tag === wanted[i]!.tag);
  if (same) return;
  tr.removeMark(start, start + block.content.size, type);
  for (const w of wanted) tr.addMark(w.from, w.to, type.create({ tag: w.tag }));
}

export const Hashtags = Extension.create({
  name: "hashtagMarks",
  addProseMirrorPlugins() {
    return [
      new Plugin({
        key: new PluginKey("hashtagMarks"),
        appendTransaction: (transactions, _old, state) => {
          if (!transactions.some((tr) => tr.docChanged) || transactions.some((tr) => tr.getMeta("hashtagMarks"))) return null;
          const tr = state.tr;
          const seen = new Set<number>();
          for (const [from, to] of changedRanges(transactions, state.doc)) {
            state.doc.nodesBetween(from, to, (node, pos) => {
              if (!node.isTextblock) return true;
              if (!seen.has(pos) && node.type.name !== "codeBlock") {
                seen.add(pos);
                retagBlock(tr, node, pos + 1);
              }
              return false;
            });
          }
          if (!tr.docChanged) return null;
          tr.setMeta("hashtagMarks", true).setMeta("addToHistory", false);
          return tr;
        },
      }),
    ];
  },
});

// The page's structure as the reader folds it: collapsed headings (kept per object on this
// device), block zoom, and the outliner's keys and folding. Hiding is decorations only; the
// document is never changed by it, except an outliner item's own `collapsed` attribute.
import { Extension, type Editor } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import { Plugin, PluginKey, TextSelection, type EditorState, type Transaction } from "@tiptap/pm/state";
import { Decoration, DecorationSet, type EditorView } from "@tiptap/pm/view";
import { settingsStorage } from "../../platform/storage";

export const COLLAPSED_HEADINGS_PREFIX = "quorel:collapsedHeadings:";

export interface TopBlock {
  /** Heading level, or null for any other block. */
  level: number | null;
  collapsed: boolean;
}

/**
 * Which top-level blocks a collapsed heading hides. A block under a heading is hidden when
 * that heading is collapsed or itself hidden; a heading is hidden when a heading of a smaller
 * level above it (its section) is collapsed or hidden.
 */
export function hiddenBlocks(blocks: readonly TopBlock[]): boolean[] {
  const stack: Array<{ level: number; folds: boolean }> = [];
  return blocks.map((block) => {
    if (block.level === null) {
      const top = stack[stack.length - 1];
      return top ? top.folds : false;
    }
    while (stack.length > 0 && stack[stack.length - 1]!.level >= block.level) stack.pop();
    const hidden = stack.length > 0 && stack[stack.length - 1]!.folds;
    stack.push({ level: block.level, folds: hidden || block.collapsed });
    return hidden;
  });
}

export function readCollapsedHeadings(objectId: string): Set<string> {
  try {
    const raw = settingsStorage().getItem(COLLAPSED_HEADINGS_PREFIX + objectId);
    const list = raw ? (JSON.parse(raw) as unknown) : [];
    return new Set(Array.isArray(list) ? list.filter((v): v is string => typeof v === "string") : []);
  } catch {
    return new Set();
  }
}

function writeCollapsedHeadings(objectId: string, ids: ReadonlySet<string>) {
  try {
    const key = COLLAPSED_HEADINGS_PREFIX + objectId;
    if (ids.size === 0) settingsStorage().removeItem(key);
    else settingsStorage().setItem(key, JSON.stringify([...ids]));
  } catch {
    // Folding is a convenience; a storage that refuses leaves it for this session only.
  }
}

interface StructureState {
  collapsed: ReadonlySet<string>;
  zoom: string | null;
  decorations: DecorationSet;
}

type StructureMeta = { toggleHeading: string } | { zoom: string | null };

export const structureKey = new PluginKey<StructureState>("pageStructure");

/** The chain of nodes from the document down to the block with `blockId`, as [node, pos] pairs. */
function pathTo(doc: PmNode, blockId: string): Array<[PmNode, number]> | null {
  let found: Array<[PmNode, number]> | null = null;
  const walk = (node: PmNode, start: number, path: Array<[PmNode, number]>) => {
    node.forEach((child, offset) => {
      if (found || child.isText) return;
      const pos = start + offset;
      const here: Array<[PmNode, number]> = [...path, [child, pos]];
      if (child.attrs.blockId === blockId) found = here;
      else if (!child.isTextblock && !child.isAtom) walk(child, pos + 1, here);
    });
  };
  walk(doc, 0, []);
  return found;
}

function decorate(doc: PmNode, collapsed: ReadonlySet<string>, zoom: string | null, exitLabel: string, onExit: () => void): DecorationSet {
  const decos: Decoration[] = [];
  const path = zoom ? pathTo(doc, zoom) : null;
  if (path) {
    // Every sibling along the way down is hidden; the block itself is marked.
    let parent: PmNode = doc;
    let start = 0;
    for (const [node, pos] of path) {
      parent.forEach((child, offset) => {
        const p = start + offset;
        if (p !== pos && !child.isText) decos.push(Decoration.node(p, p + child.nodeSize, { class: "ed-hidden" }));
      });
      parent = node;
      start = pos + 1;
    }
    const [target, pos] = path[path.length - 1]!;
    decos.push(Decoration.node(pos, pos + target.nodeSize, { class: "ed-zoomed" }));
    decos.push(
      Decoration.widget(0, () => {
        const bar = document.createElement("div");
        bar.className = "ed-zoom-bar";
        bar.contentEditable = "false";
        const button = document.createElement("button");
        button.type = "button";
        button.className = "ed-zoom-exit";
        button.dataset.testid = "block-zoom-exit";
        button.textContent = exitLabel;
        button.addEventListener("click", onExit);
        bar.append(button);
        return bar;
      }, { side: -1, key: `zoom-${zoom}` }),
    );
    return DecorationSet.create(doc, decos);
  }
  if (collapsed.size === 0) return DecorationSet.empty;
  const blocks: TopBlock[] = [];
  doc.forEach((child) => {
    const isHeading = child.type.name === "heading";
    blocks.push({ level: isHeading ? Number(child.attrs.level) || 1 : null, collapsed: isHeading && collapsed.has(String(child.attrs.blockId)) });
  });
  const hidden = hiddenBlocks(blocks);
  doc.forEach((child, offset, index) => {
    if (hidden[index]) decos.push(Decoration.node(offset, offset + child.nodeSize, { class: "ed-hidden" }));
    else if (blocks[index]!.collapsed) decos.push(Decoration.node(offset, offset + child.nodeSize, { class: "ed-heading-collapsed", "aria-expanded": "false" }));
  });
  return DecorationSet.create(doc, decos);
}

/** The top-level heading at the selection, if any. */
function headingAtSelection(state: EditorState): PmNode | null {
  const $from = state.selection.$from;
  if ($from.depth < 1) return null;
  const top = $from.node(1);
  return top.type.name === "heading" ? top : null;
}

function listItemDepth(state: EditorState): { item: number; outliner: number } | null {
  const $from = state.selection.$from;
  let item = -1;
  for (let d = $from.depth; d > 0; d--) {
    const name = $from.node(d).type.name;
    if (name === "listItem" && item < 0) item = d;
    if (name === "outlinerBlock") return item > 0 ? { item, outliner: d } : null;
  }
  return null;
}

function toggleOutlinerItem(view: EditorView, pos: number): boolean {
  const node = view.state.doc.nodeAt(pos);
  if (!node || node.type.name !== "listItem") return false;
  view.dispatch(view.state.tr.setNodeMarkup(pos, undefined, { ...node.attrs, collapsed: !node.attrs.collapsed }));
  return true;
}

export interface StructureOptions {
  objectId: string;
  exitZoomLabel: string;
}

export function pageStructure(options: StructureOptions) {
  return Extension.create({
    name: "pageStructure",
    // Before the list keymap, so Tab in an outliner never leaves it.
    priority: 200,
    addKeyboardShortcuts() {
      const editor = this.editor;
      return {
        Tab: () => {
          const at = listItemDepth(editor.state);
          if (!at) return false;
          editor.commands.sinkListItem("listItem");
          return true;
        },
        "Shift-Tab": () => {
          const at = listItemDepth(editor.state);
          if (!at) return false;
          // The outliner's own list is its one child: its items stay in it.
          if (at.item - at.outliner > 2) editor.commands.liftListItem("listItem");
          return true;
        },
        // Fold the heading or the outliner item at the caret.
        "Mod-.": () => {
          const at = listItemDepth(editor.state);
          if (at) return toggleOutlinerItem(editor.view, editor.state.selection.$from.before(at.item));
          const heading = headingAtSelection(editor.state);
          if (!heading || typeof heading.attrs.blockId !== "string") return false;
          editor.view.dispatch(editor.state.tr.setMeta(structureKey, { toggleHeading: heading.attrs.blockId }));
          return true;
        },
        Escape: () => {
          if (!structureKey.getState(editor.state)?.zoom) return false;
          editor.view.dispatch(editor.state.tr.setMeta(structureKey, { zoom: null }));
          return true;
        },
      };
    },
    addProseMirrorPlugins() {
      const editor = this.editor;
      const exit = () => editor.view.dispatch(editor.state.tr.setMeta(structureKey, { zoom: null }));
      return [
        new Plugin<StructureState>({
          key: structureKey,
          state: {
            init: (_config, state) => {
              const collapsed = readCollapsedHeadings(options.objectId);
              return { collapsed, zoom: null, decorations: decorate(state.doc, collapsed, null, options.exitZoomLabel, exit) };
            },
            apply: (tr: Transaction, value: StructureState, _old, state) => {
              const meta = tr.getMeta(structureKey) as StructureMeta | undefined;
              let { collapsed, zoom } = value;
              if (meta && "toggleHeading" in meta) {
                const next = new Set(collapsed);
                if (!next.delete(meta.toggleHeading)) next.add(meta.toggleHeading);
                collapsed = next;
                writeCollapsedHeadings(options.objectId, next);
              } else if (meta && "zoom" in meta) {
                zoom = meta.zoom;
              }
              if (!meta && !tr.docChanged) return value;
              if (!meta && collapsed.size === 0 && !zoom) return value.decorations === DecorationSet.empty ? value : { collapsed, zoom, decorations: DecorationSet.empty };
              return { collapsed, zoom, decorations: decorate(state.doc, collapsed, zoom, options.exitZoomLabel, exit) };
            },
          },
          props: {
            decorations: (state) => structureKey.getState(state)?.decorations,
            handleDOMEvents: {
              // The fold marks sit in the left margin of headings and outliner items.
              mousedown: (view, event) => {
                const target = event.target as HTMLElement | null;
                if (!target || event.button !== 0) return false;
                const heading = target.closest("h1,h2,h3,h4,h5,h6");
                if (heading && heading.parentElement === view.dom && event.clientX < heading.getBoundingClientRect().left) {
                  const pos = view.posAtDOM(heading, 0) - 1;
                  const node = view.state.doc.nodeAt(pos);
                  if (node?.type.name === "heading" && typeof node.attrs.blockId === "string") {
                    event.preventDefault();
                    view.dispatch(view.state.tr.setMeta(structureKey, { toggleHeading: node.attrs.blockId }));
                    return true;
                  }
                }
                const li = target.tagName === "LI" ? target : null;
                if (li && li.closest("[data-outliner]") && li.querySelector(":scope > ul") && event.clientX < (li.firstElementChild?.getBoundingClientRect().left ?? 0)) {
                  event.preventDefault();
                  return toggleOutlinerItem(view, view.posAtDOM(li, 0) - 1);
                }
                return false;
              },
            },
          },
        }),
      ];
    },
  });
}

/** Shows only the block with `blockId` (null: the whole page again). */
export function zoomToBlock(editor: Editor, blockId: string | null) {
  if (editor.isDestroyed) return;
  editor.view.dispatch(editor.state.tr.setMeta(structureKey, { zoom: blockId }));
  if (blockId) {
    const path = pathTo(editor.state.doc, blockId);
    const last = path?.[path.length - 1];
    if (last) {
      const inside = Math.min(last[1] + 1, editor.state.doc.content.size);
      try {
        editor.view.dispatch(editor.state.tr.setSelection(TextSelection.near(editor.state.doc.resolve(inside))));
      } catch {
        // An atom block: the caret stays where it was.
      }
    }
  }
}

/** The page's headings in order, for the table of contents. */
export function headingsOf(doc: PmNode): Array<{ level: number; text: string; pos: number; blockId: string | null }> {
  const out: Array<{ level: number; text: string; pos: number; blockId: string | null }> = [];
  doc.descendants((node, pos) => {
    if (node.type.name === "heading") {
      out.push({ level: Number(node.attrs.level) || 1, text: node.textContent, pos, blockId: typeof node.attrs.blockId === "string" ? node.attrs.blockId : null });
      return false;
    }
    return !node.isTextblock && !node.isAtom;
  });
  return out;
}

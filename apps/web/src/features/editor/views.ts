// Node views of the program's own blocks, drawn with the DOM (no React per block, so a long
// page stays light). Blocks whose feature is not built yet show a card of what they hold;
// their attributes stay on the node untouched.
import type { Editor, NodeViewRenderer } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import type { Transaction } from "@tiptap/pm/state";
import katex from "katex";
import { safeUrl } from "./safeUrl";

export interface ViewContext {
  t: (key: string, options?: Record<string, unknown>) => string;
  openPath: (path: string) => void;
}

export function el<K extends keyof HTMLElementTagNameMap>(tag: K, className?: string, text?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function setAttrs(editor: Editor, getPos: () => number | undefined, attrs: Record<string, unknown>) {
  const pos = getPos();
  if (typeof pos !== "number") return;
  editor.chain().command(({ tr }) => {
    const node = tr.doc.nodeAt(pos);
    if (!node) return false;
    tr.setNodeMarkup(pos, undefined, { ...node.attrs, ...attrs });
    return true;
  }).run();
}

/** KaTeX with trust off: no \href, \url, \includegraphics or HTML extensions take effect. */
export function renderMath(target: HTMLElement, latex: string, displayMode: boolean) {
  try {
    katex.render(latex, target, { displayMode, throwOnError: false, trust: false, strict: "ignore", maxExpand: 1000 });
  } catch {
    target.textContent = latex;
  }
}

const CALLOUT_ICONS: Record<string, string> = { info: "ℹ️", tip: "💡", warning: "⚠️", danger: "🚨" };

export function calloutView(ctx: ViewContext): NodeViewRenderer {
  return ({ node, editor, getPos }) => {
    const dom = el("div", "ed-callout");
    dom.setAttribute("data-callout", "");
    const icon = el("button", "ed-callout-icon");
    icon.type = "button";
    icon.contentEditable = "false";
    const content = el("div", "ed-callout-body");
    dom.append(icon, content);
    const paint = (n: PmNode) => {
      const type = String(n.attrs.type);
      dom.dataset.type = type;
      icon.textContent = CALLOUT_ICONS[type] ?? CALLOUT_ICONS.info ?? "";
      icon.title = ctx.t("editor.callout.change");
    };
    paint(node);
    icon.addEventListener("click", () => {
      if (!editor.isEditable) return;
      const order = ["info", "tip", "warning", "danger"];
      const next = order[(order.indexOf(String(node.attrs.type)) + 1) % order.length];
      setAttrs(editor, getPos, { type: next });
    });
    return {
      dom,
      contentDOM: content,
      update: (n) => {
        if (n.type !== node.type) return false;
        node = n;
        paint(n);
        return true;
      },
    };
  };
}

export function toggleView(ctx: ViewContext): NodeViewRenderer {
  return ({ node, editor, getPos }) => {
    const dom = el("div", "ed-toggle");
    dom.setAttribute("data-toggle", "");
    const head = el("div", "ed-toggle-head");
    head.contentEditable = "false";
    const button = el("button", "ed-toggle-button");
    button.type = "button";
    const title = el("input", "ed-toggle-title");
    title.placeholder = ctx.t("editor.toggle.titlePlaceholder");
    head.append(button, title);
    const content = el("div", "ed-toggle-body");
    dom.append(head, content);
    const paint = (n: PmNode) => {
      const open = n.attrs.open !== false;
      dom.dataset.open = String(open);
      const bg = typeof n.attrs.bgColor === "string" ? n.attrs.bgColor : "";
      if (bg) dom.dataset.bg = bg;
      else delete dom.dataset.bg;
      dom.dataset.border = String(n.attrs.borderStyle ?? "dashed");
      dom.dataset.corners = String(n.attrs.corners ?? "rounded");
      button.textContent = open ? "▾" : "▸";
      button.setAttribute("aria-expanded", String(open));
      button.setAttribute("aria-label", ctx.t(open ? "editor.toggle.collapse" : "editor.toggle.expand"));
      content.hidden = !open;
      if (document.activeElement !== title) title.value = String(n.attrs.title ?? "");
      title.readOnly = !editor.isEditable;
    };
    paint(node);
    button.addEventListener("click", () => setAttrs(editor, getPos, { open: !(node.attrs.open !== false) }));
    title.addEventListener("change", () => setAttrs(editor, getPos, { title: title.value }));
    title.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        setAttrs(editor, getPos, { title: title.value });
        editor.commands.focus();
      }
    });
    return {
      dom,
      contentDOM: content,
      update: (n) => {
        if (n.type !== node.type) return false;
        node = n;
        paint(n);
        return true;
      },
      stopEvent: (e) => head.contains(e.target as Node),
      ignoreMutation: (m) => head.contains(m.target) || (m.type === "attributes" && m.target === dom),
    };
  };
}

const MIN_COLUMN_WIDTH = 10;

/** Percent widths of a row's columns: the stored ones when they are all there, else equal parts. */
export function columnWidths(widths: readonly unknown[]): number[] {
  const n = widths.length;
  const numbers = widths.map((w) => (typeof w === "number" && Number.isFinite(w) && w > 0 ? w : null));
  if (n === 0) return [];
  if (numbers.some((w) => w === null)) return Array.from({ length: n }, () => 100 / n);
  const total = (numbers as number[]).reduce((a, b) => a + b, 0);
  return (numbers as number[]).map((w) => (w / total) * 100);
}

/** Columns side by side: add and remove a column, drag the gap between two to resize them. */
export function columnsView(ctx: ViewContext): NodeViewRenderer {
  return ({ node, editor, getPos }) => {
    const dom = el("div", "ed-columns-block");
    const row = el("div", "ed-columns");
    row.setAttribute("data-type", "columns");
    const bar = el("div", "ed-columns-bar");
    bar.contentEditable = "false";
    const add = el("button", "ed-icon-btn", "+");
    add.type = "button";
    add.setAttribute("aria-label", ctx.t("editorBlocks.columns.add"));
    add.title = ctx.t("editorBlocks.columns.add");
    const remove = el("button", "ed-icon-btn", "−");
    remove.type = "button";
    remove.setAttribute("aria-label", ctx.t("editorBlocks.columns.remove"));
    remove.title = ctx.t("editorBlocks.columns.remove");
    bar.append(add, remove);
    const handles = el("div", "ed-columns-handles");
    handles.contentEditable = "false";
    dom.append(row, handles, bar);
    const change = (build: (n: PmNode, pos: number, tr: Transaction) => void) => {
      const pos = getPos();
      if (typeof pos !== "number" || !editor.isEditable) return;
      editor.chain().command(({ tr }) => {
        const n = tr.doc.nodeAt(pos);
        if (!n || n.type.name !== "columns") return false;
        build(n, pos, tr);
        return true;
      }).run();
    };
    // Adding or removing resets the row to equal widths; content of a removed column moves
    // into its left neighbour, so nothing typed is lost.
    add.addEventListener("click", () =>
      change((n, pos, tr) => {
        if (n.childCount >= 8) return;
        const column = n.type.schema.nodes.column!.createAndFill()!;
        tr.insert(pos + n.nodeSize - 1, column);
        const updated = tr.doc.nodeAt(pos)!;
        updated.forEach((child, offset) => tr.setNodeMarkup(pos + 1 + offset, undefined, { ...child.attrs, width: null }));
        tr.setNodeMarkup(pos, undefined, { ...updated.attrs, cols: updated.childCount });
      }),
    );
    remove.addEventListener("click", () =>
      change((n, pos, tr) => {
        if (n.childCount <= 1) return;
        const last = n.child(n.childCount - 1);
        const lastPos = pos + n.nodeSize - 1 - last.nodeSize;
        const prev = n.child(n.childCount - 2);
        const empty = last.childCount === 1 && last.firstChild!.isTextblock && last.firstChild!.content.size === 0;
        tr.delete(lastPos, lastPos + last.nodeSize);
        if (!empty) tr.insert(lastPos - 1, last.content);
        void prev;
        const updated = tr.doc.nodeAt(pos)!;
        updated.forEach((child, offset) => tr.setNodeMarkup(pos + 1 + offset, undefined, { ...child.attrs, width: null }));
        tr.setNodeMarkup(pos, undefined, { ...tr.doc.nodeAt(pos)!.attrs, cols: updated.childCount });
      }),
    );
    let current = node;
    const layout = (n: PmNode) => {
      const widths = columnWidths(Array.from({ length: n.childCount }, (_, i) => n.child(i).attrs.width));
      row.style.gridTemplateColumns = widths.map((w) => `minmax(0, ${w.toFixed(3)}fr)`).join(" ");
      add.disabled = n.childCount >= 8 || !editor.isEditable;
      remove.disabled = n.childCount <= 1 || !editor.isEditable;
      bar.hidden = !editor.isEditable;
      handles.replaceChildren();
      if (!editor.isEditable) return;
      let left = 0;
      widths.slice(0, -1).forEach((w, i) => {
        left += w;
        const handle = el("div", "ed-column-handle");
        handle.style.left = `${left}%`;
        handle.setAttribute("role", "separator");
        handle.setAttribute("aria-orientation", "vertical");
        handle.setAttribute("aria-label", ctx.t("editorBlocks.columns.resize"));
        handle.tabIndex = 0;
        const commit = (next: number[]) =>
          change((c, pos, tr) => {
            c.forEach((child, offset, index) => tr.setNodeMarkup(pos + 1 + offset, undefined, { ...child.attrs, width: Math.round(next[index]! * 10) / 10 }));
          });
        const moved = (delta: number) => {
          const next = [...widths];
          const pair = next[i]! + next[i + 1]!;
          next[i] = Math.min(pair - MIN_COLUMN_WIDTH, Math.max(MIN_COLUMN_WIDTH, next[i]! + delta));
          next[i + 1] = pair - next[i]!;
          return next;
        };
        handle.addEventListener("keydown", (e) => {
          if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
          e.preventDefault();
          commit(moved(e.key === "ArrowLeft" ? -5 : 5));
        });
        handle.addEventListener("pointerdown", (e) => {
          e.preventDefault();
          handle.setPointerCapture(e.pointerId);
          const startX = e.clientX;
          const total = row.getBoundingClientRect().width || 1;
          let next = widths;
          const move = (ev: PointerEvent) => {
            next = moved(((ev.clientX - startX) / total) * 100);
            row.style.gridTemplateColumns = next.map((w) => `minmax(0, ${w.toFixed(3)}fr)`).join(" ");
            handle.style.left = `${next.slice(0, i + 1).reduce((a, b) => a + b, 0)}%`;
          };
          const up = () => {
            handle.removeEventListener("pointermove", move);
            handle.removeEventListener("pointerup", up);
            if (next !== widths) commit(next);
          };
          handle.addEventListener("pointermove", move);
          handle.addEventListener("pointerup", up);
        });
        handles.append(handle);
      });
    };
    layout(node);
    return {
      dom,
      contentDOM: row,
      update: (n) => {
        if (n.type !== current.type) return false;
        current = n;
        layout(n);
        return true;
      },
      stopEvent: (e) => bar.contains(e.target as Node) || handles.contains(e.target as Node),
      ignoreMutation: (m) => !row.contains(m.target) || (m.target === row && m.type === "attributes"),
    };
  };
}

/** One column: its frame and colour from its attributes. */
export function columnView(): NodeViewRenderer {
  return ({ node }) => {
    const dom = el("div", "ed-column");
    dom.setAttribute("data-type", "column");
    const paint = (n: PmNode) => {
      const bg = String(n.attrs.bgColor ?? "");
      if (bg) dom.dataset.bg = bg;
      else delete dom.dataset.bg;
      dom.dataset.border = String(n.attrs.borderStyle ?? "dashed");
      dom.dataset.corners = String(n.attrs.corners ?? "rounded");
    };
    paint(node);
    return {
      dom,
      contentDOM: dom,
      update: (n) => {
        if (n.type !== node.type) return false;
        node = n;
        paint(n);
        return true;
      },
      ignoreMutation: (m) => m.type === "attributes" && m.target === dom,
    };
  };
}

export function mathBlockView(ctx: ViewContext): NodeViewRenderer {
  return ({ node, editor, getPos }) => {
    const dom = el("div", "ed-math");
    dom.setAttribute("data-math-block", "");
    const shown = el("div", "ed-math-rendered");
    const source = el("textarea", "ed-math-source");
    source.rows = 2;
    source.placeholder = ctx.t("editor.math.placeholder");
    source.setAttribute("aria-label", ctx.t("editor.math.source"));
    source.hidden = true;
    dom.append(shown, source);
    const paint = (n: PmNode) => {
      const latex = String(n.attrs.latex ?? "");
      if (latex.trim() === "") {
        shown.textContent = ctx.t("editor.math.empty");
        shown.classList.add("ed-placeholder");
      } else {
        shown.classList.remove("ed-placeholder");
        renderMath(shown, latex, true);
      }
    };
    paint(node);
    const edit = () => {
      if (!editor.isEditable) return;
      source.value = String(node.attrs.latex ?? "");
      source.hidden = false;
      source.focus();
    };
    const commit = () => {
      source.hidden = true;
      if (source.value !== node.attrs.latex) setAttrs(editor, getPos, { latex: source.value });
    };
    shown.addEventListener("click", edit);
    source.addEventListener("blur", commit);
    source.addEventListener("keydown", (e) => {
      if (e.key === "Escape" || (e.key === "Enter" && (e.ctrlKey || e.metaKey))) {
        e.preventDefault();
        commit();
        editor.commands.focus();
      }
    });
    if (String(node.attrs.latex ?? "") === "") queueMicrotask(edit);
    return {
      dom,
      update: (n) => {
        if (n.type !== node.type) return false;
        node = n;
        paint(n);
        return true;
      },
      stopEvent: (e) => e.target === source,
      ignoreMutation: () => true,
    };
  };
}

// What a card shows of a block's attributes, in this order, when present.
const SUMMARY_KEYS = ["title", "label", "name", "url", "src", "embedUrl", "objectId", "sourceObjectId", "collectionId", "blockId", "taskId", "latex", "text"];

/** A card of what a block holds: its kind, its main attributes, and a link where it points. */
export function cardView(ctx: ViewContext, labelOf: (node: PmNode) => string): NodeViewRenderer {
  return ({ node }) => {
    const inline = node.isInline;
    const dom = el(inline ? "span" : "div", inline ? "ed-chip" : "ed-card");
    dom.contentEditable = "false";
    dom.dataset.nodeType = node.type.name;
    const paint = (n: PmNode) => {
      dom.replaceChildren();
      dom.append(el("span", "ed-card-kind", labelOf(n)));
      const attrs = n.attrs as Record<string, unknown>;
      const raw = n.type.name === "unknownBlock" || n.type.name === "unknownInline" ? (attrs.raw as { attrs?: Record<string, unknown> } | null) : null;
      const source = raw?.attrs ?? attrs;
      for (const key of SUMMARY_KEYS) {
        const value = source[key];
        if (typeof value !== "string" || value.trim() === "") continue;
        const isAddress = ["url", "src", "embedUrl"].includes(key);
        const isObject = key === "objectId" || key === "sourceObjectId";
        const href = isObject ? `/object/${encodeURIComponent(value)}` : isAddress ? safeUrl(value) : null;
        if (href) {
          const a = el("a", "ed-card-link", isObject && typeof source.title === "string" && source.title ? "" : value);
          a.href = href;
          if (a.textContent === "") continue;
          a.addEventListener("click", (e) => {
            e.preventDefault();
            if (href.startsWith("/")) ctx.openPath(href);
            else window.open(href, "_blank", "noopener,noreferrer");
          });
          dom.append(a);
        } else if (!isAddress) {
          dom.append(el("span", "ed-card-value", value));
        }
        if (inline) break;
      }
      if (n.type.name === "objectCard" && typeof attrs.objectId === "string" && attrs.objectId) {
        dom.classList.add("ed-card-object");
        dom.onclick = () => ctx.openPath(`/object/${encodeURIComponent(String(attrs.objectId))}`);
      }
    };
    paint(node);
    return {
      dom,
      update: (n) => {
        if (n.type !== node.type) return false;
        node = n;
        paint(n);
        return true;
      },
      ignoreMutation: () => true,
    };
  };
}

// Node views of the program's own blocks, drawn with the DOM (no React per block, so a long
// page stays light). Blocks whose feature is not built yet show a card of what they hold;
// their attributes stay on the node untouched.
import type { Editor, NodeViewRenderer } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import katex from "katex";
import { safeUrl } from "./safeUrl";

export interface ViewContext {
  t: (key: string, options?: Record<string, unknown>) => string;
  openPath: (path: string) => void;
}

function el<K extends keyof HTMLElementTagNameMap>(tag: K, className?: string, text?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function setAttrs(editor: Editor, getPos: () => number | undefined, attrs: Record<string, unknown>) {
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
      ignoreMutation: (m) => head.contains(m.target),
    };
  };
}

export function columnsView(): NodeViewRenderer {
  return ({ node }) => {
    const dom = el("div", "ed-columns");
    dom.setAttribute("data-type", "columns");
    dom.style.setProperty("--ed-cols", String(Math.max(1, node.childCount)));
    return {
      dom,
      contentDOM: dom,
      update: (n) => {
        if (n.type !== node.type) return false;
        dom.style.setProperty("--ed-cols", String(Math.max(1, n.childCount)));
        return true;
      },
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

export function imageView(ctx: ViewContext, fallback: NodeViewRenderer): NodeViewRenderer {
  return (props) => {
    const src = safeUrl(props.node.attrs.src);
    if (!src) return fallback(props);
    const dom = el("figure", "ed-image");
    dom.dataset.align = String(props.node.attrs.align ?? "left");
    const img = el("img");
    img.src = src;
    img.alt = String(props.node.attrs.alt ?? "");
    if (props.node.attrs.title) img.title = String(props.node.attrs.title);
    if (typeof props.node.attrs.width === "number") img.width = props.node.attrs.width;
    img.addEventListener("error", () => dom.replaceChildren(el("span", "ed-card-kind", ctx.t("editor.image.failed"))));
    dom.append(img);
    return { dom, ignoreMutation: () => true };
  };
}

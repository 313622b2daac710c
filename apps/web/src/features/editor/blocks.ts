// Views of the blocks that point at other things: objects, bodies, blocks, tasks, queries,
// files and sites. Drawn with the DOM like the other views. A view reads what its block
// points at through the engine and writes its own attributes only when the user acts
// (the one exception is a linked task made once, as tasks are); a block that points at
// nothing shows a picker, one whose target is missing shows its stored fallbacks.
import type { Editor, NodeViewRenderer } from "@tiptap/core";
import { DOMSerializer, Node as PmNode, type Schema } from "@tiptap/pm/model";
import type { ObjectView, Task } from "../../bridge";
import type { DocNode } from "../../model/document";
import type { EditorData } from "./data";
import { FRAME_SANDBOX, frameableUrl, youtubeEmbedUrl } from "./embeds";
import { columnValue, QUERY_TYPES, readQuerySettings, runQuery, VIEW_MODES, type QueryRow } from "./query";
import { safeUrl } from "./safeUrl";
import { headingsOf } from "./structure";
import { toEditor } from "./transport";
import { el, setAttrs, type ViewContext } from "./views";

export interface BlockContext extends ViewContext {
  objectId: string;
  workspaceId: string | null;
  data: EditorData;
}

/** Live includes inside live includes stop at this depth. */
export const MAX_INCLUDE_DEPTH = 3;
export const MAX_FILE_BYTES = 64 * 1024 * 1024;

type Repaint = (n: PmNode) => void;

interface ViewParts {
  dom: HTMLElement;
  paint: Repaint;
  destroy?: () => void;
  stop?: (e: Event) => boolean;
}

/** The common frame of an atom view: repaint on change, events inside controls stay there. */
function atomView(make: (node: PmNode, editor: Editor, getPos: () => number | undefined) => ViewParts): NodeViewRenderer {
  return ({ node, editor, getPos }) => {
    const parts = make(node, editor, getPos as () => number | undefined);
    parts.dom.contentEditable = "false";
    parts.paint(node);
    return {
      dom: parts.dom,
      update: (n) => {
        if (n.type !== node.type) return false;
        node = n;
        parts.paint(n);
        return true;
      },
      stopEvent: (e) => parts.stop?.(e) ?? isControl(e.target),
      ignoreMutation: () => true,
      destroy: () => parts.destroy?.(),
    };
  };
}

function isControl(target: EventTarget | null): boolean {
  return target instanceof HTMLElement && !!target.closest("input, textarea, select, button, a, [data-control]");
}

function button(text: string, className = "ed-btn", label?: string): HTMLButtonElement {
  const b = el("button", className, text);
  b.type = "button";
  if (label) b.setAttribute("aria-label", label);
  return b;
}

function objectPath(id: string): string {
  return `/object/${encodeURIComponent(id)}`;
}

function titleOf(ctx: ViewContext, object: { title?: string | null } | null | undefined, fallback = ""): string {
  const t = (object?.title ?? fallback).trim();
  return t || ctx.t("object.untitled");
}

function typeLabel(ctx: ViewContext, type: string): string {
  const key = `objectTypes.${type}`;
  const label = ctx.t(key);
  return label === key ? type : label;
}

function stamp(ctx: ViewContext, iso: string): string {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleDateString(ctx.t("editorBlocks.locale"), { year: "numeric", month: "short", day: "numeric" });
}

/** Keeps the last answer of an async read only while it is still the newest one asked for. */
function latest() {
  let token = 0;
  return <T>(work: Promise<T>, use: (value: T) => void, failed?: (err: unknown) => void) => {
    const mine = ++token;
    work.then(
      (v) => {
        if (mine === token) use(v);
      },
      (err) => {
        if (mine === token) failed?.(err);
      },
    );
  };
}

// ---------------------------------------------------------------------------------------
// Picking an object

interface PickerOptions {
  types?: readonly string[];
  placeholder: string;
  onPick: (object: ObjectView) => void;
  /** An extra first entry (e.g. "create"), shown when the query is not empty. */
  create?: { label: (query: string) => string; run: (query: string) => void };
}

/** A search field over the workspace's objects, with a keyboard-driven result list. */
export function objectPicker(ctx: BlockContext, options: PickerOptions): HTMLElement {
  const root = el("div", "ed-picker");
  root.dataset.control = "";
  const input = el("input", "ed-picker-input");
  input.placeholder = options.placeholder;
  input.setAttribute("aria-label", options.placeholder);
  const list = el("div", "ed-picker-list");
  list.setAttribute("role", "listbox");
  root.append(input, list);
  let rows: Array<{ label: string; hint?: string; run: () => void }> = [];
  let active = 0;
  const ask = latest();
  const paint = () => {
    list.replaceChildren();
    if (rows.length === 0) {
      list.append(el("div", "ed-picker-empty", ctx.t("editorBlocks.picker.empty")));
      return;
    }
    rows.forEach((row, i) => {
      const item = el("div", "ed-picker-item");
      item.setAttribute("role", "option");
      item.setAttribute("aria-selected", String(i === active));
      item.append(el("span", "ed-picker-title", row.label));
      if (row.hint) item.append(el("span", "ed-picker-hint", row.hint));
      item.addEventListener("mousedown", (e) => {
        e.preventDefault();
        row.run();
      });
      list.append(item);
    });
  };
  const search = () => {
    const q = input.value.trim().toLowerCase();
    const pool = ctx.workspaceId ? ctx.data.workspaceObjects(ctx.workspaceId) : Promise.resolve([] as ObjectView[]);
    ask(pool, (objects) => {
      const found = objects
        .filter((o) => !o.is_deleted && o.id !== ctx.objectId && (!options.types || options.types.includes(o.type)))
        .filter((o) => q === "" || (o.title ?? "").toLowerCase().includes(q))
        .slice(0, 8);
      rows = found.map((o) => ({ label: titleOf(ctx, o), hint: typeLabel(ctx, o.type), run: () => options.onPick(o) }));
      if (options.create && input.value.trim()) {
        const text = input.value.trim();
        rows.unshift({ label: options.create.label(text), run: () => options.create!.run(text) });
      }
      active = 0;
      paint();
    });
  };
  input.addEventListener("input", search);
  input.addEventListener("focus", search, { once: true });
  input.addEventListener("keydown", (e) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      if (rows.length) active = (active + (e.key === "ArrowDown" ? 1 : rows.length - 1)) % rows.length;
      paint();
    } else if (e.key === "Enter") {
      e.preventDefault();
      rows[active]?.run();
    }
  });
  search();
  return root;
}

// ---------------------------------------------------------------------------------------
// Read-only bodies (live includes, embedded pages)

interface RenderChain {
  /** Objects whose bodies enclose this one, the page itself first. */
  ancestors: readonly string[];
}

/**
 * Another object's body drawn read-only with the schema's HTML form (addresses checked,
 * no node views, nothing editable), with the live includes inside it filled in turn.
 */
export function renderBody(schema: Schema, ctx: BlockContext, doc: DocNode, chain: RenderChain, maxBlocks = Infinity): HTMLElement {
  const out = el("div", "ed-readonly-body");
  let node: PmNode;
  try {
    const content = doc.content ?? [];
    node = PmNode.fromJSON(schema, toEditor({ ...doc, content: Number.isFinite(maxBlocks) ? content.slice(0, maxBlocks) : content }));
  } catch {
    out.append(el("p", "ed-placeholder", ctx.t("editorBlocks.include.unreadable")));
    return out;
  }
  out.append(DOMSerializer.fromSchema(schema).serializeFragment(node.content));
  for (const include of out.querySelectorAll<HTMLElement>("[data-object-transclusion]")) {
    fillInclude(schema, ctx, include, include.getAttribute("data-object-id"), chain);
  }
  for (const img of out.querySelectorAll<HTMLImageElement>("img")) showImage(ctx, img, img.getAttribute("src"));
  return out;
}

function fillInclude(schema: Schema, ctx: BlockContext, target: HTMLElement, objectId: string | null, chain: RenderChain) {
  target.classList.add("ed-include");
  target.replaceChildren();
  if (!objectId) {
    target.append(el("div", "ed-placeholder", ctx.t("editorBlocks.include.empty")));
    return;
  }
  if (chain.ancestors.includes(objectId)) {
    target.append(el("div", "ed-refusal", ctx.t("editorBlocks.include.self")));
    return;
  }
  if (chain.ancestors.length > MAX_INCLUDE_DEPTH) {
    target.append(el("div", "ed-refusal", ctx.t("editorBlocks.include.tooDeep")));
    return;
  }
  const head = el("div", "ed-include-head");
  const link = el("a", "ed-include-title", "…");
  link.href = objectPath(objectId);
  link.addEventListener("click", (e) => {
    e.preventDefault();
    ctx.openPath(objectPath(objectId));
  });
  head.append(el("span", "ed-card-kind", ctx.t("editor.blocks.objectTransclusion")), link);
  const body = el("div", "ed-include-body");
  target.append(head, body);
  void ctx.data.objects([objectId]).then(([object]) => {
    link.textContent = object ? titleOf(ctx, object) : ctx.t("editorBlocks.missing");
  });
  ctx.data.body(objectId).then(
    (doc) => {
      body.replaceChildren(doc ? renderBody(schema, ctx, doc, { ancestors: [...chain.ancestors, objectId] }) : el("p", "ed-placeholder", ctx.t("editorBlocks.include.emptyBody")));
    },
    () => body.replaceChildren(el("p", "ed-placeholder", ctx.t("editorBlocks.missing"))),
  );
}

// ---------------------------------------------------------------------------------------
// Images from the attachment cache

const blobUrls = new Map<string, Promise<string | null>>();

/** Shows `src` in `img`: a cached attachment ("quorel:" address) as an object URL, others when safe. */
export function showImage(ctx: BlockContext, img: HTMLImageElement, src: unknown) {
  const safe = safeUrl(src);
  if (!safe) {
    img.removeAttribute("src");
    return;
  }
  if (!safe.startsWith("quorel:")) {
    img.src = safe;
    return;
  }
  img.removeAttribute("src");
  let pending = blobUrls.get(safe);
  if (!pending) {
    pending = ctx.data.getAttachment(safe).then(
      (found) => (found && /^image\/(?!svg)/i.test(found.contentType) ? URL.createObjectURL(new Blob([base64Bytes(found.base64)], { type: found.contentType })) : null),
      () => null,
    );
    blobUrls.set(safe, pending);
  }
  void pending.then((url) => {
    if (url) img.src = url;
    else img.dispatchEvent(new Event("error"));
  });
}

function base64Bytes(base64: string): Uint8Array<ArrayBuffer> {
  const bin = atob(base64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

async function fileBase64(file: Blob): Promise<string> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

/** Puts a chosen file into the attachment cache under a new "quorel:" address. */
export async function cacheFile(ctx: BlockContext, file: File, kind: "image" | "file"): Promise<string> {
  if (file.size > MAX_FILE_BYTES) throw new Error(ctx.t("editorBlocks.upload.tooLarge", { maxSize: "64 MB" }));
  const url = `quorel://asset/${crypto.randomUUID()}/${encodeURIComponent(file.name || kind)}`;
  await ctx.data.putAttachment(url, await fileBase64(file), file.type || "application/octet-stream", ctx.workspaceId, kind);
  // The bytes are in memory already: show them without reading them back.
  if (kind === "image") blobUrls.set(url, Promise.resolve(URL.createObjectURL(file)));
  return url;
}

// ---------------------------------------------------------------------------------------
// Table of contents and spoilers

export function tocView(ctx: BlockContext): NodeViewRenderer {
  return atomView((_node, editor) => {
    const dom = el("nav", "ed-toc");
    dom.setAttribute("data-toc", "");
    dom.setAttribute("aria-label", ctx.t("editor.blocks.tableOfContentsBlock"));
    let last = "";
    const paint = () => {
      const headings = headingsOf(editor.state.doc);
      const key = JSON.stringify(headings.map((h) => [h.level, h.text]));
      if (key === last) return;
      last = key;
      dom.replaceChildren(el("div", "ed-toc-title", ctx.t("editor.blocks.tableOfContentsBlock")));
      if (headings.length === 0) {
        dom.append(el("div", "ed-placeholder", ctx.t("editorBlocks.toc.empty")));
        return;
      }
      const list = el("ol", "ed-toc-list");
      const minLevel = Math.min(...headings.map((h) => h.level));
      headings.forEach((h, index) => {
        const li = el("li", "ed-toc-item");
        li.style.setProperty("--ed-toc-indent", String(h.level - minLevel));
        const a = el("a", "ed-toc-link", h.text.trim() || ctx.t("editorBlocks.toc.untitledHeading"));
        a.href = `#heading-${index}`;
        a.addEventListener("click", (e) => {
          e.preventDefault();
          const target = headingsOf(editor.state.doc)[index];
          if (!target) return;
          const dom = editor.view.nodeDOM(target.pos) as HTMLElement | null;
          dom?.scrollIntoView({ block: "start", behavior: "smooth" });
          editor.chain().focus().setTextSelection(target.pos + 1).run();
        });
        li.append(a);
        list.append(li);
      });
      dom.append(list);
    };
    let timer = 0;
    const onUpdate = () => {
      window.clearTimeout(timer);
      timer = window.setTimeout(paint, 150);
    };
    editor.on("update", onUpdate);
    return {
      dom,
      paint: () => paint(),
      destroy: () => {
        window.clearTimeout(timer);
        editor.off("update", onUpdate);
      },
    };
  });
}

export function spoilerView(ctx: BlockContext): NodeViewRenderer {
  return atomView((node, editor, getPos) => {
    const dom = el("span", "ed-spoiler");
    dom.setAttribute("data-spoiler", "");
    let revealed = false;
    let current = node;
    const paint = (n: PmNode) => {
      current = n;
      const text = String(n.attrs.text ?? "");
      dom.replaceChildren();
      if (revealed && editor.isEditable) {
        const input = el("input", "ed-spoiler-input");
        input.value = text;
        input.size = Math.max(6, text.length + 1);
        input.setAttribute("aria-label", ctx.t("editorBlocks.spoiler.edit"));
        const commit = () => {
          revealed = false;
          if (input.value !== String(current.attrs.text ?? "")) setAttrs(editor, getPos, { text: input.value });
          else paint(current);
        };
        input.addEventListener("keydown", (e) => {
          if (e.key === "Enter" || e.key === "Escape") {
            e.preventDefault();
            commit();
            editor.commands.focus();
          }
        });
        input.addEventListener("blur", commit);
        dom.append(input);
        queueMicrotask(() => input.focus());
        return;
      }
      const shown = el("span", revealed ? "ed-spoiler-text is-revealed" : "ed-spoiler-text", text || ctx.t("editorBlocks.spoiler.empty"));
      shown.setAttribute("role", "button");
      shown.tabIndex = 0;
      shown.setAttribute("aria-label", revealed ? text : ctx.t("editorBlocks.spoiler.reveal"));
      dom.append(shown);
    };
    const toggle = () => {
      revealed = !revealed;
      paint(current);
    };
    dom.addEventListener("click", (e) => {
      if ((e.target as HTMLElement).tagName === "INPUT") return;
      e.preventDefault();
      toggle();
    });
    dom.addEventListener("keydown", (e) => {
      if ((e.key === "Enter" || e.key === " ") && (e.target as HTMLElement).tagName !== "INPUT") {
        e.preventDefault();
        toggle();
      }
    });
    return { dom, paint, stop: (e) => dom.contains(e.target as Node) && e.type !== "dragstart" };
  });
}

// ---------------------------------------------------------------------------------------
// Objects: cards, live includes, embedded pages and canvases, databases, collections

function objectHeader(ctx: BlockContext, kind: string, object: ObjectView | null, fallback: { title?: string; icon?: string; type?: string }, id: string): HTMLElement {
  const head = el("div", "ed-obj-head");
  const icon = el("span", "ed-obj-icon", object?.icon || fallback.icon || "📄");
  icon.setAttribute("aria-hidden", "true");
  const link = el("a", "ed-obj-title", titleOf(ctx, object, fallback.title));
  link.href = objectPath(id);
  link.addEventListener("click", (e) => {
    e.preventDefault();
    ctx.openPath(objectPath(id));
  });
  const meta = el("span", "ed-obj-type", `${kind} · ${typeLabel(ctx, object?.type ?? fallback.type ?? "page")}`);
  head.append(icon, link, meta);
  if (!object) head.append(el("span", "ed-obj-missing", ctx.t("editorBlocks.missing")));
  return head;
}

function pickerBlock(ctx: BlockContext, dom: HTMLElement, kind: string, options: Omit<PickerOptions, "placeholder">) {
  dom.replaceChildren(el("div", "ed-card-kind", kind), objectPicker(ctx, { ...options, placeholder: ctx.t("editorBlocks.picker.placeholder") }));
}

export function objectCardView(ctx: BlockContext): NodeViewRenderer {
  return atomView((_node, editor, getPos) => {
    const dom = el("div", "ed-obj ed-obj-card");
    dom.setAttribute("data-object-card", "");
    const ask = latest();
    const paint = (n: PmNode) => {
      const id = String(n.attrs.objectId ?? "");
      dom.dataset.displayMode = ["card", "gallery", "list"].includes(String(n.attrs.displayMode)) ? String(n.attrs.displayMode) : "card";
      if (!id) {
        if (!editor.isEditable) return void dom.replaceChildren(el("span", "ed-placeholder", ctx.t("editorBlocks.picker.none")));
        return pickerBlock(ctx, dom, ctx.t("editor.blocks.objectCard"), {
          onPick: (o) => setAttrs(editor, getPos, { objectId: o.id, title: o.title ?? "", icon: o.icon ?? "", objectType: o.type }),
        });
      }
      const fallback = { title: String(n.attrs.title ?? ""), icon: String(n.attrs.icon ?? ""), type: String(n.attrs.objectType ?? "page") };
      dom.replaceChildren(objectHeader(ctx, ctx.t("editor.blocks.objectCard"), null, fallback, id));
      dom.firstElementChild?.querySelector(".ed-obj-missing")?.remove();
      ask(ctx.data.objects([id]), ([object]) => {
        const head = objectHeader(ctx, ctx.t("editor.blocks.objectCard"), object ?? null, fallback, id);
        const parts: HTMLElement[] = [head];
        if (object) parts.push(el("div", "ed-obj-meta", ctx.t("editorBlocks.updated", { date: stamp(ctx, object.updated_at) })));
        dom.replaceChildren(...parts);
      });
    };
    return { dom, paint };
  });
}

export function transclusionView(ctx: BlockContext): NodeViewRenderer {
  return atomView((_node, editor, getPos) => {
    const dom = el("div", "ed-obj");
    dom.setAttribute("data-object-transclusion", "");
    const paint = (n: PmNode) => {
      const id = typeof n.attrs.objectId === "string" ? n.attrs.objectId : "";
      if (!id && editor.isEditable) {
        return pickerBlock(ctx, dom, ctx.t("editor.blocks.objectTransclusion"), { onPick: (o) => setAttrs(editor, getPos, { objectId: o.id }) });
      }
      fillInclude(editor.schema, ctx, dom, id || null, { ancestors: [ctx.objectId] });
    };
    return { dom, paint };
  });
}

export function pageEmbedView(ctx: BlockContext): NodeViewRenderer {
  return atomView((_node, editor, getPos) => {
    const dom = el("div", "ed-obj ed-page-embed");
    dom.setAttribute("data-page-embed", "");
    const ask = latest();
    const paint = (n: PmNode) => {
      const id = typeof n.attrs.objectId === "string" ? n.attrs.objectId : "";
      if (!id) {
        if (!editor.isEditable) return void dom.replaceChildren(el("span", "ed-placeholder", ctx.t("editorBlocks.picker.none")));
        return pickerBlock(ctx, dom, ctx.t("editor.blocks.pageEmbed"), { onPick: (o) => setAttrs(editor, getPos, { objectId: o.id }) });
      }
      if (id === ctx.objectId) return void dom.replaceChildren(el("div", "ed-refusal", ctx.t("editorBlocks.include.self")));
      const showProps = n.attrs.showProperties === true;
      const shared = typeof n.attrs.sharedByName === "string" && n.attrs.sharedByName ? ctx.t("editorBlocks.page.sharedBy", { name: n.attrs.sharedByName }) : null;
      ask(
        Promise.all([ctx.data.objects([id]), ctx.data.body(id).catch(() => null), showProps ? ctx.data.properties([id]).catch(() => []) : Promise.resolve([])]),
        ([[object], body, props]) => {
          const parts: HTMLElement[] = [objectHeader(ctx, ctx.t("editor.blocks.pageEmbed"), object ?? null, {}, id)];
          if (shared) parts.push(el("div", "ed-obj-meta", shared));
          if (showProps && props.length > 0) {
            const table = el("dl", "ed-obj-props");
            for (const p of props) table.append(el("dt", undefined, p.key), el("dd", undefined, columnValue({ object: object!, props: new Map([[p.key, p]]) }, p.key) || "–"));
            parts.push(table);
          }
          const toggle = el("label", "ed-obj-toggle");
          toggle.dataset.control = "";
          const box = el("input");
          box.type = "checkbox";
          box.checked = showProps;
          box.disabled = !editor.isEditable;
          box.addEventListener("change", () => setAttrs(editor, getPos, { showProperties: box.checked }));
          toggle.append(box, document.createTextNode(ctx.t("editorBlocks.page.showProperties")));
          parts.push(toggle);
          parts.push(body ? renderBody(editor.schema, ctx, body, { ancestors: [ctx.objectId, id] }, 30) : el("p", "ed-placeholder", ctx.t("editorBlocks.include.emptyBody")));
          dom.replaceChildren(...parts);
        },
      );
    };
    return { dom, paint };
  });
}

export function canvasEmbedView(ctx: BlockContext): NodeViewRenderer {
  return atomView((_node, editor, getPos) => {
    const dom = el("div", "ed-obj ed-canvas-embed");
    dom.setAttribute("data-canvas-embed", "");
    const ask = latest();
    const paint = (n: PmNode) => {
      const id = typeof n.attrs.objectId === "string" ? n.attrs.objectId : "";
      if (!id) {
        if (!editor.isEditable) return void dom.replaceChildren(el("span", "ed-placeholder", ctx.t("editorBlocks.picker.none")));
        return pickerBlock(ctx, dom, ctx.t("editor.blocks.canvasEmbed"), { types: ["canvas"], onPick: (o) => setAttrs(editor, getPos, { objectId: o.id }) });
      }
      const height = Math.min(1200, Math.max(120, Number(n.attrs.height) || 240));
      ask(ctx.data.objects([id]), ([object]) => {
        const frame = el("div", "ed-canvas-frame", ctx.t("editorBlocks.canvas.preview"));
        frame.style.height = `${height}px`;
        dom.replaceChildren(objectHeader(ctx, ctx.t("editor.blocks.canvasEmbed"), object ?? null, { type: "canvas" }, id), frame);
      });
    };
    return { dom, paint };
  });
}

/** A database object and what sits under it; the database's own views come with databases. */
export function databaseView(ctx: BlockContext, linked: boolean): NodeViewRenderer {
  return atomView((_node, editor, getPos) => {
    const dom = el("div", "ed-obj ed-database");
    dom.setAttribute("data-type", linked ? "linked-database-block" : "database-block");
    const ask = latest();
    const paint = (n: PmNode) => {
      const kind = ctx.t(linked ? "editor.blocks.linkedDatabaseBlock" : "editor.blocks.databaseBlock");
      const id = linked ? (typeof n.attrs.sourceObjectId === "string" ? n.attrs.sourceObjectId : "") : "";
      if (linked && !id) {
        if (!editor.isEditable) return void dom.replaceChildren(el("span", "ed-placeholder", ctx.t("editorBlocks.picker.none")));
        return pickerBlock(ctx, dom, kind, { types: ["database"], onPick: (o) => setAttrs(editor, getPos, { sourceObjectId: o.id }) });
      }
      if (!linked) {
        dom.replaceChildren(el("div", "ed-card-kind", kind), el("div", "ed-obj-meta", ctx.t("editorBlocks.database.inline")));
        return;
      }
      const ws = ctx.workspaceId;
      ask(Promise.all([ctx.data.objects([id]), ws ? ctx.data.workspaceObjects(ws) : Promise.resolve([] as ObjectView[])]), ([[object], all]) => {
        const rows = all.filter((o) => o.parent_id === id && !o.is_deleted);
        dom.replaceChildren(objectHeader(ctx, kind, object ?? null, { type: "database" }, id), objectList(ctx, rows.map((o) => ({ object: o, props: new Map() })), "list", ["__type", "__updated"]), el("div", "ed-obj-meta", ctx.t("editorBlocks.count", { count: rows.length })));
      });
    };
    return { dom, paint };
  });
}

export function collectionView(ctx: BlockContext): NodeViewRenderer {
  return atomView((_node, editor, getPos) => {
    const dom = el("div", "ed-obj ed-collection");
    dom.setAttribute("data-type", "inline-collection-block");
    const ask = latest();
    const paint = (n: PmNode) => {
      const kind = ctx.t("editor.blocks.inlineCollectionBlock");
      const id = String(n.attrs.collectionId ?? "");
      if (!id) {
        if (!editor.isEditable) return void dom.replaceChildren(el("span", "ed-placeholder", ctx.t("editorBlocks.picker.none")));
        return pickerBlock(ctx, dom, kind, { types: ["collection"], onPick: (o) => setAttrs(editor, getPos, { collectionId: o.id }) });
      }
      let props: string[] = [];
      try {
        const parsed = JSON.parse(String(n.attrs.displayProps ?? "[]")) as unknown;
        if (Array.isArray(parsed)) props = parsed.filter((p): p is string => typeof p === "string");
      } catch {
        props = [];
      }
      const mode = n.attrs.viewMode === "gallery" || n.attrs.viewMode === "table" ? n.attrs.viewMode : "list";
      const ws = ctx.workspaceId;
      ask(Promise.all([ctx.data.objects([id]), ws ? ctx.data.workspaceObjects(ws) : Promise.resolve([] as ObjectView[])]), async ([[object], all]) => {
        const members = all.filter((o) => o.parent_id === id && !o.is_deleted);
        const rows = await rowsWithProps(ctx, members, props);
        dom.replaceChildren(objectHeader(ctx, kind, object ?? null, { type: "collection" }, id), objectList(ctx, rows, mode, props));
      });
    };
    return { dom, paint };
  });
}

async function rowsWithProps(ctx: BlockContext, objects: ObjectView[], keys: string[]): Promise<QueryRow[]> {
  const wanted = keys.filter((k) => !k.startsWith("__"));
  const props = wanted.length > 0 ? await ctx.data.properties(objects.map((o) => o.id)).catch(() => []) : [];
  const by = new Map<string, QueryRow>(objects.map((o) => [o.id, { object: o, props: new Map() }]));
  for (const p of props) by.get(p.object_id)?.props.set(p.key, p);
  return [...by.values()];
}

function columnTitle(ctx: ViewContext, key: string): string {
  if (key === "__type") return ctx.t("editorBlocks.query.type");
  if (key === "__created") return ctx.t("editorBlocks.query.created");
  if (key === "__updated") return ctx.t("editorBlocks.query.updated");
  return key;
}

function cellText(ctx: ViewContext, row: QueryRow, key: string): string {
  if (key === "__type") return typeLabel(ctx, row.object.type);
  if (key === "__created" || key === "__updated") return stamp(ctx, columnValue(row, key));
  return columnValue(row, key);
}

/** Objects as a list, a table or a gallery; every title opens its object. */
function objectList(ctx: BlockContext, rows: QueryRow[], mode: string, columns: string[]): HTMLElement {
  if (rows.length === 0) return el("div", "ed-placeholder ed-query-empty", ctx.t("editorBlocks.query.noResults"));
  const open = (id: string) => (e: Event) => {
    e.preventDefault();
    ctx.openPath(objectPath(id));
  };
  const titleLink = (row: QueryRow) => {
    const a = el("a", "ed-result-title", titleOf(ctx, row.object));
    a.href = objectPath(row.object.id);
    a.addEventListener("click", open(row.object.id));
    return a;
  };
  if (mode === "table") {
    const wrap = el("div", "ed-result-table-wrap");
    const table = el("table", "ed-result-table");
    const head = el("tr");
    head.append(el("th", undefined, ctx.t("editorBlocks.query.title")), ...columns.map((c) => el("th", undefined, columnTitle(ctx, c))));
    table.append(el("thead"), el("tbody"));
    table.tHead!.append(head);
    for (const row of rows) {
      const tr = el("tr");
      const first = el("td");
      first.append(titleLink(row));
      tr.append(first, ...columns.map((c) => el("td", undefined, cellText(ctx, row, c))));
      table.tBodies[0]!.append(tr);
    }
    wrap.append(table);
    return wrap;
  }
  const list = el(mode === "gallery" ? "div" : "ul", mode === "gallery" ? "ed-result-gallery" : "ed-result-list");
  for (const row of rows) {
    const item = el(mode === "gallery" ? "div" : "li", mode === "gallery" ? "ed-result-tile" : "ed-result-item");
    if (mode === "gallery") item.append(el("span", "ed-result-icon", row.object.icon || "📄"));
    item.append(titleLink(row));
    const meta = columns.map((c) => cellText(ctx, row, c)).filter(Boolean).join(" · ");
    if (meta) item.append(el("span", "ed-result-meta", meta));
    list.append(item);
  }
  return list;
}

// ---------------------------------------------------------------------------------------
// Live queries

export function queryView(ctx: BlockContext): NodeViewRenderer {
  return atomView((_node, editor, getPos) => {
    const dom = el("div", "ed-obj ed-query");
    dom.setAttribute("data-type", "embedded-query");
    const ask = latest();
    let current: PmNode | null = null;
    const writeQuery = (change: Record<string, unknown>) => {
      const q = current?.attrs.query && typeof current.attrs.query === "object" ? (current.attrs.query as Record<string, unknown>) : {};
      setAttrs(editor, getPos, { query: { ...q, ...change } });
    };
    const paint = (n: PmNode) => {
      current = n;
      const settings = readQuerySettings(n.attrs);
      const head = el("div", "ed-query-head");
      head.dataset.control = "";
      head.append(el("span", "ed-card-kind", ctx.t("editor.blocks.embeddedQuery")));
      const modes = el("div", "ed-segmented");
      modes.setAttribute("role", "group");
      modes.setAttribute("aria-label", ctx.t("editorBlocks.query.view"));
      for (const mode of VIEW_MODES) {
        const b = button(ctx.t(`editorBlocks.query.modes.${mode}`), "ed-seg");
        b.setAttribute("aria-pressed", String(settings.viewMode === mode));
        b.disabled = !editor.isEditable;
        b.addEventListener("click", () => setAttrs(editor, getPos, { viewMode: mode }));
        modes.append(b);
      }
      const type = el("select", "ed-select");
      type.setAttribute("aria-label", ctx.t("editorBlocks.query.typeFilter"));
      type.disabled = !editor.isEditable;
      type.append(new Option(ctx.t("editorBlocks.query.allTypes"), ""));
      for (const t of QUERY_TYPES) type.append(new Option(typeLabel(ctx, t), t, false, settings.query.typeFilters.length === 1 && settings.query.typeFilters[0] === t));
      type.addEventListener("change", () => writeQuery({ typeFilters: type.value ? [type.value] : [] }));
      const search = el("input", "ed-input");
      search.type = "search";
      search.placeholder = ctx.t("editorBlocks.query.titleSearch");
      search.setAttribute("aria-label", ctx.t("editorBlocks.query.titleSearch"));
      search.value = settings.query.titleSearch;
      search.readOnly = !editor.isEditable;
      search.addEventListener("change", () => writeQuery({ titleSearch: search.value }));
      search.addEventListener("keydown", (e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          writeQuery({ titleSearch: search.value });
        }
      });
      const limit = el("input", "ed-input ed-input-narrow");
      limit.type = "number";
      limit.min = "1";
      limit.max = "200";
      limit.value = String(settings.limit);
      limit.setAttribute("aria-label", ctx.t("editorBlocks.query.limit"));
      limit.readOnly = !editor.isEditable;
      limit.addEventListener("change", () => setAttrs(editor, getPos, { limit: readQuerySettings({ limit: Number(limit.value) }).limit }));
      head.append(modes, type, search, limit);
      const results = el("div", "ed-query-results", ctx.t("app.loading"));
      dom.replaceChildren(head, results);
      const ws = ctx.workspaceId;
      if (!ws) {
        results.textContent = ctx.t("editorBlocks.query.noWorkspace");
        return;
      }
      const host = typeof n.attrs.hostObjectId === "string" ? n.attrs.hostObjectId : ctx.objectId;
      ask(
        (async () => {
          const objects = await ctx.data.workspaceObjects(ws);
          const needsProps = settings.query.filters.length > 0 || settings.query.tagFilters.length > 0 || settings.query.onlyWithLocation || settings.displayProps.some((k) => !k.startsWith("__"));
          const candidates = objects.filter((o) => !o.is_deleted && (settings.query.typeFilters.length === 0 || settings.query.typeFilters.includes(o.type)));
          const props = needsProps ? await ctx.data.properties(candidates.map((o) => o.id)) : [];
          return runQuery(candidates, props, settings, host);
        })(),
        (rows) => {
          results.replaceChildren(objectList(ctx, rows, settings.viewMode === "map" ? "list" : settings.viewMode, settings.displayProps));
          if (settings.viewMode === "map") results.prepend(el("div", "ed-obj-meta", ctx.t("editorBlocks.query.mapLater")));
          results.append(el("div", "ed-obj-meta", ctx.t("editorBlocks.count", { count: rows.length })));
        },
        () => (results.textContent = ctx.t("editorBlocks.query.failed")),
      );
    };
    return { dom, paint };
  });
}

// ---------------------------------------------------------------------------------------
// Routes

const STOP_STATUSES = ["planned", "visited", "skipped"] as const;

export function routeView(ctx: BlockContext): NodeViewRenderer {
  return atomView((_node, editor, getPos) => {
    const dom = el("div", "ed-obj ed-route");
    dom.setAttribute("data-type", "route-block");
    const ask = latest();
    let current: PmNode | null = null;
    const route = () => (current?.attrs.route && typeof current.attrs.route === "object" ? (current.attrs.route as Record<string, unknown>) : {});
    const stopsOf = () => (Array.isArray(route().stops) ? (route().stops as Array<Record<string, unknown>>) : []).filter((s) => s && typeof s.siteId === "string" && s.siteId);
    const writeStops = (stops: Array<Record<string, unknown>>) => setAttrs(editor, getPos, { route: { ...route(), stops } });
    const paint = (n: PmNode) => {
      current = n;
      const stops = stopsOf();
      const head = el("div", "ed-query-head");
      head.dataset.control = "";
      const title = el("input", "ed-input ed-route-title");
      title.value = typeof route().title === "string" ? String(route().title) : "";
      title.placeholder = ctx.t("editorBlocks.route.title");
      title.setAttribute("aria-label", ctx.t("editorBlocks.route.title"));
      title.readOnly = !editor.isEditable;
      title.addEventListener("change", () => setAttrs(editor, getPos, { route: { ...route(), title: title.value } }));
      head.append(el("span", "ed-card-kind", ctx.t("editor.blocks.routeBlock")), title);
      const list = el("ol", "ed-route-stops");
      dom.replaceChildren(head, list);
      if (stops.length === 0) list.append(el("li", "ed-placeholder", ctx.t("editorBlocks.route.empty")));
      ask(ctx.data.objects(stops.map((s) => String(s.siteId))), (sites) => {
        list.replaceChildren();
        const byId = new Map(sites.map((s) => [s.id, s]));
        stops.forEach((stop, index) => {
          const li = el("li", "ed-route-stop");
          const status = STOP_STATUSES.includes(stop.status as never) ? String(stop.status) : "planned";
          li.dataset.status = status;
          const link = el("a", "ed-result-title", titleOf(ctx, byId.get(String(stop.siteId)) ?? null));
          link.href = objectPath(String(stop.siteId));
          link.addEventListener("click", (e) => {
            e.preventDefault();
            ctx.openPath(objectPath(String(stop.siteId)));
          });
          const state = button(ctx.t(`editorBlocks.route.status.${status}`), "ed-chip-btn");
          state.disabled = !editor.isEditable;
          state.addEventListener("click", () => {
            const next = STOP_STATUSES[(STOP_STATUSES.indexOf(status as never) + 1) % STOP_STATUSES.length];
            writeStops(stopsOf().map((s, i) => (i === index ? { ...s, status: next } : s)));
          });
          li.append(link, state);
          if (typeof stop.note === "string" && stop.note) li.append(el("span", "ed-result-meta", stop.note));
          if (editor.isEditable) {
            const remove = button("×", "ed-icon-btn", ctx.t("editorBlocks.route.remove"));
            remove.addEventListener("click", () => writeStops(stopsOf().filter((_, i) => i !== index)));
            li.append(remove);
          }
          list.append(li);
        });
        if (stops.length === 0) list.append(el("li", "ed-placeholder", ctx.t("editorBlocks.route.empty")));
      });
      if (editor.isEditable) {
        dom.append(
          objectPicker(ctx, {
            types: ["site"],
            placeholder: ctx.t("editorBlocks.route.add"),
            onPick: (o) => writeStops([...stopsOf(), { siteId: o.id, note: "", status: "planned" }]),
          }),
        );
      }
    };
    return { dom, paint };
  });
}

// ---------------------------------------------------------------------------------------
// Inline tasks

/** Linked tasks being made, by block: the first view to see one makes the task, once. */
const creating = new Set<string>();

export function inlineTaskView(ctx: BlockContext): NodeViewRenderer {
  return atomView((node, editor, getPos) => {
    const dom = el("div", "ed-task");
    dom.setAttribute("data-inline-task", "");
    const ask = latest();
    let current = node;
    const row = (title: string, status: string, due: string | null, write: { title: (v: string) => void; done: (v: boolean) => void; due: (v: string | null) => void }) => {
      const box = el("input", "ed-task-check");
      box.type = "checkbox";
      box.checked = status.toLowerCase() === "done";
      box.disabled = !editor.isEditable;
      box.setAttribute("aria-label", ctx.t("editor.task.checkbox", { text: title || ctx.t("editor.task.empty") }));
      box.addEventListener("change", () => write.done(box.checked));
      const name = el("input", "ed-task-title");
      name.value = title;
      name.placeholder = ctx.t("editorBlocks.task.title");
      name.setAttribute("aria-label", ctx.t("editorBlocks.task.title"));
      name.readOnly = !editor.isEditable;
      name.addEventListener("change", () => write.title(name.value));
      name.addEventListener("keydown", (e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          name.blur();
          editor.commands.focus();
        }
      });
      const date = el("input", "ed-task-due");
      date.type = "date";
      date.value = due ? due.slice(0, 10) : "";
      date.readOnly = !editor.isEditable;
      date.setAttribute("aria-label", ctx.t("editorBlocks.task.due"));
      date.addEventListener("change", () => write.due(date.value || null));
      const state = el("span", "ed-task-status", status);
      dom.dataset.done = String(box.checked);
      return [box, name, state, date];
    };
    const paintTask = (task: Task) => {
      const id = task.id;
      const open = el("a", "ed-task-open", ctx.t("editorBlocks.task.open"));
      open.href = `/tasks?task=${encodeURIComponent(id)}`;
      open.addEventListener("click", (e) => {
        e.preventDefault();
        ctx.openPath(`/tasks?task=${encodeURIComponent(id)}`);
      });
      const after = (p: Promise<Task | null>) => ask(p, (t) => t && paintTask(t));
      dom.replaceChildren(
        ...row(task.title ?? "", task.status, task.due_date, {
          title: (v) => after(ctx.data.setTaskTitle(id, v)),
          done: (v) => after(ctx.data.setTaskStatus(id, v ? "Done" : "Todo")),
          due: (v) => after(ctx.data.setTaskDueDate(id, v)),
        }),
        open,
      );
    };
    const paint = (n: PmNode) => {
      current = n;
      const a = n.attrs;
      dom.dataset.standalone = String(a.standalone === true);
      if (a.standalone === true) {
        dom.replaceChildren(
          ...row(String(a.title ?? ""), String(a.status ?? "Todo"), typeof a.dueDate === "string" ? a.dueDate : null, {
            title: (v) => setAttrs(editor, getPos, { title: v }),
            done: (v) => setAttrs(editor, getPos, { status: v ? "Done" : "Todo" }),
            due: (v) => setAttrs(editor, getPos, { dueDate: v }),
          }),
        );
        return;
      }
      const taskId = typeof a.taskId === "string" && a.taskId ? a.taskId : null;
      if (taskId) {
        dom.replaceChildren(...row(String(a.title ?? ""), String(a.status ?? "Todo"), typeof a.dueDate === "string" ? a.dueDate : null, { title: () => {}, done: () => {}, due: () => {} }));
        ask(ctx.data.task(taskId), (task) => {
          if (task) paintTask(task);
          else dom.replaceChildren(el("span", "ed-card-kind", ctx.t("editor.blocks.inlineTaskBlock")), el("span", "ed-placeholder", ctx.t("editorBlocks.task.missing")));
        });
        return;
      }
      const ws = typeof a._workspaceId === "string" && a._workspaceId ? a._workspaceId : null;
      if (ws) {
        // Made once: the block then holds the task's id and forgets where to make it.
        const key = JSON.stringify([ws, a._parentId, a.title, getPos()]);
        dom.replaceChildren(el("span", "ed-placeholder", ctx.t("editorBlocks.task.creating")));
        if (creating.has(key) || !editor.isEditable) return;
        creating.add(key);
        ctx.data.createTask(ws, String(a.title ?? "").trim() || ctx.t("editorBlocks.task.newTask"), typeof a._parentId === "string" ? a._parentId : null).then(
          (task) => {
            creating.delete(key);
            if (current !== n && current.attrs.taskId) return;
            setAttrs(editor, getPos, { taskId: task.id, title: task.title ?? "", status: task.status, _workspaceId: null, _parentId: null });
          },
          () => {
            creating.delete(key);
            dom.replaceChildren(el("span", "ed-refusal", ctx.t("editorBlocks.task.createFailed")));
          },
        );
        return;
      }
      // No task yet: pick one of the workspace's tasks or make a new one.
      if (!editor.isEditable || !ctx.workspaceId) return void dom.replaceChildren(el("span", "ed-placeholder", ctx.t("editorBlocks.picker.none")));
      const workspaceId = ctx.workspaceId;
      const picker = objectPicker(ctx, {
        types: ["task"],
        placeholder: ctx.t("editorBlocks.task.pick"),
        onPick: (o) => setAttrs(editor, getPos, { taskId: o.id, title: o.title ?? "" }),
        create: {
          label: (q) => ctx.t("editorBlocks.task.create", { title: q }),
          run: (q) => setAttrs(editor, getPos, { title: q, _workspaceId: workspaceId, _parentId: ctx.objectId }),
        },
      });
      dom.replaceChildren(el("span", "ed-card-kind", ctx.t("editor.blocks.inlineTaskBlock")), picker);
    };
    return { dom, paint };
  });
}

// ---------------------------------------------------------------------------------------
// Mind maps

interface MindNode {
  id: string;
  label: string;
  children: MindNode[];
  [extra: string]: unknown;
}

function readTree(value: unknown, fallbackLabel: string): MindNode {
  const v = (value && typeof value === "object" ? value : {}) as Record<string, unknown>;
  return {
    ...v,
    id: typeof v.id === "string" ? v.id : crypto.randomUUID(),
    label: typeof v.label === "string" ? v.label : fallbackLabel,
    children: (Array.isArray(v.children) ? v.children : []).map((c) => readTree(c, fallbackLabel)),
  };
}

function mapTree(tree: MindNode, id: string, change: (node: MindNode) => MindNode | null): MindNode {
  const visit = (n: MindNode): MindNode | null => {
    if (n.id === id) return change(n);
    return { ...n, children: n.children.map(visit).filter((c): c is MindNode => c !== null) };
  };
  return visit(tree) ?? tree;
}

export function mindMapView(ctx: BlockContext): NodeViewRenderer {
  return atomView((_node, editor, getPos) => {
    const dom = el("div", "ed-mindmap");
    dom.setAttribute("data-type", "mind-map");
    let tree: MindNode | null = null;
    let focusId: string | null = null;
    const write = (next: MindNode, focus?: string) => {
      focusId = focus ?? null;
      setAttrs(editor, getPos, { tree: next });
    };
    const idea = () => ctx.t("editorBlocks.mindMap.idea");
    const branch = (n: MindNode, isRoot: boolean): HTMLElement => {
      const wrap = el("div", isRoot ? "ed-mm-branch ed-mm-root" : "ed-mm-branch");
      const box = el("div", "ed-mm-node");
      const label = el("input", "ed-mm-label");
      label.value = n.label;
      label.size = Math.max(4, n.label.length + 1);
      label.setAttribute("aria-label", ctx.t("editorBlocks.mindMap.label"));
      label.readOnly = !editor.isEditable;
      label.dataset.nodeId = n.id;
      label.addEventListener("input", () => (label.size = Math.max(4, label.value.length + 1)));
      label.addEventListener("change", () => tree && write(mapTree(tree, n.id, (x) => ({ ...x, label: label.value }))));
      label.addEventListener("keydown", (e) => {
        if (!tree || !editor.isEditable) return;
        if (e.key === "Tab" && !e.shiftKey) {
          e.preventDefault();
          const child = { id: crypto.randomUUID(), label: idea(), children: [] };
          write(mapTree(tree, n.id, (x) => ({ ...x, label: label.value, children: [...x.children, child] })), child.id);
        } else if (e.key === "Enter" && !isRoot) {
          e.preventDefault();
          const sibling = { id: crypto.randomUUID(), label: idea(), children: [] };
          const withLabel = mapTree(tree, n.id, (x) => ({ ...x, label: label.value }));
          const insert = (p: MindNode): MindNode => {
            const i = p.children.findIndex((c) => c.id === n.id);
            const children = p.children.map(insert);
            if (i >= 0) children.splice(i + 1, 0, sibling);
            return { ...p, children };
          };
          write(insert(withLabel), sibling.id);
        } else if ((e.key === "Delete" || e.key === "Backspace") && label.value === "" && !isRoot) {
          e.preventDefault();
          write(mapTree(tree, n.id, () => null));
        }
      });
      box.append(label);
      if (editor.isEditable) {
        const add = button("+", "ed-icon-btn", ctx.t("editorBlocks.mindMap.addChild"));
        add.addEventListener("click", () => {
          if (!tree) return;
          const child = { id: crypto.randomUUID(), label: idea(), children: [] };
          write(mapTree(tree, n.id, (x) => ({ ...x, children: [...x.children, child] })), child.id);
        });
        box.append(add);
        if (!isRoot) {
          const remove = button("×", "ed-icon-btn", ctx.t("editorBlocks.mindMap.remove"));
          remove.addEventListener("click", () => tree && write(mapTree(tree, n.id, () => null)));
          box.append(remove);
        }
      }
      wrap.append(box);
      if (n.children.length > 0) {
        const kids = el("div", "ed-mm-children");
        n.children.forEach((c) => kids.append(branch(c, false)));
        wrap.append(kids);
      }
      return wrap;
    };
    const paint = (n: PmNode) => {
      tree = readTree(n.attrs.tree, ctx.t("editor.mindMap.root"));
      dom.replaceChildren(branch(tree, true));
      if (focusId) {
        const target = dom.querySelector<HTMLInputElement>(`input[data-node-id="${CSS.escape(focusId)}"]`);
        focusId = null;
        target?.focus();
        target?.select();
      }
    };
    return { dom, paint };
  });
}

// ---------------------------------------------------------------------------------------
// Block references

export function blockRefView(ctx: BlockContext): NodeViewRenderer {
  return atomView((_node, editor) => {
    const dom = el("span", "ed-blockref");
    dom.setAttribute("data-block-ref", "");
    const paint = (n: PmNode) => {
      const id = String(n.attrs.blockId ?? "");
      let text: string | null = null;
      if (id) {
        editor.state.doc.descendants((child) => {
          if (text !== null) return false;
          if (child.attrs.blockId === id) {
            text = child.textContent;
            return false;
          }
          return !child.isTextblock;
        });
      }
      dom.replaceChildren();
      if (text === null) {
        dom.classList.add("is-missing");
        dom.textContent = ctx.t("editorBlocks.blockRef.notFound");
        return;
      }
      dom.classList.remove("is-missing");
      const a = el("a", "ed-blockref-link", String(text).trim() || "…");
      a.href = `#block-${id}`;
      a.addEventListener("click", (e) => {
        e.preventDefault();
        window.dispatchEvent(new CustomEvent("quorel:blockZoom", { detail: { blockId: id } }));
      });
      dom.append(a);
    };
    return { dom, paint };
  });
}

// ---------------------------------------------------------------------------------------
// Images, files and sites

export function imageView(ctx: BlockContext, fallback: NodeViewRenderer): NodeViewRenderer {
  return (props) => {
    if (!safeUrl(props.node.attrs.src)) return fallback(props);
    const dom = el("figure", "ed-image");
    dom.contentEditable = "false";
    const img = el("img");
    const paint = (n: PmNode) => {
      dom.dataset.align = ["left", "center", "right"].includes(String(n.attrs.align)) ? String(n.attrs.align) : "left";
      img.alt = String(n.attrs.alt ?? "");
      if (n.attrs.title) img.title = String(n.attrs.title);
      if (typeof n.attrs.width === "number" && n.attrs.width > 0) img.width = n.attrs.width;
      showImage(ctx, img, n.attrs.src);
    };
    img.addEventListener("error", () => dom.replaceChildren(el("span", "ed-card-kind", ctx.t("editor.image.failed"))));
    dom.append(img);
    paint(props.node);
    let node = props.node;
    return {
      dom,
      update: (n) => {
        if (n.type !== node.type || safeUrl(n.attrs.src) === null) return false;
        if (n.attrs.src !== node.attrs.src) dom.replaceChildren(img);
        node = n;
        paint(n);
        return true;
      },
      ignoreMutation: () => true,
    };
  };
}

function fileChooser(ctx: BlockContext, accept: string, label: string, onFile: (file: File) => void): HTMLElement {
  const zone = el("label", "ed-upload");
  zone.dataset.control = "";
  const input = el("input");
  input.type = "file";
  input.accept = accept;
  input.className = "ed-upload-input";
  input.addEventListener("change", () => {
    const file = input.files?.[0];
    if (file) onFile(file);
  });
  zone.append(input, el("span", "ed-upload-label", label), el("span", "ed-upload-hint", ctx.t("editorBlocks.upload.drop")));
  zone.addEventListener("dragover", (e) => {
    e.preventDefault();
    zone.classList.add("is-over");
  });
  zone.addEventListener("dragleave", () => zone.classList.remove("is-over"));
  zone.addEventListener("drop", (e) => {
    e.preventDefault();
    e.stopPropagation();
    zone.classList.remove("is-over");
    const file = e.dataTransfer?.files?.[0];
    if (file) onFile(file);
  });
  return zone;
}

export function imageUploadView(ctx: BlockContext): NodeViewRenderer {
  return atomView((_node, editor, getPos) => {
    const dom = el("div", "ed-obj ed-upload-block");
    dom.setAttribute("data-type", "image-upload");
    const status = el("div", "ed-obj-meta");
    const paint = () => {
      if (!editor.isEditable) return void dom.replaceChildren(el("span", "ed-placeholder", ctx.t("editor.blocks.imageUpload")));
      dom.replaceChildren(
        el("div", "ed-card-kind", ctx.t("editor.blocks.image")),
        fileChooser(ctx, "image/png,image/jpeg,image/gif,image/webp,image/avif,image/bmp", ctx.t("editorBlocks.upload.chooseImage"), (file) => {
          status.textContent = ctx.t("editorBlocks.upload.saving");
          cacheFile(ctx, file, "image").then(
            (src) => {
              const pos = getPos();
              if (typeof pos !== "number") return;
              editor.chain().command(({ tr, state }) => {
                const image = state.schema.nodes.image!.create({ src, alt: file.name });
                tr.replaceWith(pos, pos + (tr.doc.nodeAt(pos)?.nodeSize ?? 1), image);
                return true;
              }).run();
            },
            (err: unknown) => (status.textContent = err instanceof Error ? err.message : String(err)),
          );
        }),
        status,
      );
    };
    return { dom, paint, stop: (e) => dom.contains(e.target as Node) && e.type !== "dragstart" };
  });
}

function sizeText(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "";
  const units = ["B", "kB", "MB", "GB"];
  let v = bytes;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 && i > 0 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

export function fileBlockView(ctx: BlockContext): NodeViewRenderer {
  return atomView((_node, editor, getPos) => {
    const dom = el("div", "ed-obj ed-file");
    dom.setAttribute("data-type", "file-block");
    const status = el("div", "ed-obj-meta");
    const paint = (n: PmNode) => {
      const url = String(n.attrs.url ?? "");
      if (!url) {
        if (!editor.isEditable) return void dom.replaceChildren(el("span", "ed-placeholder", ctx.t("editor.blocks.fileBlock")));
        dom.replaceChildren(
          el("div", "ed-card-kind", ctx.t("editor.blocks.fileBlock")),
          fileChooser(ctx, "", ctx.t("editorBlocks.upload.chooseFile"), (file) => {
            status.textContent = ctx.t("editorBlocks.upload.saving");
            cacheFile(ctx, file, "file").then(
              (stored) => setAttrs(editor, getPos, { url: stored, name: file.name, size: file.size, mimeType: file.type }),
              (err: unknown) => (status.textContent = err instanceof Error ? err.message : String(err)),
            );
          }),
          status,
        );
        return;
      }
      const icon = el("span", "ed-obj-icon", "📎");
      const name = String(n.attrs.name ?? "") || url.split("/").pop() || url;
      const safe = safeUrl(url);
      const title = el(safe ? "a" : "span", "ed-obj-title", name);
      if (safe && title instanceof HTMLAnchorElement) {
        title.href = safe.startsWith("quorel:") ? "#" : safe;
        title.addEventListener("click", (e) => {
          e.preventDefault();
          if (!safe.startsWith("quorel:")) return void window.open(safe, "_blank", "noopener,noreferrer");
          // A cached file is handed over as a download of its bytes.
          void ctx.data.getAttachment(safe).then((found) => {
            if (!found) return void (status.textContent = ctx.t("editorBlocks.missing"));
            const a = document.createElement("a");
            a.href = URL.createObjectURL(new Blob([base64Bytes(found.base64)], { type: "application/octet-stream" }));
            a.download = name;
            a.click();
            window.setTimeout(() => URL.revokeObjectURL(a.href), 10_000);
          });
        });
      }
      const meta = [String(n.attrs.mimeType ?? ""), sizeText(Number(n.attrs.size))].filter(Boolean).join(" · ");
      const head = el("div", "ed-obj-head");
      head.append(icon, title, el("span", "ed-obj-type", meta));
      dom.replaceChildren(head, status);
    };
    return { dom, paint, stop: (e) => dom.contains(e.target as Node) && e.type !== "dragstart" };
  });
}

function addressInput(ctx: BlockContext, label: string, onSubmit: (text: string) => void): HTMLElement {
  const wrap = el("div", "ed-picker");
  wrap.dataset.control = "";
  const input = el("input", "ed-picker-input");
  input.placeholder = label;
  input.setAttribute("aria-label", label);
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      onSubmit(input.value.trim());
    }
  });
  wrap.append(input);
  void ctx;
  return wrap;
}

export function frameView(ctx: BlockContext, kind: "youtube" | "web", convert: (text: string) => Record<string, unknown> | null): NodeViewRenderer {
  return atomView((_node, editor, getPos) => {
    const dom = el("div", "ed-obj ed-frame");
    dom.setAttribute(kind === "youtube" ? "data-youtube-embed" : "data-web-embed", "");
    let shownSrc: string | null = null;
    const paint = (n: PmNode) => {
      const src = kind === "youtube" ? youtubeEmbedUrl(n.attrs.src) : frameableUrl(n.attrs.embedUrl);
      const label = ctx.t(kind === "youtube" ? "editor.blocks.youtubeEmbed" : "editor.blocks.webEmbed");
      if (src) {
        if (src === shownSrc) return;
        shownSrc = src;
        const frame = el("iframe", "ed-iframe");
        frame.src = src;
        frame.title = kind === "youtube" ? label : String(n.attrs.label ?? n.attrs.host ?? label);
        frame.setAttribute("sandbox", FRAME_SANDBOX);
        frame.setAttribute("referrerpolicy", "strict-origin-when-cross-origin");
        frame.setAttribute("loading", "lazy");
        frame.allow = "fullscreen; picture-in-picture; clipboard-write; encrypted-media";
        if (kind === "web") frame.style.height = `${Math.min(1600, Math.max(160, Number(n.attrs.height) || 420))}px`;
        const caption = el("div", "ed-frame-caption");
        caption.append(el("span", "ed-card-kind", label));
        const original = safeUrl(kind === "youtube" ? src : n.attrs.url);
        if (original) {
          const a = el("a", "ed-card-link", kind === "youtube" ? "youtube.com" : String(n.attrs.host ?? original));
          a.href = original;
          caption.append(a);
        }
        dom.replaceChildren(frame, caption);
        return;
      }
      shownSrc = null;
      const stored = kind === "youtube" ? n.attrs.src : (n.attrs.embedUrl ?? n.attrs.url);
      if (!stored && editor.isEditable) {
        dom.replaceChildren(
          el("div", "ed-card-kind", label),
          addressInput(ctx, ctx.t(kind === "youtube" ? "editorBlocks.embed.youtubeAddress" : "editorBlocks.embed.address"), (text) => {
            const attrs = convert(text);
            if (attrs) setAttrs(editor, getPos, attrs);
            else dom.querySelector(".ed-picker")?.append(el("div", "ed-refusal", ctx.t("editorBlocks.embed.notTrusted")));
          }),
        );
        return;
      }
      // Not on a trusted provider: a card with the address, never a frame.
      const link = safeUrl(kind === "youtube" ? n.attrs.src : n.attrs.url);
      const card = el("div", "ed-obj-head");
      card.append(el("span", "ed-card-kind", label));
      if (link) {
        const a = el("a", "ed-card-link", link);
        a.href = link;
        card.append(a);
      }
      card.append(el("span", "ed-obj-missing", ctx.t("editorBlocks.embed.notTrusted")));
      dom.replaceChildren(card);
    };
    return { dom, paint };
  });
}

export function linkPreviewView(ctx: BlockContext): NodeViewRenderer {
  return atomView((_node, editor, getPos) => {
    const dom = el("div", "ed-obj ed-link-preview");
    dom.setAttribute("data-link-preview", "");
    const paint = (n: PmNode) => {
      const url = safeUrl(n.attrs.url);
      if (!url || url.startsWith("/") || url.startsWith("quorel:") || url.startsWith("data:")) {
        if (!n.attrs.url && editor.isEditable) {
          dom.replaceChildren(
            el("div", "ed-card-kind", ctx.t("editor.blocks.linkPreview")),
            addressInput(ctx, ctx.t("editorBlocks.embed.address"), (text) => {
              const candidate = /^[a-z][a-z0-9+.-]*:/i.test(text) ? text : `https://${text}`;
              if (safeUrl(candidate)?.startsWith("http")) setAttrs(editor, getPos, { url: new URL(candidate).href });
            }),
          );
        } else dom.replaceChildren(el("span", "ed-card-kind", ctx.t("editor.blocks.linkPreview")), el("span", "ed-placeholder", String(n.attrs.url ?? "")));
        return;
      }
      const parsed = new URL(url);
      const icon = el("span", "ed-link-icon", parsed.hostname.replace(/^www\./, "").slice(0, 1).toUpperCase());
      icon.setAttribute("aria-hidden", "true");
      const text = el("div", "ed-link-text");
      const a = el("a", "ed-obj-title", parsed.hostname.replace(/^www\./, ""));
      a.href = url;
      text.append(a, el("span", "ed-result-meta", url));
      dom.replaceChildren(icon, text);
    };
    return { dom, paint };
  });
}

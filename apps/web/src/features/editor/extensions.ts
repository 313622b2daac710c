// The editor's schema and behaviour, made from the document vocabulary: every node and
// mark of it with exactly its attributes, plus the stand-ins that carry what this version
// does not know (see transport.ts).
import { Extension, Mark, Node, mergeAttributes, type AnyExtension, type Editor, type Range } from "@tiptap/core";
import Blockquote from "@tiptap/extension-blockquote";
import Bold from "@tiptap/extension-bold";
import Code from "@tiptap/extension-code";
import CodeBlock from "@tiptap/extension-code-block";
import Document from "@tiptap/extension-document";
import HardBreak from "@tiptap/extension-hard-break";
import Heading from "@tiptap/extension-heading";
import HorizontalRule from "@tiptap/extension-horizontal-rule";
import Italic from "@tiptap/extension-italic";
import Link from "@tiptap/extension-link";
import { BulletList, ListItem, ListKeymap, OrderedList, TaskItem, TaskList } from "@tiptap/extension-list";
import Paragraph from "@tiptap/extension-paragraph";
import Strike from "@tiptap/extension-strike";
import { Table, TableCell, TableHeader, TableRow } from "@tiptap/extension-table";
import Text from "@tiptap/extension-text";
import Underline from "@tiptap/extension-underline";
import { Dropcursor, Gapcursor, Placeholder, UndoRedo } from "@tiptap/extensions";
import { Plugin, PluginKey } from "@tiptap/pm/state";
import Suggestion from "@tiptap/suggestion";
import { defaultAttrs, markSpec, nodeSpec, vocabulary, type NodeSpec } from "../../model/vocabulary";
import { vocabularyAttributes } from "./attributes";
import { createMenu, type MenuEntry } from "./menu";
import { convertPastedText } from "./paste";
import { BlockIds, Hashtags } from "./plugins";
import { matchItems, offeredItems, type SlashItem } from "./slashItems";
import { EXTRA, UNKNOWN_BLOCK, UNKNOWN_INLINE, UNKNOWN_MARK } from "./transport";
import {
  blockRefView,
  cacheFile,
  canvasEmbedView,
  collectionView,
  databaseView,
  fileBlockView,
  frameView,
  imageUploadView,
  imageView,
  inlineTaskView,
  linkPreviewView,
  mindMapView,
  objectCardView,
  pageEmbedView,
  queryView,
  routeView,
  spoilerView,
  tocView,
  transclusionView,
  type BlockContext,
} from "./blocks";
import { bridgeData, type EditorData } from "./data";
import { pageStructure } from "./structure";
import { calloutView, cardView, columnsView, columnView, mathBlockView, toggleView, type ViewContext } from "./views";

export interface ObjectChoice {
  id: string;
  title: string;
}

export interface EditorOptions extends ViewContext {
  /** The object whose body this is (live queries remember their page). */
  objectId: string;
  workspaceId: string | null;
  markdown: boolean;
  /** Where blocks read what they point at; the engine through the bridge when not given. */
  data?: EditorData;
  searchObjects: (query: string) => ObjectChoice[] | Promise<ObjectChoice[]>;
  /** Follows an in-app link; `mode` from the modifier keys or the link's open mode. */
  followLink: (path: string, mode: "navigate" | "split" | "preview" | "popup") => void;
  openExternal: (url: string) => void;
  /** The interface's language: texts the editor writes into many blocks are made once per language. */
  language?: () => string;
}

// A long page holds hundreds of task items, each naming its checkbox after its text: the
// sentence is looked up once per language and filled in, not translated for every item.
function taskCheckboxLabel(opts: EditorOptions): (text: string) => string {
  const slot = "\u0000";
  let made: { language: string; before: string; after: string; empty: string } | null = null;
  return (text) => {
    const language = opts.language?.();
    if (language !== undefined && made?.language !== language) {
      const sentence = opts.t("editor.task.checkbox", { text: slot });
      const at = sentence.indexOf(slot);
      made = at < 0 ? null : { language, before: sentence.slice(0, at), after: sentence.slice(at + slot.length), empty: opts.t("editor.task.empty") };
    }
    if (!made || language === undefined) return opts.t("editor.task.checkbox", { text: text || opts.t("editor.task.empty") });
    return made.before + (text || made.empty) + made.after;
  };
}

// Built-in extensions whose parsing and commands are kept; their attributes are the vocabulary's.
const builtIns = (opts: EditorOptions, checkboxLabel = taskCheckboxLabel(opts)): Record<string, AnyExtension> => ({
  doc: Document,
  text: Text,
  paragraph: Paragraph,
  heading: Heading,
  blockquote: Blockquote,
  codeBlock: CodeBlock.configure({ enableTabIndentation: true, tabSize: 4, exitOnTripleEnter: true, exitOnArrowDown: true }),
  hardBreak: HardBreak,
  horizontalRule: HorizontalRule,
  bulletList: BulletList,
  orderedList: OrderedList,
  listItem: ListItem,
  taskList: TaskList,
  taskItem: TaskItem.configure({
    nested: true,
    a11y: { checkboxLabel: (node) => checkboxLabel(node.textContent) },
  }),
  table: Table.configure({ resizable: true }),
  tableRow: TableRow,
  tableCell: TableCell,
  tableHeader: TableHeader,
  bold: Bold,
  italic: Italic,
  strike: Strike,
  underline: Underline,
  code: Code,
  link: Link.configure({ openOnClick: false, autolink: true, linkOnPaste: true, defaultProtocol: "https", protocols: ["http", "https", "mailto"] }),
});

// The editor asks every extension for its attributes once per node type that has a view
// of its own (some thirty times as an editor is made): each extension makes them once.
function withVocabulary(ext: AnyExtension, specAttrs: NodeSpec["attrs"]): AnyExtension {
  let made: ReturnType<typeof vocabularyAttributes> | null = null;
  return (ext as Node).extend({
    addAttributes() {
      if (made) return made;
      const parent = (this.parent?.() ?? {}) as Parameters<typeof vocabularyAttributes>[1];
      return (made = vocabularyAttributes(specAttrs, parent));
    },
  });
}

function htmlSelector(spec: NodeSpec): string {
  const tag = spec.html?.tag ?? "div";
  const match = Object.entries(spec.html?.match ?? {})
    .map(([k, v]) => (v === "" ? `[${k}]` : `[${k}="${v}"]`))
    .join("");
  return `${tag}${match}`;
}

function labelOf(ctx: ViewContext) {
  return (node: { type: { name: string }; attrs: Record<string, unknown> }) => {
    const name = node.type.name;
    if (name === UNKNOWN_BLOCK || name === UNKNOWN_INLINE) {
      const raw = node.attrs.raw as { type?: unknown } | null;
      return ctx.t("editor.blocks.unknown", { type: String(raw?.type ?? "?") });
    }
    return ctx.t(`editor.blocks.${name}`);
  };
}

function programNode(spec: NodeSpec, ctx: BlockContext): AnyExtension {
  const isInline = spec.group === "inline";
  let attributes: ReturnType<typeof vocabularyAttributes> | null = null;
  const card = cardView(ctx, labelOf(ctx));
  const asAttrs = (text: string): Record<string, unknown> | null => {
    const c = convertPastedText(text, window.location.hostname || "quorel.app");
    if (!c || c.kind === "linkPreview") return null;
    return c.kind === "youtube" ? { src: c.src } : { url: c.url, embedUrl: c.embedUrl, host: c.host, provider: c.provider, label: c.label };
  };
  return Node.create({
    name: spec.name,
    group: spec.group,
    content: spec.content,
    inline: isInline,
    atom: spec.atom ?? false,
    selectable: true,
    draggable: spec.atom === true && !isInline,
    ...(spec.marks !== undefined ? { marks: spec.marks } : {}),
    addAttributes: () => (attributes ??= vocabularyAttributes(spec.attrs)),
    parseHTML: () => [{ tag: htmlSelector(spec) }],
    renderHTML: ({ HTMLAttributes }) => {
      const base = mergeAttributes(spec.html?.match ?? {}, HTMLAttributes);
      return spec.content ? [spec.html?.tag ?? "div", base, 0] : [spec.html?.tag ?? "div", base];
    },
    addNodeView() {
      switch (spec.name) {
        case "callout":
          return calloutView(ctx);
        case "toggle":
          return toggleView(ctx);
        case "columns":
          return columnsView(ctx);
        case "column":
          return columnView();
        case "mathBlock":
          return mathBlockView(ctx);
        case "image":
          return imageView(ctx, card);
        case "tableOfContentsBlock":
          return tocView(ctx);
        case "spoilerBlock":
          return spoilerView(ctx);
        case "objectCard":
          return objectCardView(ctx);
        case "objectTransclusion":
          return transclusionView(ctx);
        case "pageEmbed":
          return pageEmbedView(ctx);
        case "canvasEmbed":
          return canvasEmbedView(ctx);
        case "blockRef":
          return blockRefView(ctx);
        case "databaseBlock":
          return databaseView(ctx, false);
        case "linkedDatabaseBlock":
          return databaseView(ctx, true);
        case "inlineCollectionBlock":
          return collectionView(ctx);
        case "embeddedQuery":
          return queryView(ctx);
        case "routeBlock":
          return routeView(ctx);
        case "inlineTaskBlock":
          return inlineTaskView(ctx);
        case "mindMap":
          return mindMapView(ctx);
        case "imageUpload":
          return imageUploadView(ctx);
        case "fileBlock":
          return fileBlockView(ctx);
        case "youtubeEmbed":
          return frameView(ctx, "youtube", (text) => {
            const attrs = asAttrs(text);
            return attrs && "src" in attrs ? attrs : null;
          });
        case "webEmbed":
          return frameView(ctx, "web", (text) => {
            const attrs = asAttrs(text);
            return attrs && "embedUrl" in attrs ? attrs : null;
          });
        case "linkPreview":
          return linkPreviewView(ctx);
        default:
          return spec.atom ? card : null;
      }
    },
  });
}

function programMark(name: string): AnyExtension {
  const spec = markSpec(name)!;
  let attributes: ReturnType<typeof vocabularyAttributes> | null = null;
  return Mark.create({
    name,
    inclusive: spec.inclusive ?? true,
    excludes: name === "hashtag" ? "hashtag" : undefined,
    addAttributes: () => (attributes ??= vocabularyAttributes(spec.attrs)),
    parseHTML: () => [{ tag: htmlSelector({ name, html: spec.html }) }],
    renderHTML: ({ HTMLAttributes }) => [spec.html?.tag ?? "span", mergeAttributes(spec.html?.match ?? {}, HTMLAttributes, { class: `ed-${name}` }), 0],
  });
}

// Carriers of what this version does not know; they render as cards and hold the original.
function unknownNodes(ctx: ViewContext): AnyExtension[] {
  const raw = { default: null, rendered: false };
  const card = cardView(ctx, labelOf(ctx));
  return [
    Node.create({ name: UNKNOWN_BLOCK, group: "block", atom: true, draggable: true, addAttributes: () => ({ raw }), parseHTML: () => [], renderHTML: () => ["div", { "data-unknown-block": "" }], addNodeView: () => card }),
    Node.create({ name: UNKNOWN_INLINE, group: "inline", inline: true, atom: true, addAttributes: () => ({ raw }), parseHTML: () => [], renderHTML: () => ["span", { "data-unknown-inline": "" }], addNodeView: () => card }),
    Mark.create({ name: UNKNOWN_MARK, addAttributes: () => ({ raw }), parseHTML: () => [], renderHTML: () => ["span", { "data-unknown-mark": "" }, 0] }),
  ];
}

const extraTypes = [...vocabulary.nodes.filter((n) => n.name !== "text").map((n) => n.name), ...vocabulary.marks.map((m) => m.name)];
const ExtraAttributes = Extension.create({
  name: "extraAttributes",
  addGlobalAttributes() {
    return [{ types: extraTypes, attributes: { [EXTRA]: { default: null, rendered: false, keepOnSplit: false } } }];
  },
});

type BlockFactory = (editor: Editor, range: Range) => void;

function insertBlock(editor: Editor, range: Range, content: Record<string, unknown> | Record<string, unknown>[]) {
  editor.chain().focus().deleteRange(range).insertContent(content).run();
}

function atom(type: string, attrs: Record<string, unknown> = {}) {
  return { type, attrs: { ...defaultAttrs(type), ...attrs } };
}

function slashActions(opts: EditorOptions & BlockContext): Record<string, BlockFactory> {
  const uuid = () => crypto.randomUUID();
  const callout = (type: string): BlockFactory => (editor, range) => insertBlock(editor, range, { type: "callout", attrs: { type }, content: [{ type: "paragraph" }] });
  const columns = (n: number): BlockFactory => (editor, range) =>
    insertBlock(editor, range, { type: "columns", attrs: { cols: n }, content: Array.from({ length: n }, () => ({ type: "column", content: [{ type: "paragraph" }] })) });
  const query = (map: boolean) => atom("embeddedQuery", {
    blockId: uuid(),
    hostObjectId: opts.objectId,
    query: { typeFilters: [], filters: [], titleSearch: "", tagFilters: [], onlyWithLocation: map },
    viewMode: map ? "map" : "list",
  });
  return {
    paragraph: (e, r) => e.chain().focus().deleteRange(r).setParagraph().run(),
    heading1: (e, r) => e.chain().focus().deleteRange(r).liftListItem("listItem").setHeading({ level: 1 }).run() || e.chain().focus().setHeading({ level: 1 }).run(),
    heading2: (e, r) => e.chain().focus().deleteRange(r).liftListItem("listItem").setHeading({ level: 2 }).run() || e.chain().focus().setHeading({ level: 2 }).run(),
    heading3: (e, r) => e.chain().focus().deleteRange(r).liftListItem("listItem").setHeading({ level: 3 }).run() || e.chain().focus().setHeading({ level: 3 }).run(),
    bulletList: (e, r) => e.chain().focus().deleteRange(r).toggleBulletList().run(),
    orderedList: (e, r) => e.chain().focus().deleteRange(r).toggleOrderedList().run(),
    codeBlock: (e, r) => e.chain().focus().deleteRange(r).toggleCodeBlock().run(),
    blockquote: (e, r) => e.chain().focus().deleteRange(r).toggleBlockquote().run(),
    horizontalRule: (e, r) => e.chain().focus().deleteRange(r).setHorizontalRule().run(),
    columns1: columns(1),
    columns2: columns(2),
    columns3: columns(3),
    table: (e, r) => e.chain().focus().deleteRange(r).insertTable({ rows: 3, cols: 3, withHeaderRow: true }).run(),
    toggle: (e, r) => insertBlock(e, r, { type: "toggle", attrs: { open: true, title: "" }, content: [{ type: "paragraph" }] }),
    calloutInfo: callout("info"),
    calloutTip: callout("tip"),
    calloutWarning: callout("warning"),
    calloutDanger: callout("danger"),
    image: (e, r) => insertBlock(e, r, atom("imageUpload", { workspaceId: opts.workspaceId ?? "" })),
    database: (e, r) => insertBlock(e, r, atom("databaseBlock", { workspaceId: opts.workspaceId ?? "", blockId: uuid() })),
    youtube: (e, r) => insertBlock(e, r, atom("youtubeEmbed")),
    linkPreview: (e, r) => insertBlock(e, r, atom("linkPreview")),
    webEmbed: (e, r) => insertBlock(e, r, atom("webEmbed")),
    pageEmbed: (e, r) => insertBlock(e, r, atom("pageEmbed")),
    canvasEmbed: (e, r) => insertBlock(e, r, atom("canvasEmbed")),
    mathBlock: (e, r) => insertBlock(e, r, atom("mathBlock")),
    childObject: (e, r) => {
      const workspaceId = opts.workspaceId;
      if (!workspaceId) return;
      // The card goes in at once and learns its object when the engine has made it.
      const blockKey = uuid();
      insertBlock(e, r, atom("objectCard", { title: opts.t("object.untitled"), __extra: { __pending: blockKey } }));
      opts.data.createObject(workspaceId, "page", "", opts.objectId).then(
        (created) => {
          e.chain().command(({ tr }) => {
            let done = false;
            tr.doc.descendants((node, pos) => {
              if (done || node.type.name !== "objectCard" || (node.attrs.__extra as { __pending?: string } | null)?.__pending !== blockKey) return !done;
              tr.setNodeMarkup(pos, undefined, { ...node.attrs, objectId: created.id, title: created.title ?? "", icon: created.icon ?? "", objectType: created.type, __extra: null });
              done = true;
              return false;
            });
            return done;
          }).run();
        },
        (err: unknown) => console.error("[Editor] child object not created", err),
      );
    },
    objectCard: (e, r) => insertBlock(e, r, atom("objectCard")),
    objectTransclusion: (e, r) => insertBlock(e, r, atom("objectTransclusion")),
    inlineCollection: (e, r) => insertBlock(e, r, atom("inlineCollectionBlock")),
    liveQuery: (e, r) => insertBlock(e, r, query(false)),
    mapQuery: (e, r) => insertBlock(e, r, query(true)),
    route: (e, r) => insertBlock(e, r, atom("routeBlock", { route: { blockId: uuid(), title: "", stops: [], displayMode: "list" } })),
    linkedDatabase: (e, r) => insertBlock(e, r, atom("linkedDatabaseBlock", { blockId: uuid() })),
    file: (e, r) => insertBlock(e, r, atom("fileBlock")),
    outliner: (e, r) => insertBlock(e, r, { type: "outlinerBlock", content: [{ type: "bulletList", content: [{ type: "listItem", content: [{ type: "paragraph" }] }] }] }),
    mindMap: (e, r) => {
      const node = (label: string, children: unknown[] = []) => ({ id: uuid(), label, children });
      const tree = node(opts.t("editor.mindMap.root"), [
        node(opts.t("editor.mindMap.first"), [node(opts.t("editor.mindMap.detail")), node(opts.t("editor.mindMap.next"))]),
        node(opts.t("editor.mindMap.second")),
      ]);
      insertBlock(e, r, atom("mindMap", { tree }));
    },
    taskList: (e, r) => e.chain().focus().deleteRange(r).toggleTaskList().run(),
    standaloneTask: (e, r) => insertBlock(e, r, atom("inlineTaskBlock", { standalone: true })),
    linkedTask: (e, r) => insertBlock(e, r, atom("inlineTaskBlock")),
  };
}

interface SlashEntry extends MenuEntry {
  item: SlashItem;
}

function slashMenu(opts: EditorOptions & BlockContext): AnyExtension {
  const actions = slashActions(opts);
  const text = (item: SlashItem) => {
    const key = item.key.includes(".") ? item.key : `editor.slash.${item.key}`;
    return { title: opts.t(key), hint: opts.t(`${key}Hint`) };
  };
  return Extension.create({
    name: "slashMenu",
    addProseMirrorPlugins() {
      return [
        Suggestion<SlashEntry, SlashEntry>({
          editor: this.editor,
          pluginKey: new PluginKey("slashMenu"),
          char: "/",
          // Titles have spaces ("Heading 1", "Tip box"); a query with a space that matches
          // nothing hides the menu and leaves the keys to the text.
          allowSpaces: true,
          allowedPrefixes: null,
          items: ({ query }) =>
            matchItems(offeredItems({ markdown: opts.markdown, objectCommands: opts.workspaceId !== null }), query, text).map((item) => ({
              id: item.id,
              item,
              group: item.group,
              ...text(item),
            })),
          command: ({ editor, range, props }) => actions[props.item.id]?.(editor, range),
          render: () => createMenu<SlashEntry>(opts.t("editor.slash.label"), opts.t("editor.slash.empty"), "slash-menu"),
        }),
      ];
    },
  });
}

interface ObjectEntry extends MenuEntry {
  objectId: string;
}

function objectLinks(opts: EditorOptions): AnyExtension {
  return Extension.create({
    name: "objectLinks",
    addProseMirrorPlugins() {
      return [
        Suggestion<ObjectEntry, ObjectEntry>({
          editor: this.editor,
          pluginKey: new PluginKey("objectLinks"),
          char: "[[",
          allowSpaces: true,
          allowedPrefixes: null,
          items: async ({ query }) =>
            (await opts.searchObjects(query)).slice(0, 20).map((o) => ({ id: o.id, objectId: o.id, title: o.title.trim() || opts.t("object.untitled") })),
          command: ({ editor, range, props }) => {
            editor
              .chain()
              .focus()
              .deleteRange(range)
              .insertContent({
                type: "text",
                text: props.title,
                marks: [{ type: "link", attrs: { ...defaultAttrs("link"), href: `/object/${props.objectId}`, title: props.title, openMode: "auto" } }],
              })
              .unsetMark("link")
              .run();
          },
          render: () => createMenu<ObjectEntry>(opts.t("editor.links.label"), opts.t("editor.links.empty"), "object-link-menu"),
        }),
      ];
    },
  });
}

interface MentionEntry extends MenuEntry {
  path: string;
  label: string;
}

/** The "@" entries: the workspace's people, then its objects not in the trash; up to 10 in all. */
export async function mentionEntries(ctx: BlockContext, query: string, untitled: string): Promise<MentionEntry[]> {
  const q = query.trim().toLowerCase();
  const ws = ctx.workspaceId;
  if (!ws) return [];
  const [people, objects] = await Promise.all([ctx.data.people(ws).catch(() => []), ctx.data.workspaceObjects(ws).catch(() => [])]);
  const out: MentionEntry[] = [];
  for (const person of people) {
    if (person.label.toLowerCase().includes(q)) out.push({ id: `person:${person.id}`, title: person.label, label: person.label, path: `/people/${encodeURIComponent(person.id)}`, group: "people" });
  }
  for (const object of objects) {
    if (object.is_deleted) continue;
    const label = (object.title ?? "").trim() || untitled;
    if (label.toLowerCase().includes(q)) out.push({ id: object.id, title: label, label, path: `/object/${object.id}`, group: "objects" });
    if (out.length >= 10) break;
  }
  return out.slice(0, 10);
}

function mentions(opts: BlockContext): AnyExtension {
  return Extension.create({
    name: "mentions",
    addProseMirrorPlugins() {
      return [
        Suggestion<MentionEntry, MentionEntry>({
          editor: this.editor,
          pluginKey: new PluginKey("mentions"),
          char: "@",
          allowSpaces: false,
          items: ({ query }) => mentionEntries(opts, query, opts.t("object.untitled")),
          command: ({ editor, range, props }) => {
            editor
              .chain()
              .focus()
              .deleteRange(range)
              .insertContent([
                {
                  type: "text",
                  text: `@${props.label}`,
                  marks: [{ type: "link", attrs: { ...defaultAttrs("link"), href: props.path, title: props.label, openMode: "auto" } }],
                },
                { type: "text", text: " " },
              ])
              .unsetMark("link")
              .run();
          },
          render: () => createMenu<MentionEntry>(opts.t("editorBlocks.mention.label"), opts.t("editor.links.empty"), "mention-menu"),
        }),
      ];
    },
  });
}

/** Link following and paste conversions. */
function behaviour(opts: EditorOptions & BlockContext): AnyExtension {
  return Extension.create({
    name: "pageBehaviour",
    addProseMirrorPlugins() {
      const editor = this.editor;
      return [
        new Plugin({
          key: new PluginKey("pageBehaviour"),
          props: {
            handleClick(view, pos, event) {
              const anchor = (event.target as HTMLElement | null)?.closest?.("a[href]");
              if (!anchor || !view.dom.contains(anchor)) return false;
              const $pos = view.state.doc.resolve(pos);
              const mark = $pos.marks().find((m) => m.type.name === "link") ?? view.state.doc.nodeAt(pos)?.marks.find((m) => m.type.name === "link");
              const href = String(mark?.attrs.href ?? anchor.getAttribute("href") ?? "");
              // While editing, a plain click places the caret; a modifier or read-only follows.
              const mod = event.ctrlKey || event.metaKey;
              if (editor.isEditable && !mod && !event.shiftKey) return false;
              event.preventDefault();
              if (href.startsWith("/object/")) {
                const openMode = String(mark?.attrs.openMode ?? "auto");
                const mode = mod && event.shiftKey ? "split" : mod ? "preview" : event.shiftKey ? "popup" : openMode === "popup" || openMode === "split" ? openMode : "navigate";
                opts.followLink(href, mode);
              } else if (href.startsWith("/") && !href.startsWith("//")) {
                opts.followLink(href, "navigate");
              } else if (href) {
                opts.openExternal(href);
              }
              return true;
            },
            handlePaste(view, event) {
              const data = event.clipboardData;
              if (!data) return false;
              const image = [...data.files].find((f) => f.type.startsWith("image/") && f.type !== "image/svg+xml");
              if (image && !data.getData("text/html") && !data.getData("text/plain")) {
                // Without a workspace there is nowhere to keep the image: the paste is swallowed.
                if (!opts.workspaceId) return true;
                const local = URL.createObjectURL(image);
                const key = crypto.randomUUID();
                editor.chain().focus().insertContent({ type: "image", attrs: { ...defaultAttrs("image"), src: local, alt: image.name, __extra: { __pending: key } } }).run();
                const settle = (src: string | null) =>
                  editor.chain().command(({ tr }) => {
                    tr.doc.descendants((node, pos) => {
                      if (node.type.name === "image" && (node.attrs.__extra as { __pending?: string } | null)?.__pending === key) {
                        if (src) tr.setNodeMarkup(pos, undefined, { ...node.attrs, src, __extra: null });
                        else tr.delete(pos, pos + node.nodeSize);
                      }
                      return !node.isTextblock;
                    });
                    return true;
                  }).run();
                cacheFile(opts, image, "image").then(settle, (err: unknown) => {
                  console.error("[Editor] pasted image not kept", err);
                  settle(null);
                });
                return true;
              }
              if (data.getData("text/html")) return false;
              const text = data.getData("text/plain");
              const converted = text && !opts.markdown ? convertPastedText(text, window.location.hostname || "quorel.app") : null;
              if (!converted || view.state.selection.$from.parent.type.name === "codeBlock") return false;
              const node =
                converted.kind === "youtube"
                  ? atom("youtubeEmbed", { src: converted.src })
                  : converted.kind === "webEmbed"
                    ? atom("webEmbed", { url: converted.url, embedUrl: converted.embedUrl, host: converted.host, provider: converted.provider, label: converted.label })
                    : atom("linkPreview", { url: converted.url });
              editor.chain().focus().insertContent(node).run();
              return true;
            },
          },
        }),
      ];
    },
  });
}

export function buildExtensions(options: EditorOptions): AnyExtension[] {
  const opts = { ...options, data: options.data ?? bridgeData() };
  const out: AnyExtension[] = [];
  const BUILT_IN = builtIns(opts);
  for (const spec of vocabulary.nodes) {
    const builtIn = BUILT_IN[spec.name];
    out.push(builtIn ? (spec.attrs ? withVocabulary(builtIn, spec.attrs) : builtIn) : programNode(spec, opts));
  }
  for (const spec of vocabulary.marks) {
    const builtIn = BUILT_IN[spec.name];
    out.push(builtIn ? (spec.attrs ? withVocabulary(builtIn, spec.attrs) : builtIn) : programMark(spec.name));
  }
  out.push(
    ...unknownNodes(opts),
    ExtraAttributes,
    ListKeymap,
    UndoRedo,
    Dropcursor,
    Gapcursor,
    Placeholder.configure({ placeholder: opts.t("editor.placeholder") }),
    BlockIds,
    Hashtags,
    slashMenu(opts),
    objectLinks(opts),
    mentions(opts),
    behaviour(opts),
    pageStructure({ objectId: opts.objectId, exitZoomLabel: opts.t("editorBlocks.zoom.exit") }),
  );
  return out;
}

export { nodeSpec };

import { Editor } from "@tiptap/core";
import { afterEach, describe, expect, it } from "vitest";
import type { DocNode } from "../../model/document";
import { defaultAttrs, nodeSpec, vocabulary } from "../../model/vocabulary";
import { buildExtensions } from "./extensions";
import { convertPastedText } from "./paste";
import { safeUrl } from "./safeUrl";
import { offeredItems } from "./slashItems";
import type { ObjectView, PropertyView } from "../../bridge";
import { settingsStorage } from "../../platform/storage";
import { frameableUrl, youtubeEmbedUrl } from "./embeds";
import { readQuerySettings, runQuery } from "./query";
import { hiddenBlocks, readCollapsedHeadings, zoomToBlock, type TopBlock } from "./structure";
import { columnWidths } from "./views";
import type { EditorData } from "./data";
import { fromEditor, storedBody, toEditor, type StoredBlocks } from "./transport";

const editors: Editor[] = [];
afterEach(() => editors.splice(0).forEach((e) => e.destroy()));

function makeEditor(content?: DocNode, data?: EditorData): Editor {
  const editor = new Editor({
    extensions: buildExtensions({
      data,
      t: (key) => key,
      openPath: () => {},
      objectId: "page1",
      workspaceId: "ws",
      markdown: false,
      searchObjects: () => [],
      followLink: () => {},
      openExternal: () => {},
    }),
    content: content ? toEditor(content) : undefined,
  });
  editors.push(editor);
  return editor;
}

/** A node as the editor writes it: every attribute of the vocabulary, in its order. */
function n(type: string, attrs: Record<string, unknown> = {}, content?: DocNode[]): DocNode {
  const all = { ...defaultAttrs(type), ...attrs };
  const node: DocNode = { type };
  if (Object.keys(all).length > 0) node.attrs = all;
  if (content) node.content = content;
  return node;
}
const t = (text: string, marks?: DocNode["marks"]): DocNode => (marks ? { type: "text", marks, text } : { type: "text", text });
const p = (id: string, content?: DocNode[]) => n("paragraph", { blockId: id }, content);
const link = (href: string, extra: Record<string, unknown> = {}) => ({ type: "link", attrs: { ...defaultAttrs("link"), href, ...extra } });

// One document holding every node and mark of the vocabulary.
const everything: DocNode = {
  type: "doc",
  content: [
    n("heading", { level: 2, blockId: "h1" }, [t("Title "), t("#idea-2", [{ type: "hashtag", attrs: { tag: "idea-2" } }])]),
    p("p1", [
      t("bold", [{ type: "bold" }]),
      t(" it", [{ type: "italic" }, { type: "strike" }, { type: "underline" }]),
      t("code", [{ type: "code" }]),
      { type: "hardBreak" },
      t("link", [link("/object/abc", { title: "Abc", openMode: "split" })]),
      t("x^2", [{ type: "inlineMath", attrs: { latex: "x^2" } }]),
      n("spoilerBlock", { text: "secret" }),
      n("blockRef", { blockId: "h1" }),
    ]),
    n("blockquote", { blockId: "q1" }, [p("p2", [t("quoted")])]),
    n("codeBlock", { language: "ts", blockId: "c1" }, [t("let a = 1;")]),
    n("horizontalRule"),
    n("bulletList", { blockId: "l1" }, [n("listItem", { collapsed: true }, [p("p3", [t("one")]), n("bulletList", { blockId: "l2" }, [n("listItem", {}, [p("p4", [t("two")])])])])]),
    n("orderedList", { start: 3, blockId: "l3" }, [n("listItem", {}, [p("p5", [t("three")])])]),
    n("taskList", {}, [n("taskItem", { checked: true }, [p("p6", [t("done")]), n("taskList", {}, [n("taskItem", {}, [p("p7", [t("nested")])])])])]),
    n("image", { src: "https://example.org/a.png", alt: "A", width: 200 }),
    n("table", { tableStyle: "striped", hideBorder: true, accentColor: "blue" }, [
      n("tableRow", {}, [n("tableHeader", { colwidth: [120] }, [p("p8", [t("H")])]), n("tableHeader", {}, [p("p9")])]),
      n("tableRow", {}, [n("tableCell", { colspan: 1, rowspan: 1, colwidth: [120] }, [p("p10", [t("c")])]), n("tableCell", {}, [p("p11")])]),
    ]),
    n("columns", { cols: 2 }, [n("column", { bgColor: "blue", borderStyle: "solid" }, [p("p12")]), n("column", {}, [p("p13")])]),
    n("callout", { type: "warning" }, [p("p14", [t("careful")])]),
    n("toggle", { open: false, title: "More" }, [p("p15", [t("hidden")])]),
    n("outlinerBlock", {}, [n("bulletList", { blockId: "l4" }, [n("listItem", { collapsed: false }, [p("p16", [t("node")])])])]),
    n("mindMap", { tree: { id: "r", label: "New mind map", children: [{ id: "a", label: "First branch", children: [] }] } }),
    n("mathBlock", { latex: "\\int_0^1 x\\,dx" }),
    n("tableOfContentsBlock"),
    n("objectCard", { objectId: "o1", title: "Other", icon: "📄" }),
    n("objectTransclusion", { objectId: "o2" }),
    n("pageEmbed", { objectId: "o3", showProperties: true }),
    n("canvasEmbed", { objectId: "o4", height: 300 }),
    n("databaseBlock", { workspaceId: "ws", blockId: "d1" }),
    n("linkedDatabaseBlock", { blockId: "d2", sourceObjectId: "o5" }),
    n("inlineCollectionBlock", { collectionId: "col", displayProps: '["status"]' }),
    n("embeddedQuery", { blockId: "e1", hostObjectId: "page1", query: { typeFilters: ["page"], filters: [], titleSearch: "", tagFilters: [], onlyWithLocation: false }, limit: 10, sort: { key: "__updated", dir: "desc" } }),
    n("routeBlock", { route: { blockId: "r1", title: "Trip", stops: [{ siteId: "s1", note: "", status: "planned" }], displayMode: "list" } }),
    n("inlineTaskBlock", { taskId: "t1", title: "Do it", dueDate: "2026-01-01" }),
    n("imageUpload", { workspaceId: "ws" }),
    n("fileBlock", { url: "https://example.org/f.pdf", name: "f.pdf", size: 10, mimeType: "application/pdf" }),
    n("youtubeEmbed", { src: "https://www.youtube.com/embed/dQw4w9WgXcQ" }),
    n("linkPreview", { url: "https://example.org/" }),
    n("webEmbed", { url: "https://codepen.io/a/pen/b", embedUrl: "https://codepen.io/a/embed/b?default-tab=result", host: "codepen.io", provider: "codepen", label: "codepen.io" }),
  ],
};

describe("document vocabulary", () => {
  it("is the editor's schema: every node and mark, with exactly the vocabulary's attributes", () => {
    const editor = makeEditor();
    for (const spec of vocabulary.nodes) {
      const type = editor.schema.nodes[spec.name];
      expect(type, spec.name).toBeDefined();
      expect(Object.keys(type!.spec.attrs ?? {}).filter((a) => a !== "__extra"), spec.name).toEqual(Object.keys(spec.attrs ?? {}));
    }
    for (const spec of vocabulary.marks) {
      const type = editor.schema.marks[spec.name];
      expect(type, spec.name).toBeDefined();
      expect(Object.keys(type!.spec.attrs ?? {}).filter((a) => a !== "__extra"), spec.name).toEqual(Object.keys(spec.attrs ?? {}));
    }
    const used = new Set<string>();
    const walk = (node: DocNode) => {
      used.add(node.type);
      node.marks?.forEach((m) => used.add(m.type));
      node.content?.forEach(walk);
    };
    walk(everything);
    expect([...vocabulary.nodes.map((s) => s.name), ...vocabulary.marks.map((s) => s.name)].filter((name) => !used.has(name))).toEqual([]);
  });
});

describe("round trip", () => {
  it("gives back a document holding every node byte for byte", () => {
    const editor = makeEditor(everything);
    expect(JSON.stringify(fromEditor(editor.getJSON() as DocNode))).toBe(JSON.stringify(everything));
  });

  it("keeps unknown nodes, marks and attributes of a newer version", () => {
    const stored: DocNode = {
      type: "doc",
      content: [
        { type: "paragraph", attrs: { blockId: "p1", glow: { a: [1, 2] } }, content: [t("hi", [{ type: "sparkle", attrs: { hue: 3 } }]), { type: "sticker", attrs: { id: "s" } }] },
        { type: "holoBlock", attrs: { depth: 7 }, content: [{ type: "paragraph" }] },
        n("callout", { type: "tip", future: true }, [p("p2")]),
      ],
    };
    const editor = makeEditor(stored);
    expect(fromEditor(editor.getJSON() as DocNode)).toEqual(stored);
    // And survives an edit elsewhere in the document.
    editor.commands.insertContentAt(editor.state.doc.content.size, { type: "paragraph", content: [{ type: "text", text: "more" }] });
    const out = fromEditor(editor.getJSON() as DocNode);
    expect(out.content?.slice(0, 3)).toEqual(stored.content);
  });
});

describe("stored form of a long page", () => {
  it("equals the whole document's, block for block, after edits that reuse the kept blocks", () => {
    const editor = makeEditor(everything);
    const blocks: StoredBlocks = new WeakMap();
    const whole = () => JSON.stringify(fromEditor(editor.getJSON() as DocNode));
    const check = () => {
      const body = storedBody(editor.state.doc, blocks);
      expect(body.text).toBe(whole());
      expect(JSON.stringify(body.doc)).toBe(body.text);
      // What the hashtag merge is sent: exactly the blocks with a "#" or a hashtag mark.
      expect(body.tagged.content).toEqual(body.doc.content.filter((b) => /#|"hashtag"/.test(JSON.stringify(b))));
    };
    check();
    expect(storedBody(editor.state.doc, blocks).tagged.content.length).toBeGreaterThan(0);
    // A keystroke inside the first block, a block added at the end, one removed at the start,
    // and an attribute changed on a block in the middle.
    editor.commands.insertContentAt(2, "typed ");
    check();
    editor.commands.insertContentAt(editor.state.doc.content.size, { type: "paragraph", content: [{ type: "text", text: "more" }] });
    check();
    editor.commands.deleteRange({ from: 0, to: editor.state.doc.child(0).nodeSize });
    check();
    let pos = -1;
    editor.state.doc.forEach((child, offset, index) => {
      if (pos < 0 && index >= editor.state.doc.childCount / 3 && child.type.name === "paragraph") pos = offset;
    });
    expect(pos).toBeGreaterThan(0);
    editor.view.dispatch(editor.state.tr.setNodeAttribute(pos, "__extra", { tint: "changed" }));
    check();
    expect(storedBody(editor.state.doc, blocks).text).toContain('"tint":"changed"');
  });
});

describe("editing rules", () => {
  it("gives new blocks an id after a change and never replaces one", () => {
    const editor = makeEditor({ type: "doc", content: [p("keep", [t("a")]), { type: "paragraph" }] });
    expect((editor.getJSON().content?.[1]?.attrs as { blockId: unknown }).blockId).toBeNull(); // loading is not a change
    editor.commands.insertContentAt(1, "x");
    const ids = editor.getJSON().content?.map((b) => (b.attrs as { blockId: string }).blockId) ?? [];
    expect(ids[0]).toBe("keep");
    expect(ids[1]).toMatch(/^[0-9a-f-]{36}$/);
    // Later changes: blocks they bring in get theirs (inside a list too), the others keep theirs.
    editor.commands.insertContentAt(editor.state.doc.content.size, [{ type: "bulletList", content: [{ type: "listItem", content: [{ type: "paragraph" }] }] }]);
    const list = editor.getJSON().content?.[2] as DocNode | undefined;
    expect(list?.attrs?.blockId).toMatch(/^[0-9a-f-]{36}$/);
    expect(list?.content?.[0]?.content?.[0]?.attrs?.blockId).toMatch(/^[0-9a-f-]{36}$/);
    expect(editor.getJSON().content?.slice(0, 2).map((b) => b.attrs?.blockId)).toEqual(ids);
  });

  it("marks hashtags with their lower-case tag", () => {
    const editor = makeEditor({ type: "doc", content: [p("a")] });
    editor.commands.insertContentAt(1, "see #Idea-2 and # alone ");
    const marks = ((editor.getJSON().content?.[0]?.content ?? []) as DocNode[]).filter((c) => c.marks?.some((m) => m.type === "hashtag"));
    expect(marks.map((c) => [c.text, c.marks?.[0]?.attrs?.tag])).toEqual([["#Idea-2", "idea-2"]]);
  });

  it("renders hostile documents inert", () => {
    const editor = makeEditor({
      type: "doc",
      content: [
        p("a", [t("x", [link("javascript:alert(1)")])]),
        n("image", { src: "data:image/svg+xml;base64,PHN2Zz4=" }),
        n("fileBlock", { url: "javascript:alert(2)", name: "f" }),
        n("mathBlock", { latex: "\\href{javascript:alert(3)}{x}" }),
      ],
    });
    const addresses = [...editor.view.dom.querySelectorAll("[href],[src]")].map((e) => e.getAttribute("href") ?? e.getAttribute("src"));
    expect(addresses.filter((a) => /^\s*(javascript|data:image\/svg)/i.test(a ?? ""))).toEqual([]);
    expect(editor.view.dom.querySelector("img")).toBeNull();
    expect(editor.getJSON().content?.[2]?.attrs?.url).toBe("javascript:alert(2)"); // kept, never rendered
  });
});

describe("addresses", () => {
  it.each([
    ["https://youtu.be/dQw4w9WgXcQ", { kind: "youtube", src: "https://www.youtube.com/embed/dQw4w9WgXcQ" }],
    ["https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=3", { kind: "youtube", src: "https://www.youtube.com/embed/dQw4w9WgXcQ" }],
    ["https://youtube.com/shorts/dQw4w9WgXcQ", { kind: "youtube", src: "https://www.youtube.com/embed/dQw4w9WgXcQ" }],
    ["https://youtu.be/short", { kind: "linkPreview", url: "https://youtu.be/short" }],
    ["example.org/some/path", { kind: "linkPreview", url: "https://example.org/some/path" }],
    ["ftp://example.org/file", null],
    ["not a link", null],
    ["https://codepen.io/ann/pen/xyz", { kind: "webEmbed", embedUrl: "https://codepen.io/ann/embed/xyz?default-tab=result", provider: "codepen" }],
    ["https://www.loom.com/share/abc123", { kind: "webEmbed", embedUrl: "https://www.loom.com/embed/abc123", provider: "loom" }],
    ["https://codesandbox.io/p/sandbox/q1?file=a", { kind: "webEmbed", embedUrl: "https://codesandbox.io/embed/q1?file=a", provider: "codesandbox" }],
    ["https://observablehq.com/@d3/chart", { kind: "webEmbed", embedUrl: "https://observablehq.com/embed/@d3/chart?cells=*", provider: "observable" }],
    ["https://gist.github.com/ann/123", { kind: "webEmbed", embedUrl: "https://gist.github.com/ann/123.pibb", provider: "gist" }],
  ])("pasting %s", (text, expected) => {
    const got = convertPastedText(text, "app");
    if (expected === null) expect(got).toBeNull();
    else expect(got).toMatchObject(expected);
  });

  it.each([
    ["https://a.org/x", true],
    ["/object/1", true],
    ["quorel://app/cache/1", true],
    ["data:image/png;base64,AAA", true],
    ["data:image/svg+xml;base64,AAA", false],
    ["javascript:alert(1)", false],
    ["//evil.org/x", false],
    ["file:///etc/passwd", false],
  ])("only safe addresses render: %s", (url, ok) => {
    expect(safeUrl(url) !== null).toBe(ok);
  });

  it("offers only the plain groups in a markdown workspace", () => {
    const groups = new Set(offeredItems({ markdown: true, objectCommands: true }).map((i) => i.group));
    expect([...groups]).toEqual(["basic", "image", "file", "checklist"]);
    expect(offeredItems({ markdown: false, objectCommands: false }).some((i) => i.objects)).toBe(false);
    expect(nodeSpec("embeddedQuery")?.attrs?.limit?.max).toBe(200);
  });
});

describe("live queries", () => {
  it.each([
    [{ limit: 0 }, 1, "list"],
    [{ limit: 500 }, 200, "list"],
    [{ limit: 25.7, viewMode: "gallery" }, 25, "gallery"],
    [{ limit: "12", viewMode: "kanban" }, 12, "list"],
    [{ limit: null, viewMode: "map" }, 25, "map"],
    [{ limit: -3, viewMode: "table" }, 1, "table"],
  ])("reads %j with limit %i and view %s", (attrs, limit, view) => {
    const read = readQuerySettings(attrs);
    expect([read.limit, read.viewMode]).toEqual([limit, view]);
  });

  const obj = (id: string, type: string, title: string, updated: string, extra: Partial<ObjectView> = {}): ObjectView =>
    ({ id, workspace_id: "ws", type, title, icon: null, cover: null, parent_id: null, created_by: null, updated_by: null, created_at: updated, updated_at: updated, is_deleted: false, deleted_at: null, is_template: false, ...extra }) as ObjectView;
  const prop = (object_id: string, key: string, v: Partial<PropertyView>): PropertyView =>
    ({ id: `${object_id}-${key}`, object_id, key, value_type: "text", value_text: null, value_num: null, value_date: null, value_bool: null, value_ref: null, ...v }) as PropertyView;
  const objects = [
    obj("a", "page", "Alpha trip", "2026-01-03"),
    obj("b", "page", "Beta", "2026-01-02"),
    obj("c", "site", "Cabin", "2026-01-01"),
    obj("d", "page", "Deleted trip", "2026-01-04", { is_deleted: true }),
    obj("host", "page", "The page itself trip", "2026-01-05"),
  ];
  const props = [
    prop("a", "tags", { value_text: "Travel, #Summer" }),
    prop("b", "rating", { value_num: 4, value_type: "number" }),
    prop("c", "location", { value_text: "60.1,10.2" }),
    prop("c", "done", { value_bool: true, value_type: "boolean" }),
  ];
  it.each([
    ["every live object but the page itself, newest first", {}, ["a", "b", "c"]],
    ["type filter", { query: { typeFilters: ["site"] } }, ["c"]],
    ["title search ignores case", { query: { titleSearch: "TRIP" } }, ["a"]],
    ["tags (with or without #, any case)", { query: { tagFilters: ["#summer", "TRAVEL"] } }, ["a"]],
    ["a number compares as text", { query: { filters: [{ key: "rating", condition: "equals", value: "4" }] } }, ["b"]],
    ["a boolean compares as true/false", { query: { filters: [{ key: "done", condition: "equals", value: "TRUE" }] } }, ["c"]],
    ["isEmpty", { query: { filters: [{ key: "rating", condition: "isEmpty", value: "" }] } }, ["a", "c"]],
    ["only with a location", { query: { onlyWithLocation: true } }, ["c"]],
    ["sorted by title ascending and cut at the limit", { sort: { key: "title", dir: "asc" }, limit: 2 }, ["a", "b"]],
  ])("%s", (_name, attrs, ids) => {
    expect(runQuery(objects, props, readQuerySettings(attrs as Record<string, unknown>), "host").map((r) => r.object.id)).toEqual(ids);
  });
});

describe("page structure", () => {
  const h = (level: number, collapsed = false) => ({ level, collapsed });
  const b = { level: null, collapsed: false };
  it.each([
    ["a collapsed heading hides its text up to the next heading of its level", [h(2, true), b, h(3), b, h(2), b], [false, true, true, true, false, false]],
    ["a deeper collapsed heading hides only its own section", [h(1), h(2, true), b, h(2), b], [false, false, true, false, false]],
    ["a heading of a smaller level ends the fold", [h(2, true), b, h(1), b], [false, true, false, false]],
    ["text before the first heading is never hidden", [b, h(1, true), b], [false, false, true]],
  ])("%s", (_name, blocks, hidden) => {
    expect(hiddenBlocks(blocks as TopBlock[])).toEqual(hidden);
  });

  it("keeps collapsed headings per object on this device and drops the key when none is left", () => {
    const editor = makeEditor({ type: "doc", content: [n("heading", { level: 1, blockId: "h1" }, [t("One")]), p("p1", [t("under")]), n("heading", { level: 1, blockId: "h2" }, [t("Two")])] });
    const fold = () => editor.view.dom.dispatchEvent(new KeyboardEvent("keydown", { key: ".", ctrlKey: true, bubbles: true, cancelable: true }));
    editor.commands.setTextSelection(2);
    fold();
    expect(settingsStorage().getItem("quorel:collapsedHeadings:page1")).toBe('["h1"]');
    expect([...editor.view.dom.children].map((c) => c.classList.contains("ed-hidden"))).toEqual([false, true, false]);
    expect(readCollapsedHeadings("page1")).toEqual(new Set(["h1"]));
    fold();
    expect(settingsStorage().getItem("quorel:collapsedHeadings:page1")).toBeNull();
  });

  it("zooms to one block and back", () => {
    const editor = makeEditor({ type: "doc", content: [p("p1", [t("a")]), n("bulletList", { blockId: "l1" }, [n("listItem", {}, [p("p2", [t("b")])]), n("listItem", {}, [p("p3", [t("c")])])]), p("p4", [t("d")])] });
    zoomToBlock(editor, "p3");
    const visible = [...editor.view.dom.querySelectorAll("p")].filter((e) => !e.closest(".ed-hidden")).map((e) => e.textContent);
    expect(visible).toEqual(["c"]);
    zoomToBlock(editor, null);
    expect(editor.view.dom.querySelectorAll(".ed-hidden").length).toBe(0);
  });

  it("outliner: Tab sinks and Shift-Tab lifts items but never out of the outliner", () => {
    const editor = makeEditor({
      type: "doc",
      content: [n("outlinerBlock", {}, [n("bulletList", { blockId: "l" }, [n("listItem", {}, [p("a", [t("one")])]), n("listItem", {}, [p("b", [t("two")])])])])],
    });
    const shape = () => JSON.stringify(fromEditor(editor.getJSON() as DocNode).content?.[0]).replace(/"attrs":\{[^}]*\},?/g, "");
    editor.commands.setTextSelection(editor.state.doc.content.size - 4); // in "two"
    editor.commands.keyboardShortcut("Tab");
    expect(shape()).toContain('"text":"one"}]},{"type":"bulletList","content":[{"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"two"');
    editor.commands.keyboardShortcut("Shift-Tab");
    editor.commands.keyboardShortcut("Shift-Tab");
    const out = fromEditor(editor.getJSON() as DocNode).content ?? [];
    expect(out.map((b) => b.type)).toEqual(["outlinerBlock"]);
    expect(out[0]?.content?.[0]?.content?.map((li) => li.content?.[0]?.content?.[0]?.text)).toEqual(["one", "two"]);
  });
});

describe("columns", () => {
  it.each([
    [[null, null], [50, 50]],
    [[30, 70], [30, 70]],
    [[1, 1, 2], [25, 25, 50]],
    [[40, null, 20], [100 / 3, 100 / 3, 100 / 3]],
  ])("widths %j are %j percent", (stored, widths) => {
    expect(columnWidths(stored).map((w) => Math.round(w * 1000) / 1000)).toEqual(widths.map((w) => Math.round(w * 1000) / 1000));
  });

  it("adds and removes a column, keeping what the removed one held", () => {
    const editor = makeEditor({ type: "doc", content: [n("columns", { cols: 2 }, [n("column", { width: 30 }, [p("a", [t("left")])]), n("column", { width: 70 }, [p("b", [t("right")])])])] });
    const buttons = () => editor.view.dom.querySelectorAll<HTMLButtonElement>(".ed-columns-bar button");
    buttons()[0]!.click();
    let cols = fromEditor(editor.getJSON() as DocNode).content?.[0];
    expect([cols?.attrs?.cols, cols?.content?.map((c) => c.attrs?.width)]).toEqual([3, [null, null, null]]);
    buttons()[1]!.click(); // the new, empty column goes
    buttons()[1]!.click(); // "right" moves into the first column
    cols = fromEditor(editor.getJSON() as DocNode).content?.[0];
    expect(cols?.attrs?.cols).toBe(1);
    expect(cols?.content?.[0]?.content?.map((b) => b.content?.[0]?.text)).toEqual(["left", "right"]);
  });
});

describe("embeds", () => {
  it.each([
    ["https://www.youtube.com/embed/dQw4w9WgXcQ", true, true],
    ["https://www.youtube.com/embed/short", true, false],
    ["https://www.youtube.com.evil.org/embed/dQw4w9WgXcQ", false, false],
    ["http://www.youtube.com/embed/dQw4w9WgXcQ", false, false],
    ["https://user@codepen.io/a/embed/b", false, false],
    ["https://codepen.io/a/embed/b?default-tab=result", true, false],
    ["https://example.org/embed", false, false],
    ["javascript:alert(1)", false, false],
  ])("%s frames: %s, plays as video: %s", (url, frame, video) => {
    expect([frameableUrl(url) !== null, youtubeEmbedUrl(url) !== null]).toEqual([frame, video]);
  });

  it("frames trusted providers only, never with a hostile address", () => {
    const editor = makeEditor({
      type: "doc",
      content: [
        n("youtubeEmbed", { src: "https://www.youtube.com/embed/dQw4w9WgXcQ" }),
        n("webEmbed", { url: "https://evil.org/x", embedUrl: "https://evil.org/embed", host: "evil.org" }),
        n("webEmbed", { url: "javascript:alert(1)", embedUrl: "javascript:alert(2)" }),
      ],
    });
    const frames = [...editor.view.dom.querySelectorAll("iframe")];
    expect(frames.map((f) => f.getAttribute("src"))).toEqual(["https://www.youtube.com/embed/dQw4w9WgXcQ"]);
    expect(frames[0]?.getAttribute("sandbox")).not.toContain("allow-top-navigation");
    expect([...editor.view.dom.querySelectorAll("[href]")].map((a) => a.getAttribute("href")).filter((h) => /javascript/i.test(h ?? ""))).toEqual([]);
  });
});

describe("interactive blocks keep what they hold", () => {
  it("round-trips odd and unknown attributes of every interactive block untouched", () => {
    const stored: DocNode = {
      type: "doc",
      content: [
        n("embeddedQuery", { blockId: "e1", hostObjectId: "page1", query: { typeFilters: ["page", "page"], filters: [{ key: "x", condition: "weird" }], extra: 1 }, limit: 0, viewMode: "kanban", future: "yes" }),
        n("mindMap", { tree: { id: "r", label: "Root", colour: "red", children: [{ id: "c", label: "Kid", children: [], pinned: true }] } }),
        n("routeBlock", { route: { blockId: "r1", title: "T", stops: [{ siteId: "", note: "dropped on read only" }], displayMode: "split", zoom: 3 } }),
        n("inlineTaskBlock", { taskId: null, title: "Loose", standalone: true, dueDate: "2026-02-01", priority: "high" }),
        n("columns", { cols: 2 }, [n("column", { width: 40, bgColor: "teal" }, [p("a")]), n("column", { width: 60 }, [p("b")])]),
        n("objectCard", { objectId: "gone", title: "Kept title", displayMode: "poster" }),
        n("objectTransclusion", { objectId: "page1", mode: "snapshot" }),
        p("p", [n("spoilerBlock", { text: "psst", tint: 2 }), n("blockRef", { blockId: "nowhere" })]),
        n("tableOfContentsBlock", { depth: 2 }),
        n("outlinerBlock", {}, [n("bulletList", { blockId: "l" }, [n("listItem", { collapsed: true }, [p("c", [t("x")]), n("bulletList", { blockId: "l2" }, [n("listItem", {}, [p("d")])])])])]),
        n("fileBlock", { url: "quorel://asset/1/a.pdf", name: "a.pdf", size: 3, mimeType: "application/pdf", checksum: "x" }),
        n("imageUpload", { workspaceId: "ws", hint: 1 }),
      ],
    };
    const editor = makeEditor(stored);
    expect(JSON.stringify(fromEditor(editor.getJSON() as DocNode))).toBe(JSON.stringify(stored));
    // Views show what they can: the include refuses itself, the reference is not found.
    expect(editor.view.dom.querySelector("[data-object-transclusion] .ed-refusal")?.textContent).toBe("editorBlocks.include.self");
    expect(editor.view.dom.querySelector("[data-block-ref]")?.textContent).toBe("editorBlocks.blockRef.notFound");
  });

  it("resolves a block reference within the page", () => {
    const editor = makeEditor({ type: "doc", content: [n("heading", { level: 2, blockId: "target" }, [t("Goal")]), p("p", [n("blockRef", { blockId: "target" })])] });
    expect(editor.view.dom.querySelector("[data-block-ref]")?.textContent).toBe("Goal");
  });
});

describe("live includes", () => {
  // Bodies by object id, read as the engine would hand them over.
  function bodies(map: Record<string, DocNode>): EditorData {
    const none = () => Promise.reject(new Error("not here"));
    return {
      objects: (ids) => Promise.resolve(ids.filter((id) => id in map).map((id) => ({ id, title: `Title ${id}`, type: "page" }) as ObjectView)),
      body: (id) => Promise.resolve(map[id] ?? null),
      workspaceObjects: () => Promise.resolve([]),
      properties: () => Promise.resolve([]),
      people: () => Promise.resolve([]),
      task: none, tasks: none, createTask: none, setTaskTitle: none, setTaskStatus: none, setTaskDueDate: none, createObject: none, putAttachment: none, getAttachment: none,
    };
  }
  const include = (id: string) => n("objectTransclusion", { objectId: id });
  const settle = () => new Promise((r) => setTimeout(r, 20));

  it("refuses a chain back to the page and chains too deep, and renders a hostile body inert", async () => {
    const editor = makeEditor(
      { type: "doc", content: [include("a"), include("d1")] },
      bodies({
        a: { type: "doc", content: [p("x", [t("evil", [link("javascript:alert(1)")])]), n("image", { src: "data:image/svg+xml;base64,PHN2Zz4=" }), include("b")] },
        b: { type: "doc", content: [p("y", [t("in b")]), include("page1")] },
        d1: { type: "doc", content: [include("d2")] },
        d2: { type: "doc", content: [include("d3")] },
        d3: { type: "doc", content: [include("d4")] },
        d4: { type: "doc", content: [p("deep", [t("too deep to show")])] },
      }),
    );
    for (let i = 0; i < 6; i++) await settle();
    const dom = editor.view.dom;
    const [first, second] = [...dom.children] as HTMLElement[];
    expect(first!.textContent).toContain("in b");
    expect(first!.querySelector(".ed-include .ed-include .ed-refusal")?.textContent).toBe("editorBlocks.include.self");
    expect(second!.querySelectorAll(".ed-refusal")[0]?.textContent).toBe("editorBlocks.include.tooDeep");
    expect(second!.textContent).not.toContain("too deep to show");
    const addresses = [...dom.querySelectorAll("[href],[src]")].map((e) => e.getAttribute("href") ?? e.getAttribute("src") ?? "");
    expect(addresses.filter((a) => /^\s*(javascript|data:image\/svg)/i.test(a))).toEqual([]);
    expect(dom.querySelector("[contenteditable=true] .ed-include [contenteditable=true]")).toBeNull();
  });
});

import { Editor } from "@tiptap/core";
import { afterEach, describe, expect, it } from "vitest";
import type { DocNode } from "../../model/document";
import { defaultAttrs, nodeSpec, vocabulary } from "../../model/vocabulary";
import { buildExtensions } from "./extensions";
import { convertPastedText } from "./paste";
import { safeUrl } from "./safeUrl";
import { offeredItems } from "./slashItems";
import { fromEditor, toEditor } from "./transport";

const editors: Editor[] = [];
afterEach(() => editors.splice(0).forEach((e) => e.destroy()));

function makeEditor(content?: DocNode): Editor {
  const editor = new Editor({
    extensions: buildExtensions({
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

describe("editing rules", () => {
  it("gives new blocks an id after a change and never replaces one", () => {
    const editor = makeEditor({ type: "doc", content: [p("keep", [t("a")]), { type: "paragraph" }] });
    expect((editor.getJSON().content?.[1]?.attrs as { blockId: unknown }).blockId).toBeNull(); // loading is not a change
    editor.commands.insertContentAt(1, "x");
    const ids = editor.getJSON().content?.map((b) => (b.attrs as { blockId: string }).blockId) ?? [];
    expect(ids[0]).toBe("keep");
    expect(ids[1]).toMatch(/^[0-9a-f-]{36}$/);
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

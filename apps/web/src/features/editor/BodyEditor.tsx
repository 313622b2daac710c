import { EditorContent, useEditor } from "@tiptap/react";
import "katex/dist/katex.min.css";
import { find } from "linkifyjs";
import { useEffect, useMemo, useRef } from "react";
import { useTranslation } from "react-i18next";
import { isDoc, type Doc, type DocNode } from "../../model/document";
import { buildExtensions, type EditorOptions } from "./extensions";
import { zoomToBlock } from "./structure";
import type { Node as PMNode } from "@tiptap/pm/model";
import { keepStoredBlocks, storedBody, toEditor, type StoredBlocks, type StoredBody } from "./transport";
import "./editor.css";

export interface BodyEditorProps {
  objectId: string;
  workspaceId: string | null;
  document: Doc;
  editable: boolean;
  markdown: boolean;
  searchObjects: EditorOptions["searchObjects"];
  followLink: EditorOptions["followLink"];
  openExternal: EditorOptions["openExternal"];
  openPath: (path: string) => void;
  /** Every change, handed on at once. */
  onChange: (change: BodyChange) => void;
}

/**
 * A change of the body. Turning a long page into its stored form takes milliseconds, too
 * long for every keystroke, so the change carries the editor's document (unchangeable, so
 * it stays valid after the editor is gone) and is turned into its stored form when read.
 */
export interface BodyChange {
  objectId: string;
  read: () => StoredBody;
}

const keptNodeViews = new WeakSet<object>();

const editableProperty = typeof HTMLElement === "undefined" ? undefined : Object.getOwnPropertyDescriptor(HTMLElement.prototype, "contentEditable");

// Before every commit of any screen, React notes the selection of the focused element when
// it takes text, to put it back should the commit move the focus: for an editing root it
// counts the characters of every text node up to the cursor, the whole page up to there on
// a long page (tens of milliseconds on each commit, and commits follow every save). Focus
// never leaves the editor inside such a commit, and the browser keeps the editor's caret
// itself, so React is told the root takes no text of its own; the attribute, which the
// browser and the editor go by, is untouched.
function hideEditingRootFromReact(dom: HTMLElement) {
  if (!editableProperty?.get || !editableProperty.set) return;
  const { get, set } = editableProperty;
  Object.defineProperty(dom, "contentEditable", {
    configurable: true,
    get() {
      const value = get.call(this) as string;
      return value === "true" ? "inherit" : value;
    },
    set(value: string) {
      set.call(this, value);
    },
  });
}

// The link finder builds its tables on its first use after an editor went away, a third of
// a second on a slow machine: done while the page rests, not inside the first keystroke.
function warmLinkFinder() {
  const idle = (window as { requestIdleCallback?: (cb: () => void, o?: { timeout: number }) => number }).requestIdleCallback;
  const run = () => void find("");
  if (idle) idle(run, { timeout: 2_000 });
  else window.setTimeout(run, 200);
}

/** The block editor of one body. A new `document` from outside replaces the shown one. */
export function BodyEditor(props: BodyEditorProps) {
  const { t, i18n } = useTranslation();
  const latest = useRef(props);
  latest.current = props;
  // Read through a ref: a new translation function (the language loaded or changed) must
  // not make the editor anew, which would drop its state mid-edit.
  const translate = useRef(t);
  translate.current = t;
  const extensions = useMemo(
    () =>
      buildExtensions({
        t: (key, options) => String(translate.current(key as never, options as never) as unknown),
        openPath: (path) => latest.current.openPath(path),
        objectId: props.objectId,
        workspaceId: props.workspaceId,
        markdown: props.markdown,
        searchObjects: (query) => latest.current.searchObjects(query),
        followLink: (path, mode) => latest.current.followLink(path, mode),
        openExternal: (url) => latest.current.openExternal(url),
        language: () => i18n.language,
      }),
    // The schema is made once per object.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [props.objectId, props.workspaceId, props.markdown],
  );
  // Each top-level block's stored form, kept while the block is unchanged.
  const blocks = useRef<StoredBlocks>(new WeakMap());
  const stored = useRef<{ doc: PMNode; body: StoredBody } | null>(null);
  const read = (doc: PMNode): StoredBody => {
    if (stored.current?.doc !== doc) stored.current = { doc, body: storedBody(doc, blocks.current) };
    return stored.current.body;
  };
  // What the editor shows now: a schema made anew (another workspace format) starts from it.
  const shownDoc = useRef<PMNode | null>(null);
  const content = useMemo(
    () => toEditor(shownDoc.current ? read(shownDoc.current).doc : props.document),
    // Only when the editor is made anew.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [extensions],
  );
  const editor = useEditor(
    {
      extensions,
      content,
      editable: props.editable,
      immediatelyRender: true,
      shouldRerenderOnTransaction: false,
      editorProps: { attributes: { class: "ed-body", "data-testid": "object-editor", "aria-label": t("editor.label"), spellcheck: "true" } },
      onMount: ({ editor: e }) => hideEditingRootFromReact(e.view.dom),
      onCreate: ({ editor: e }) => {
        shownDoc.current = e.state.doc;
        warmLinkFinder();
        // The stored form of every block is made while the page rests, a few at a time, so
        // the first save of a long page does not make them all at once.
        const idle = (window as { requestIdleCallback?: (cb: (d: { timeRemaining(): number }) => void) => number }).requestIdleCallback;
        if (!idle) return;
        let next = 0;
        const slice = (deadline: { timeRemaining(): number }) => {
          const doc = shownDoc.current;
          if (e.isDestroyed || !doc) return;
          next = keepStoredBlocks(doc, blocks.current, Math.min(next, doc.childCount), () => deadline.timeRemaining() > 2);
          if (next < doc.childCount) idle(slice);
        };
        idle(slice);
      },
      onUpdate: ({ editor: e }) => {
        const doc = e.state.doc;
        shownDoc.current = doc;
        latest.current.onChange({ objectId: latest.current.objectId, read: () => read(doc) });
      },
    },
    [extensions],
  );

  // The view is made with the editor's node views; TipTap's content component sets a fresh
  // copy of the same ones when it mounts, which would draw every block of the page again.
  if (editor && !keptNodeViews.has(editor)) {
    keptNodeViews.add(editor);
    editor.createNodeViews = () => undefined;
  }

  // A body from outside (an outside change, a restored version) replaces the shown one,
  // unless it is what the editor shows already.
  const given = useRef(props.document);
  useEffect(() => {
    if (!editor || editor.isDestroyed || given.current === props.document) return;
    given.current = props.document;
    if (JSON.stringify(props.document) === read(editor.state.doc).text) return;
    editor.commands.setContent(toEditor(props.document), { emitUpdate: false });
    shownDoc.current = editor.state.doc;
  }, [editor, props.document]);

  useEffect(() => {
    if (editor && !editor.isDestroyed) editor.setEditable(props.editable, false);
  }, [editor, props.editable]);

  // The blocks' own views hold their texts: another language draws them again (new view
  // functions make the view redraw every node that has one; the document is untouched).
  const shownLanguage = useRef(i18n.language);
  useEffect(() => {
    if (!editor || editor.isDestroyed || shownLanguage.current === i18n.language) return;
    shownLanguage.current = i18n.language;
    const views = editor.view.props.nodeViews ?? {};
    const fresh = Object.fromEntries(Object.entries(views).map(([name, make]) => [name, (...args: Parameters<typeof make>) => make(...args)]));
    editor.view.setProps({ nodeViews: fresh });
  }, [editor, i18n.language]);

  useEffect(() => {
    if (!editor) return;
    const focus = () => {
      if (!editor.isDestroyed) editor.commands.focus("end");
    };
    // A template: an empty editor takes a whole document, otherwise its nodes go in at the cursor.
    const insertTemplate = (event: Event) => {
      if (editor.isDestroyed || !editor.isEditable) return;
      const detail = (event as CustomEvent<unknown>).detail;
      try {
        if (isDoc(detail) && editor.isEmpty) {
          editor.commands.setContent(toEditor(detail), { emitUpdate: true });
        } else {
          const nodes = isDoc(detail) ? detail.content : Array.isArray(detail) ? (detail as DocNode[]) : null;
          if (!nodes) throw new Error("not a document or a list of nodes");
          if (!editor.commands.insertContent(nodes.map((n) => toEditor(n)))) throw new Error("the content does not fit here");
        }
      } catch (err) {
        console.error("[Template] insertContent failed", err);
      }
    };
    // Block zoom: only that block is shown until the reader asks for the whole page again.
    const zoom = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail as { blockId?: unknown } | null;
      zoomToBlock(editor, typeof detail?.blockId === "string" && detail.blockId ? detail.blockId : null);
    };
    window.addEventListener("quorel:focusEditor", focus);
    window.addEventListener("quorel:templateInsert", insertTemplate);
    window.addEventListener("quorel:blockZoom", zoom);
    return () => {
      window.removeEventListener("quorel:focusEditor", focus);
      window.removeEventListener("quorel:templateInsert", insertTemplate);
      window.removeEventListener("quorel:blockZoom", zoom);
    };
  }, [editor]);

  return <EditorContent editor={editor} className="ed-root" />;
}

export default BodyEditor;

import { EditorContent, useEditor } from "@tiptap/react";
import "katex/dist/katex.min.css";
import { useEffect, useMemo, useRef } from "react";
import { useTranslation } from "react-i18next";
import { isDoc, type Doc, type DocNode } from "../../model/document";
import { buildExtensions, type EditorOptions } from "./extensions";
import { zoomToBlock } from "./structure";
import { fromEditor, toEditor } from "./transport";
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
  /** Every change, as the document is stored. */
  onChange: (doc: Doc) => void;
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
      }),
    // The schema is made once per object.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [props.objectId, props.workspaceId, props.markdown],
  );
  const shown = useRef<string>("");
  // What the editor shows now: a schema made anew (another language) starts from it.
  const current = useRef<Doc>(props.document);
  const editor = useEditor(
    {
      extensions,
      content: toEditor(current.current),
      editable: props.editable,
      immediatelyRender: true,
      shouldRerenderOnTransaction: false,
      editorProps: { attributes: { class: "ed-body", "data-testid": "object-editor", "aria-label": t("editor.label"), spellcheck: "true" } },
      onCreate: ({ editor: e }) => {
        shown.current = JSON.stringify(fromEditor(e.getJSON() as DocNode));
      },
      onUpdate: ({ editor: e }) => {
        const doc = fromEditor(e.getJSON() as DocNode) as Doc;
        shown.current = JSON.stringify(doc);
        current.current = doc;
        latest.current.onChange(doc);
      },
    },
    [extensions],
  );

  useEffect(() => {
    if (!editor || editor.isDestroyed) return;
    const text = JSON.stringify(props.document);
    if (text === shown.current) return;
    shown.current = text;
    current.current = props.document;
    editor.commands.setContent(toEditor(props.document), { emitUpdate: false });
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

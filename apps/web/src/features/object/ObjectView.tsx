import { lazy, Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { Link, useNavigate, useParams } from "react-router";
import { invoke, type ObjectIdDetail, type ObjectView as ObjectRecord } from "../../bridge";
import type { TranslationTable } from "../../i18n/en";
import { builtinType, defaultSchema, type SchemaEntry } from "../../model/builtinTypes";
import { isDoc, paragraphDoc, type Doc } from "../../model/document";
import { openExternalLink } from "../../platform/links";
import { settingsStorage } from "../../platform/storage";
import { readFavorites, readFlagged, recordVisit, toggleFavorite, toggleFlagged, UI_STATE_EVENT } from "../sidebar/lists";
import { useCurrentUserId } from "../workspace/currentUser";
import { useWorkspaceActions, useWorkspaceMeta, useWorkspaceObjects } from "../workspace/WorkspaceProvider";
import { PropertiesPanel } from "./PropertiesPanel";
import { breadcrumbsOf, isEmptyBody, LOAD_LIMIT_MS, TITLE_SAVE_DELAY_MS, withLimit } from "./objectPage";
import "./object.css";

// The editor is not part of the frame: it is fetched when an object page starts loading
// (beside the object's data), or a while after start when the window is idle.
const loadEditor = () => import("../editor/BodyEditor");
const BodyEditor = lazy(loadEditor);
if (typeof window !== "undefined" && !import.meta.env.VITEST) {
  window.setTimeout(() => {
    const idle = (window as { requestIdleCallback?: (cb: () => void) => void }).requestIdleCallback;
    if (idle) idle(() => void loadEditor());
    else void loadEditor();
  }, 3_000);
}

type TypeLabelKey = `objectTypes.${keyof TranslationTable["objectTypes"] & string}`;

type LoadState =
  | { status: "loading" }
  | { status: "ready"; object: ObjectRecord; body: Doc | null }
  | { status: "failed" };

const BODY_SAVE_DELAY_MS = 400;
const HISTORY_INTERVAL_MS = 30_000;

function EyeIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.4">
      <path d="M1.5 8s2.4-4.5 6.5-4.5S14.5 8 14.5 8s-2.4 4.5-6.5 4.5S1.5 8 1.5 8Z" />
      <circle cx="8" cy="8" r="2" />
    </svg>
  );
}

function PencilIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.4">
      <path d="M10.5 2.5l3 3L5 14H2v-3l8.5-8.5Z" />
    </svg>
  );
}

/** The object page: breadcrumbs, title and the body in the block editor. */
export function ObjectView() {
  const { t } = useTranslation();
  const { id = "" } = useParams();
  const navigate = useNavigate();
  const userId = useCurrentUserId();
  const { isViewer, activeWorkspace } = useWorkspaceMeta();
  const { objects, objectsById, objectTypes } = useWorkspaceObjects();
  const { refresh } = useWorkspaceActions();
  const [state, setState] = useState<LoadState>({ status: "loading" });
  const [title, setTitle] = useState("");
  const [readMode, setReadMode] = useState(false);
  const [lists, setLists] = useState({ favorite: false, flagged: false });
  const [busy, setBusy] = useState(false);
  const [saveRefused, setSaveRefused] = useState(false);
  const [actionError, setActionError] = useState<string | null>(null);
  const titleRef = useRef<HTMLTextAreaElement | null>(null);
  const inList = useRef(false);
  inList.current = objectsById.has(id);

  // Pending writes: saved after their delay, or at once when the page is left.
  const pendingBody = useRef<{ id: string; doc: Doc } | null>(null);
  const pendingTitle = useRef<{ id: string; title: string } | null>(null);
  const bodyTimer = useRef<number | undefined>(undefined);
  const titleTimer = useRef<number | undefined>(undefined);
  const lastSaved = useRef<string>("");
  const lastHistoryAt = useRef(0);

  const flushBody = useCallback(() => {
    window.clearTimeout(bodyTimer.current);
    const pending = pendingBody.current;
    pendingBody.current = null;
    if (!pending) return;
    lastSaved.current = JSON.stringify(pending.doc);
    // A history entry at most every 30 seconds of editing.
    const now = Date.now();
    const skipHistory = now - lastHistoryAt.current < HISTORY_INTERVAL_MS;
    if (!skipHistory) lastHistoryAt.current = now;
    const body = pending.doc as unknown as Record<string, unknown>;
    void invoke("saveContent", { objectId: pending.id, document: body, skipHistory })
      .then((saved) => {
        // Refused (an encrypted body while the vault is locked): the page turns read-only
        // and says so, instead of letting typing go nowhere.
        if (saved === false) {
          setSaveRefused(true);
          return;
        }
        return invoke("mergeHashtags", { objectId: pending.id, document: body });
      })
      .catch((err: unknown) => console.warn("[object] saving the body failed:", err instanceof Error ? err.message : err));
  }, []);

  const flushTitle = useCallback(() => {
    window.clearTimeout(titleTimer.current);
    const pending = pendingTitle.current;
    pendingTitle.current = null;
    if (!pending) return;
    void invoke("updateObject", { id: pending.id, changes: { title: pending.title } }).then(
      () => window.dispatchEvent(new CustomEvent("quorel:pageTitle", { detail: { path: `/object/${pending.id}`, title: pending.title } })),
      (err: unknown) => console.warn("[object] saving the title failed:", err instanceof Error ? err.message : err),
    );
  }, []);

  const load = useCallback(
    async (quiet: boolean) => {
      if (!quiet) setState({ status: "loading" });
      void loadEditor().catch(() => undefined);
      const result = await withLimit(Promise.all([invoke("getObject", { id }), invoke("loadContent", { objectId: id })]), LOAD_LIMIT_MS);
      if (!result.ok) {
        if (!inList.current && !result.timedOut) {
          navigate("/", { replace: true });
          return;
        }
        // A reload asked for by an outside change keeps what is shown.
        if (!quiet) setState({ status: "failed" });
        return;
      }
      const [object, body] = result.value;
      const doc = isDoc(body) ? body : body === null && object.type !== "bookmark" && object.type !== "file" ? paragraphDoc("") : null;
      lastSaved.current = doc ? JSON.stringify(doc) : "";
      setState({ status: "ready", object, body: doc });
      if (!pendingTitle.current) setTitle(object.title ?? "");
    },
    [id, navigate],
  );

  useEffect(() => {
    void load(false);
    setSaveRefused(false);
    setReadMode(settingsStorage().getItem(`quorel:readMode:${id}`) === "true");
    const onContent = (event: Event) => {
      const detail = (event as CustomEvent<ObjectIdDetail | null>).detail;
      if (detail?.objectId !== id || pendingBody.current) return;
      // Our own saves come back as the same text and change nothing.
      window.setTimeout(() => {
        void invoke("loadContent", { objectId: id }).then((body) => {
          if (!isDoc(body) || JSON.stringify(body) === lastSaved.current || pendingBody.current) return;
          lastSaved.current = JSON.stringify(body);
          setState((s) => (s.status === "ready" ? { ...s, body } : s));
        });
      }, 150);
    };
    const onObjects = (event: Event) => {
      const ids = (event as CustomEvent<{ objectIds?: string[] } | null>).detail?.objectIds;
      if (ids && !ids.includes(id)) return;
      void invoke("getObject", { id }).then(
        (object) => {
          setState((s) => (s.status === "ready" ? { ...s, object } : s));
          // A title being typed here wins over one arriving from elsewhere.
          if (!pendingTitle.current && document.activeElement !== titleRef.current) setTitle(object.title ?? "");
        },
        () => undefined,
      );
    };
    window.addEventListener("quorel:objectsChanged", onObjects);
    window.addEventListener("quorel:propertiesChanged", onObjects);
    window.addEventListener("quorel:contentChanged", onContent);
    window.addEventListener("quorel:remoteContentUpdated", onContent);
    const onLeave = () => {
      flushBody();
      flushTitle();
    };
    window.addEventListener("pagehide", onLeave);
    return () => {
      window.removeEventListener("quorel:objectsChanged", onObjects);
      window.removeEventListener("quorel:propertiesChanged", onObjects);
      window.removeEventListener("quorel:contentChanged", onContent);
      window.removeEventListener("quorel:remoteContentUpdated", onContent);
      window.removeEventListener("pagehide", onLeave);
      // Another object opens or the page closes: what is pending is saved now.
      onLeave();
    };
  }, [id, load, flushBody, flushTitle]);

  useEffect(() => {
    const read = () => {
      const storage = settingsStorage();
      setLists({ favorite: readFavorites(storage, userId).includes(id), flagged: readFlagged(storage, userId).includes(id) });
    };
    read();
    window.addEventListener(UI_STATE_EVENT, read);
    return () => window.removeEventListener(UI_STATE_EVENT, read);
  }, [id, userId]);

  const object = state.status === "ready" ? state.object : null;
  useEffect(() => {
    if (object) recordVisit(settingsStorage(), userId, object);
  }, [object, userId]);

  const readOnly = isViewer || readMode || saveRefused || object?.is_deleted === true;
  const toggleReadMode = useCallback(() => {
    if (isViewer) return;
    setReadMode((on) => {
      settingsStorage().setItem(`quorel:readMode:${id}`, String(!on));
      return !on;
    });
  }, [id, isViewer]);

  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.shiftKey && e.key.toLowerCase() === "e") {
        e.preventDefault();
        toggleReadMode();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [toggleReadMode]);

  const onBodyChange = useCallback(
    (doc: Doc) => {
      pendingBody.current = { id, doc };
      window.clearTimeout(bodyTimer.current);
      bodyTimer.current = window.setTimeout(flushBody, BODY_SAVE_DELAY_MS);
    },
    [id, flushBody],
  );

  const onTitleChange = (value: string) => {
    setTitle(value);
    pendingTitle.current = { id, title: value };
    window.clearTimeout(titleTimer.current);
    titleTimer.current = window.setTimeout(flushTitle, TITLE_SAVE_DELAY_MS);
  };

  const onTitleKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" || (e.key === "ArrowDown" && e.currentTarget.selectionStart === e.currentTarget.value.length)) {
      e.preventDefault();
      flushTitle();
      window.dispatchEvent(new Event("quorel:focusEditor"));
    }
  };

  // The workspace list when this object is in the open workspace, else its own workspace's
  // objects, read once.
  const otherWorkspaceObjects = useRef<{ workspaceId: string; objects: Promise<ObjectRecord[]> } | null>(null);
  const workspaceOfObject = state.status === "ready" ? state.object.workspace_id : null;
  const searchObjects = useCallback(
    async (query: string) => {
      const q = query.trim().toLowerCase();
      let pool: readonly ObjectRecord[] = objects;
      if (workspaceOfObject && !objects.some((o) => o.workspace_id === workspaceOfObject)) {
        if (otherWorkspaceObjects.current?.workspaceId !== workspaceOfObject) {
          otherWorkspaceObjects.current = { workspaceId: workspaceOfObject, objects: invoke("listObjects", { workspaceId: workspaceOfObject }).catch(() => []) };
        }
        pool = await otherWorkspaceObjects.current.objects;
      }
      return pool
        .filter((o) => o.id !== id && !o.is_deleted && (q === "" || (o.title ?? "").toLowerCase().includes(q)))
        .slice(0, 20)
        .map((o) => ({ id: o.id, title: o.title ?? "" }));
    },
    [objects, id, workspaceOfObject],
  );

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setActionError(null);
    try {
      await work();
    } catch (err) {
      setActionError(err instanceof Error ? err.message : String(err));
    } finally {
      setBusy(false);
    }
  };

  const duplicate = () =>
    run(async () => {
      flushBody();
      flushTitle();
      const copy = await invoke("duplicateObject", { id, title: `${title.trim() || t("object.untitled")} (${t("objectPage.actions.duplicateSuffix")})` });
      await refresh();
      navigate(`/object/${copy.id}`);
    });

  const remove = () =>
    run(async () => {
      if (!window.confirm(t("objectPage.actions.deleteConfirm", { title: title.trim() || t("object.untitled") }))) return;
      pendingBody.current = null;
      flushTitle();
      await invoke("deleteObject", { id });
      await refresh();
      navigate("/");
    });

  // A long title wraps onto as many lines as it needs.
  useLayoutEffect(() => {
    const el = titleRef.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${el.scrollHeight}px`;
  }, [title, state.status]);

  const schema = useMemo((): SchemaEntry[] => {
    if (!object) return [];
    if (builtinType(object.type)) return defaultSchema(object.type);
    const record = objectTypes.find((r) => r.id === object.type || r.name === object.type);
    try {
      const parsed: unknown = record ? JSON.parse(record.schema) : [];
      return Array.isArray(parsed) ? (parsed as SchemaEntry[]) : [];
    } catch {
      return [];
    }
  }, [object, objectTypes]);

  const crumbs = useMemo(() => (object ? breadcrumbsOf(object, objectsById) : []), [object, objectsById]);

  if (state.status === "loading") {
    return (
      <section className="object-page" data-testid="object-view" aria-busy="true">
        <p className="sr-only" data-testid="object-loading">
          {t("object.loading")}
        </p>
        <div className="object-skeleton" aria-hidden="true">
          <span />
          <span />
          <span />
        </div>
      </section>
    );
  }
  if (state.status === "failed") {
    return (
      <section className="object-page" data-testid="object-view">
        <div className="object-load-error" role="alert" data-testid="object-error">
          <h2>{t("objectPage.loadError.title")}</h2>
          <p>{t("objectPage.loadError.body")}</p>
          <button
            type="button"
            className="button"
            onClick={() =>
              void refresh()
                .catch(() => undefined)
                .then(() => load(false))
            }
          >
            {t("objectPage.loadError.reload")}
          </button>
        </div>
      </section>
    );
  }

  const known = builtinType(state.object.type);
  const typeLabel = known ? t(known.labelKey as TypeLabelKey) : state.object.type;
  const emptyPage = state.object.type === "page" && state.body !== null && isEmptyBody(state.body);
  return (
    <article className="object-page" data-testid="object-view" data-object-id={state.object.id} data-object-type={state.object.type}>
      <div className="object-topbar">
        <nav className="object-breadcrumbs" aria-label={t("objectPage.breadcrumbs")} data-testid="object-breadcrumbs">
          {activeWorkspace && activeWorkspace.id === state.object.workspace_id ? <span className="crumb">{activeWorkspace.name}</span> : null}
          {crumbs.map((c) => (
            <Link key={c.id} className="crumb" to={`/object/${c.id}`}>
              {c.icon ? `${c.icon} ` : ""}
              {c.title?.trim() || t("object.untitled")}
            </Link>
          ))}
          <span className="crumb crumb-current" aria-current="page">
            {title.trim() || t("object.untitled")}
          </span>
        </nav>
        <div className="object-actions" role="toolbar" aria-label={t("objectPage.actions.label")}>
          <button type="button" className="icon-button" aria-pressed={lists.favorite} data-testid="object-favorite" title={t(lists.favorite ? "objectPage.actions.unfavorite" : "objectPage.actions.favorite")} aria-label={t(lists.favorite ? "objectPage.actions.unfavorite" : "objectPage.actions.favorite")} onClick={() => toggleFavorite(settingsStorage(), userId, id)}>
            {lists.favorite ? "★" : "☆"}
          </button>
          <button type="button" className="icon-button" aria-pressed={lists.flagged} data-testid="object-flag" title={t(lists.flagged ? "objectPage.actions.unflag" : "objectPage.actions.flag")} aria-label={t(lists.flagged ? "objectPage.actions.unflag" : "objectPage.actions.flag")} onClick={() => toggleFlagged(settingsStorage(), userId, id)}>
            {lists.flagged ? "⚑" : "⚐"}
          </button>
          {!isViewer ? (
            <button type="button" className="icon-button" aria-pressed={readMode} data-testid="object-read-mode" title={t(readMode ? "objectPage.actions.editMode" : "objectPage.actions.readMode")} aria-label={t(readMode ? "objectPage.actions.editMode" : "objectPage.actions.readMode")} onClick={toggleReadMode}>
              {readMode ? <PencilIcon /> : <EyeIcon />}
            </button>
          ) : null}
          {!isViewer ? (
            <>
              <button type="button" className="button button-quiet" disabled={busy} data-testid="object-duplicate" onClick={() => void duplicate()}>
                {t("objectPage.actions.duplicate")}
              </button>
              <button type="button" className="button button-quiet button-danger" disabled={busy} data-testid="object-delete" onClick={() => void remove()}>
                {t("objectPage.actions.delete")}
              </button>
            </>
          ) : null}
        </div>
      </div>
      {saveRefused ? (
        <div className="object-banner" role="alert" data-testid="object-locked">
          <strong>{t("objectPage.locked.title")}</strong>
          <span>{t("objectPage.locked.body")}</span>
        </div>
      ) : null}
      {actionError ? (
        <p className="error" role="alert">
          {actionError}
        </p>
      ) : null}
      <header className="object-header">
        {state.object.icon ? <span className="object-page-icon">{state.object.icon}</span> : null}
        <textarea
          ref={titleRef}
          className="object-title"
          data-testid="object-title"
          rows={1}
          value={title}
          placeholder={t("object.untitled")}
          aria-label={t("objectPage.titleLabel")}
          readOnly={readOnly}
          onChange={(e) => onTitleChange(e.target.value.replace(/\n/g, " "))}
          onKeyDown={onTitleKey}
          onBlur={flushTitle}
        />
        <p className="object-meta hint" data-testid="object-type">
          {typeLabel}
          {readOnly && !state.object.is_deleted ? ` · ${t("objectPage.readOnly")}` : ""}
        </p>
      </header>
      <PropertiesPanel
        object={state.object}
        schema={schema}
        readOnly={readOnly}
        initiallyOpen={!known}
        onError={(message) => setActionError(message)}
      />
      <div className="object-body" data-testid="object-body">
        {emptyPage && !readOnly ? (
          <p className="hint object-empty-hint" data-testid="object-body-empty">
            {t("objectPage.emptyPage")}
          </p>
        ) : null}
        {state.body === null ? (
          <p className="hint" data-testid="object-body-unavailable">
            {t("object.bodyUnavailable")}
          </p>
        ) : (
          <Suspense
            fallback={
              <div className="object-skeleton" aria-hidden="true">
                <span />
                <span />
              </div>
            }
          >
            <BodyEditor
              key={state.object.id}
              objectId={state.object.id}
              workspaceId={state.object.workspace_id ?? null}
              document={state.body}
              editable={!readOnly}
              markdown={activeWorkspace?.settings?.workspaceFormat === "markdown"}
              searchObjects={searchObjects}
              followLink={(path) => navigate(path)}
              openExternal={(url) => void openExternalLink(url)}
              openPath={(path) => navigate(path)}
              onChange={onBodyChange}
            />
          </Suspense>
        )}
      </div>
    </article>
  );
}

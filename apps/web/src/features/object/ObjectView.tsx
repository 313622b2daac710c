import { lazy, Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { Link, useNavigate, useParams, useSearchParams } from "react-router";
import { invoke, JsonText, type ContentHistoryEntry, type ObjectIdDetail, type ObjectView as ObjectRecord, type PropertyView } from "../../bridge";
import type { TranslationTable } from "../../i18n/en";
import { builtinType, defaultSchema, type SchemaEntry } from "../../model/builtinTypes";
import { isDoc, paragraphDoc, type Doc } from "../../model/document";
import { openExternalLink } from "../../platform/links";
import { PREFERENCES_KEY, useSetting } from "../../platform/preferences";
import { settingsStorage } from "../../platform/storage";
import { HistoryPanel } from "../history/HistoryPanel";
import { readFavorites, readFlagged, recordVisit, toggleFavorite, toggleFlagged, UI_STATE_EVENT } from "../sidebar/lists";
import { useCurrentUserId } from "../workspace/currentUser";
import { useWorkspaceActions, useWorkspaceMeta, useWorkspaceObjects } from "../workspace/WorkspaceProvider";
import { PropertiesPanel } from "./PropertiesPanel";
import { BodySaver } from "./bodySaver";
import type { BodyChange } from "../editor/BodyEditor";
import { breadcrumbsOf, isEmptyBody, LOAD_LIMIT_MS, TITLE_SAVE_DELAY_MS, withLimit } from "./objectPage";
import { coverHeight, dayKeyOf, DISPLAY_KEYS, findDailyNote, isDailyNote, readDisplay, shiftDay, type BackgroundImage, type CoverStyle, type DisplaySetting } from "./display";
import { Background, BackgroundDialog, Cover, CoverChooser } from "./PageDecor";
import { ChangeTypeDialog, MoveDialog, PageMenu, type PageMenuItem } from "./PageActions";
import { setFocusMode, useFocusMode } from "./focusMode";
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

function ClockIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.4">
      <circle cx="8" cy="8" r="6.2" />
      <path d="M8 4.5V8l2.4 1.6" />
    </svg>
  );
}

/** The object page: breadcrumbs, title and the body in the block editor. */
export function ObjectView() {
  const { t } = useTranslation();
  const { id = "" } = useParams();
  const navigate = useNavigate();
  const userId = useCurrentUserId();
  const { isViewer, activeWorkspace, workspaces } = useWorkspaceMeta();
  const { objects, objectsById, objectTypes } = useWorkspaceObjects();
  const { refresh, switchWorkspace, addObject } = useWorkspaceActions();
  const [state, setState] = useState<LoadState>({ status: "loading" });
  const [title, setTitle] = useState("");
  const [readMode, setReadMode] = useState(false);
  const [lists, setLists] = useState({ favorite: false, flagged: false });
  const [busy, setBusy] = useState(false);
  const [saveRefused, setSaveRefused] = useState(false);
  const [actionError, setActionError] = useState<string | null>(null);
  const [rows, setRows] = useState<PropertyView[] | null>(null);
  const [dialog, setDialog] = useState<"cover" | "bg" | "move" | "type" | null>(null);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [params, setParams] = useSearchParams();
  const edgeless = params.get("mode") === "edgeless";
  const focusMode = useFocusMode();
  const prefsText = useSetting(PREFERENCES_KEY);
  const titleRef = useRef<HTMLTextAreaElement | null>(null);
  const inList = useRef(false);
  inList.current = objectsById.has(id);

  // Pending writes: saved after their delay, or at once when the page is left.
  const pendingTitle = useRef<{ id: string; title: string } | null>(null);
  const titleTimer = useRef<number | undefined>(undefined);
  // The text of the body last loaded or sent: a read-back equal to it changes nothing.
  // Kept as the loaded document until a read-back needs its text (a long page's text costs
  // milliseconds that opening it does not need to spend).
  const lastSaved = useRef<string | Doc>("");
  const lastSavedText = () => (typeof lastSaved.current === "string" ? lastSaved.current : (lastSaved.current = JSON.stringify(lastSaved.current)));
  const idRef = useRef(id);
  idRef.current = id;
  const saver = useMemo(
    () =>
      new BodySaver({
        // The body's text is the editor's own: not serialised again (megabytes on a long page).
        save: (objectId, body, options) =>
          invoke("saveContent", { objectId, document: new JsonText(body.doc as unknown as Record<string, unknown>, body.text), ...options }),
        mergeHashtags: (objectId, doc) => invoke("mergeHashtags", { objectId, document: doc as unknown as Record<string, unknown> }),
        sent: (objectId, text) => {
          if (objectId === idRef.current) lastSaved.current = text;
        },
        // An encrypted body while the vault is locked: the page turns read-only and says so,
        // instead of letting typing go nowhere.
        refused: (objectId) => {
          if (objectId === idRef.current) setSaveRefused(true);
        },
        failed: (what, err) => console.warn(`[object] ${what} failed:`, err instanceof Error ? err.message : err),
      }),
    [],
  );
  const flushBody = useCallback(() => saver.flush(), [saver]);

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
      lastSaved.current = doc ?? "";
      setState({ status: "ready", object, body: doc });
      if (!pendingTitle.current) setTitle(object.title ?? "");
    },
    [id, navigate],
  );

  useEffect(() => {
    void load(false);
    setSaveRefused(false);
    setReadMode(settingsStorage().getItem(`quorel:readMode:${id}`) === "true");
    // A body changed elsewhere shows here, unless typing here is about to overwrite it. The
    // echo of each of our own saves is skipped; a read while a save of ours is on its way may
    // give any of our bodies, so it is asked again once the saves are in.
    let readTimer: number | undefined;
    const readBack = () => {
      window.clearTimeout(readTimer);
      if (saver.busy()) {
        readTimer = window.setTimeout(readBack, 150);
        return;
      }
      void invoke("loadContent", { objectId: id }).then((body) => {
        if (saver.busy()) {
          readTimer = window.setTimeout(readBack, 150);
          return;
        }
        if (!isDoc(body)) return;
        const text = JSON.stringify(body);
        if (text === lastSavedText()) return;
        lastSaved.current = text;
        setState((s) => (s.status === "ready" && s.object.id === id ? { ...s, body } : s));
      }, () => undefined);
    };
    const onContent = (event: Event) => {
      const detail = (event as CustomEvent<ObjectIdDetail | null>).detail;
      if (detail?.objectId !== id) return;
      if (event.type === "quorel:contentChanged" && !(detail as { source?: unknown }).source && saver.takeEcho(id)) return;
      window.clearTimeout(readTimer);
      readTimer = window.setTimeout(readBack, 150);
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
      saver.leave();
      flushTitle();
    };
    window.addEventListener("pagehide", onLeave);
    return () => {
      window.removeEventListener("quorel:objectsChanged", onObjects);
      window.removeEventListener("quorel:propertiesChanged", onObjects);
      window.removeEventListener("quorel:contentChanged", onContent);
      window.removeEventListener("quorel:remoteContentUpdated", onContent);
      window.removeEventListener("pagehide", onLeave);
      window.clearTimeout(readTimer);
      // Another object opens or the page closes: what is pending is saved now.
      onLeave();
    };
  }, [id, load, saver, flushTitle]);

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

  const onBodyChange = useCallback((change: BodyChange) => saver.change(change), [saver]);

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
      flushTitle();
      // The copy is made of the body as it is now.
      await flushBody();
      const copy = await invoke("duplicateObject", { id, title: `${title.trim() || t("object.untitled")} (${t("objectPage.actions.duplicateSuffix")})` });
      await refresh();
      navigate(`/object/${copy.id}`);
    });

  const remove = () =>
    run(async () => {
      if (!window.confirm(t("objectPage.actions.deleteConfirm", { title: title.trim() || t("object.untitled") }))) return;
      saver.drop();
      flushTitle();
      await invoke("deleteObject", { id });
      await refresh();
      navigate("/");
    });

  // Display settings: the page's reserved rows, mirrored in settings so they paint at once.
  const readRows = useCallback(() => {
    invoke("getProperties", { objectIds: [id] }).then(setRows, () => setRows([]));
  }, [id]);
  useEffect(() => {
    setRows(null);
    readRows();
    const onProps = (event: Event) => {
      const ids = (event as CustomEvent<{ objectIds?: string[] } | null>).detail?.objectIds;
      if (!ids || ids.includes(id)) readRows();
    };
    window.addEventListener("quorel:propertiesChanged", onProps);
    return () => window.removeEventListener("quorel:propertiesChanged", onProps);
  }, [id, readRows]);
  const prefs = useMemo((): Record<string, unknown> => {
    try {
      const parsed: unknown = JSON.parse(prefsText ?? "{}");
      return parsed && typeof parsed === "object" ? (parsed as Record<string, unknown>) : {};
    } catch {
      return {};
    }
  }, [prefsText]);
  const display = useMemo(() => readDisplay(id, rows, settingsStorage(), prefs), [id, rows, prefs]);
  const rowTimers = useRef(new Map<string, number>());
  const writeDisplay = useCallback(
    (setting: DisplaySetting, value: string | null, delayMs = 0) => {
      const keys = DISPLAY_KEYS[setting];
      const storage = settingsStorage();
      if (value === null) storage.removeItem(keys.mirror(id));
      else storage.setItem(keys.mirror(id), value);
      setRows((current) => {
        const others = (current ?? []).filter((r) => r.key !== keys.row);
        if (value === null) return others;
        const row: PropertyView = { id: "", object_id: id, key: keys.row, value_type: "text", value_text: value, value_num: null, value_date: null, value_bool: null, value_ref: null };
        return [...others, row];
      });
      // A drag writes the row once it rests; the mirror follows every step.
      window.clearTimeout(rowTimers.current.get(setting));
      const send = () => {
        const write =
          value === null
            ? invoke("deleteProperty", { objectId: id, key: keys.row })
            : invoke("upsertProperty", { objectId: id, key: keys.row, valueType: "text", value });
        write.catch((err: unknown) => setActionError(err instanceof Error ? err.message : String(err)));
      };
      if (delayMs > 0) rowTimers.current.set(setting, window.setTimeout(send, delayMs));
      else send();
    },
    [id],
  );

  const updateRecord = (changes: Record<string, unknown>) =>
    run(async () => {
      const updated = await invoke("updateObject", { id, changes });
      if (updated) setState((s) => (s.status === "ready" ? { ...s, object: updated } : s));
    });

  const toggleFocus = useCallback(() => setFocusMode(!document.documentElement.dataset.focusMode), []);
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.shiftKey && e.key.toLowerCase() === "f") {
        e.preventDefault();
        toggleFocus();
      } else if (e.key === "Escape" && document.documentElement.dataset.focusMode && !document.querySelector("[role=dialog], [role=menu]")) {
        setFocusMode(false);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [toggleFocus]);
  // Focus mode is the window's; leaving the object page leaves it too.
  useEffect(() => () => setFocusMode(false), []);

  const setEdgeless = (on: boolean) =>
    setParams(
      (p) => {
        const next = new URLSearchParams(p);
        if (on) next.set("mode", "edgeless");
        else next.delete("mode");
        return next;
      },
      { replace: true },
    );

  const openDay = (delta: number) =>
    run(async () => {
      const key = object ? dayKeyOf(object.title) : null;
      if (!object || !key) return;
      flushBody();
      flushTitle();
      const day = shiftDay(key, delta);
      const pool = objects.some((o) => o.workspace_id === object.workspace_id) ? objects : await invoke("listObjects", { workspaceId: object.workspace_id });
      let note: ObjectRecord | null = findDailyNote(pool, day);
      if (!note) {
        try {
          note = await invoke("createObject", { workspaceId: object.workspace_id, type: "daily", title: day, icon: "📅" });
        } catch {
          throw new Error(t("pageView.dailyNoteFailed"));
        }
        await refresh();
      }
      navigate(`/object/${note.id}`);
    });

  const addSubpage = () =>
    run(async () => {
      if (!object) return;
      flushBody();
      flushTitle();
      const created =
        object.workspace_id === activeWorkspace?.id
          ? await addObject(object.type, "", id)
          : await invoke("createObject", { workspaceId: object.workspace_id, type: object.type, title: "", parentId: id });
      navigate(`/object/${created.id}`);
    });

  const print = () => {
    flushBody();
    flushTitle();
    window.print();
  };

  // Restoring a version: the engine keeps the current body as a version and puts the old
  // one back; the editor shows it, saves it as its own change and the shared state resets.
  const restoreVersion = async (entry: ContentHistoryEntry) => {
    saver.leave();
    const answer = await invoke("restoreContentHistory", { objectId: id, historyId: entry.id });
    const doc = isDoc(answer.content) ? answer.content : paragraphDoc("");
    saver.drop();
    const text = JSON.stringify(doc);
    lastSaved.current = text;
    setState((s) => (s.status === "ready" ? { ...s, body: doc } : s));
    await saver.write(id, doc, text, { skipHistory: true });
    window.dispatchEvent(new CustomEvent("quorel:contentChanged", { detail: { objectId: id, source: "reset-collaboration" } }));
    await refresh().catch(() => undefined);
  };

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
    const ref = object.type.startsWith("custom:") ? object.type.slice("custom:".length) : object.type;
    const record = objectTypes.find((r) => r.id === ref || r.name === ref);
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
  const current = state.object;
  const daily = isDailyNote(current);
  const canEdit = !isViewer && !current.is_deleted;
  const menuItems: PageMenuItem[] = [
    { id: "history", label: t("pageView.versionHistory"), onSelect: () => setHistoryOpen(true) },
    ...(canEdit ? [{ id: "cover", label: t("pageView.setCover"), onSelect: () => setDialog("cover") }] : []),
    ...(canEdit ? [{ id: "background", label: t("pageView.background"), onSelect: () => setDialog("bg") }] : []),
    {
      id: "width",
      label: display.width === "full" ? t("pageView.centered") : t("pageView.fullWidth"),
      onSelect: () => writeDisplay("width", display.width === "full" ? "centered" : "full"),
    },
    { id: "focus", label: focusMode ? t("pageView.exitFocusMode") : t("pageView.focusMode"), onSelect: toggleFocus, pressed: focusMode },
    { id: "edgeless", label: edgeless ? t("pageView.pageView") : t("pageView.edgeless"), onSelect: () => setEdgeless(!edgeless) },
    ...(canEdit
      ? [
          { id: "template", label: current.is_template ? t("pageView.removeTemplate") : t("pageView.markTemplate"), onSelect: () => void updateRecord({ is_template: !current.is_template }), pressed: current.is_template },
          { id: "type", label: t("pageView.changeType"), onSelect: () => setDialog("type") },
          { id: "subpage", label: t("pageView.addSubpage"), onSelect: () => void addSubpage() },
          { id: "move", label: t("pageView.moveToWorkspace"), onSelect: () => setDialog("move") },
        ]
      : []),
    { id: "print", label: t("pageView.print"), onSelect: print },
  ];
  const bg: BackgroundImage | null = display.bg;
  return (
    <article
      className={`object-page object-page-${display.width}${edgeless ? " object-page-edgeless" : ""}${bg ? " object-page-with-bg" : ""}`}
      data-testid="object-view"
      data-object-id={state.object.id}
      data-object-type={state.object.type}
      data-width={display.width}
      data-mode={edgeless ? "edgeless" : "page"}
    >
      {bg ? <Background bg={bg} /> : null}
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
        {daily ? (
          <div className="object-daynav" role="group">
            <button type="button" className="icon-button" disabled={busy} aria-label={t("pageView.previousDay")} title={t("pageView.previousDay")} onClick={() => void openDay(-1)} data-testid="object-previous-day">
              ‹
            </button>
            <button type="button" className="icon-button" disabled={busy} aria-label={t("pageView.nextDay")} title={t("pageView.nextDay")} onClick={() => void openDay(1)} data-testid="object-next-day">
              ›
            </button>
          </div>
        ) : null}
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
          <button type="button" className="icon-button" aria-pressed={historyOpen} data-testid="object-history" title={t("pageView.versionHistory")} aria-label={t("pageView.versionHistory")} onMouseDown={(e) => e.stopPropagation()} onClick={() => setHistoryOpen((o) => !o)}>
            <ClockIcon />
          </button>
          <PageMenu label={t("pageView.more")} items={menuItems} />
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
      {current.cover ? (
        <Cover
          cover={current.cover}
          style={display.coverStyle}
          y={display.coverY}
          opacity={display.coverOpacity}
          height={coverHeight(prefs.coverHeight)}
          readOnly={readOnly}
          onChange={() => setDialog("cover")}
          onPosition={(y) => writeDisplay("coverY", String(y), 400)}
        />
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
      {historyOpen ? (
        <HistoryPanel objectId={current.id} readOnly={readOnly || isViewer} currentUserId={userId} onRestore={restoreVersion} onClose={() => setHistoryOpen(false)} />
      ) : null}
      {dialog === "cover" ? (
        <CoverChooser
          workspaceId={current.workspace_id}
          hasCover={!!current.cover}
          style={display.coverStyle}
          opacity={display.coverOpacity}
          onPick={(cover) => {
            void updateRecord({ cover });
            setDialog(null);
          }}
          onRemove={() => {
            void updateRecord({ cover: null });
            setDialog(null);
          }}
          onStyle={(style: CoverStyle) => writeDisplay("coverStyle", JSON.stringify(style))}
          onOpacity={(opacity) => writeDisplay("coverOpacity", String(opacity), 400)}
          onClose={() => setDialog(null)}
        />
      ) : null}
      {dialog === "bg" ? (
        <BackgroundDialog workspaceId={current.workspace_id} bg={bg} onChange={(next) => writeDisplay("bg", next ? JSON.stringify(next) : null)} onClose={() => setDialog(null)} />
      ) : null}
      {dialog === "move" ? (
        <MoveDialog
          objectId={current.id}
          title={title.trim() || t("object.untitled")}
          fromWorkspaceId={current.workspace_id}
          workspaces={workspaces}
          onMoved={async (target) => {
            setDialog(null);
            // The object now lives in the other workspace, which opens with it.
            await switchWorkspace(target);
            await load(true);
          }}
          onClose={() => setDialog(null)}
        />
      ) : null}
      {dialog === "type" ? (
        <ChangeTypeDialog
          current={current.type}
          objectTypes={objectTypes}
          onChange={async (type) => {
            const updated = await invoke("updateObject", { id, changes: { type } });
            if (updated) setState((s) => (s.status === "ready" ? { ...s, object: updated } : s));
            await refresh().catch(() => undefined);
            setDialog(null);
          }}
          onClose={() => setDialog(null)}
        />
      ) : null}
    </article>
  );
}

import { useCallback, useEffect, useId, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Link, useParams } from "react-router";
import { invoke, type ObjectTypeRecord, type TagCount, type TaggedObject } from "../../bridge";
import { settingsStorage } from "../../platform/storage";
import { openObject } from "../palette/Overlays";
import { typeLabel } from "../trash/model";
import { useWorkspaceMeta, useWorkspaceObjects } from "../workspace/WorkspaceProvider";
import {
  readTagSort,
  readTagView,
  SORT_KEYS,
  sortTagged,
  sortTagIndex,
  tagCollator,
  tagPath,
  writeTagSort,
  writeTagView,
  type TagSort,
  type TagView,
} from "./model";
import "./tags.css";

type Load<T> = { state: "loading" } | { state: "failed" } | { state: "ready"; value: T };

const CHANGE_EVENTS = ["quorel:objectsChanged", "quorel:propertiesChanged", "quorel:objectTypesChanged"] as const;

/**
 * Reads with `fetch` for the active workspace, and again after the workspace's objects,
 * properties or types change (once after a burst of changes).
 */
function useWorkspaceRead<T>(fetch: (workspaceId: string) => Promise<T>, empty: T): { load: Load<T>; retry: () => void } {
  const { workspaceId, loading: catalogLoading } = useWorkspaceMeta();
  const [loaded, setLoaded] = useState<Load<T>>({ state: "loading" });
  const run = useRef(0);

  const read = useCallback(
    async (quiet: boolean) => {
      const mine = ++run.current;
      if (!workspaceId) return;
      if (!quiet) setLoaded({ state: "loading" });
      try {
        const value = await fetch(workspaceId);
        if (mine === run.current) setLoaded({ state: "ready", value });
      } catch {
        // A failed re-read keeps what is shown; a failed first read says so.
        if (mine === run.current && !quiet) setLoaded({ state: "failed" });
      }
    },
    [workspaceId, fetch],
  );

  useEffect(() => {
    void read(false);
    let timer: ReturnType<typeof setTimeout> | undefined;
    const later = () => {
      clearTimeout(timer);
      timer = setTimeout(() => void read(true), 80);
    };
    for (const name of CHANGE_EVENTS) window.addEventListener(name, later);
    return () => {
      clearTimeout(timer);
      run.current += 1;
      for (const name of CHANGE_EVENTS) window.removeEventListener(name, later);
    };
  }, [read]);

  // Without an open workspace (a first start) there is nothing tagged.
  const load: Load<T> = workspaceId ? loaded : catalogLoading ? { state: "loading" } : { state: "ready", value: empty };
  return { load, retry: () => void read(false) };
}

function LoadFailed({ onRetry }: { onRetry: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="tags-failed" role="alert">
      <p>{t("tags.loadFailed")}</p>
      <button type="button" onClick={onRetry}>
        {t("tags.retry")}
      </button>
    </div>
  );
}

const NO_TAGS: TagCount[] = [];
const NO_OBJECTS: TaggedObject[] = [];
const fetchTags = (workspaceId: string) => invoke("listTags", { workspaceId });

/** Every tag of the active workspace with the number of objects carrying it. */
export function TagsScreen() {
  const { t, i18n } = useTranslation();
  const { load, retry } = useWorkspaceRead<TagCount[]>(fetchTags, NO_TAGS);
  const tags = useMemo(
    () => (load.state === "ready" ? sortTagIndex(load.value, tagCollator(i18n.language)) : []),
    [load, i18n.language],
  );

  return (
    <section className="tags" data-testid="tags-view">
      <header className="tags-header">
        <h1>{t("tags.title")}</h1>
        {load.state === "ready" ? (
          <p className="tags-intro" data-testid="tags-intro">
            {tags.length > 0 ? t("tags.intro", { count: tags.length }) : t("tags.none")}
          </p>
        ) : null}
      </header>
      {load.state === "loading" ? <p className="hint">{t("app.loading")}</p> : null}
      {load.state === "failed" ? <LoadFailed onRetry={retry} /> : null}
      {tags.length > 0 ? (
        <ul className="tags-index">
          {tags.map((entry) => (
            <li key={entry.tag}>
              <Link to={tagPath(entry.tag)} className="tags-chip" data-testid="tags-entry" data-tag={entry.tag}>
                <span className="tags-chip-name" title={entry.tag}>
                  <span className="tags-hash" aria-hidden="true">
                    #
                  </span>
                  {entry.tag}
                </span>
                <span className="tags-chip-count">{t("tags.objects", { count: entry.count })}</span>
              </Link>
            </li>
          ))}
        </ul>
      ) : null}
    </section>
  );
}

/** A type's shown name: a built-in type's translated label, a custom type's own name when known. */
function typeText(type: string, types: readonly ObjectTypeRecord[], builtIn: (key: string) => string, custom: string): string {
  if (type.startsWith("custom:")) {
    const id = type.slice("custom:".length);
    const record = types.find((r) => r.id === id);
    if (record?.name) return record.name;
  }
  const label = typeLabel(type);
  if ("builtIn" in label) return builtIn(label.builtIn);
  if ("custom" in label) return custom;
  return label.name;
}

function iconOf(object: TaggedObject): string {
  // Icons named "set:name" are drawn from an icon set elsewhere; here they show the default.
  return object.icon && !object.icon.includes(":") ? object.icon : "📄";
}

function SortMenu({ sort, onChange }: { sort: TagSort; onChange: (sort: TagSort) => void }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const menuId = useId();
  const choice = (s: TagSort) => t(`tags.${s.dir}`, { key: t(`tags.keys.${s.key}`) });

  useEffect(() => {
    if (!open) return;
    const away = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [open]);

  return (
    <div
      className="tags-sort"
      ref={root}
      onKeyDown={(e) => {
        if (!open) return;
        if (e.key === "Escape") {
          e.stopPropagation();
          setOpen(false);
          root.current?.querySelector<HTMLButtonElement>("button")?.focus();
          return;
        }
        // Arrow keys walk the choices, wrapping at either end.
        if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
        e.preventDefault();
        const items = [...(root.current?.querySelectorAll<HTMLButtonElement>("[role=menuitemradio]") ?? [])];
        const at = items.indexOf(document.activeElement as HTMLButtonElement);
        const next = (at + (e.key === "ArrowDown" ? 1 : -1) + items.length) % items.length;
        items[at < 0 ? 0 : next]?.focus();
      }}
    >
      <button
        type="button"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={menuId}
        onClick={() => setOpen(!open)}
        data-testid="tag-sort"
      >
        <span aria-hidden="true">⇅</span>
        {t("tags.sortLabel", { choice: choice(sort) })}
      </button>
      {open ? (
        <div id={menuId} className="tags-menu" role="menu" aria-label={t("tags.sort")}>
          {SORT_KEYS.flatMap((key) =>
            (["asc", "desc"] as const).map((dir) => {
              const checked = sort.key === key && sort.dir === dir;
              return (
                <button
                  key={`${key}-${dir}`}
                  type="button"
                  role="menuitemradio"
                  aria-checked={checked}
                  autoFocus={checked}
                  data-testid={`tag-sort-${key}-${dir}`}
                  onClick={() => {
                    setOpen(false);
                    onChange({ key, dir });
                  }}
                >
                  <span className="tags-check" aria-hidden="true">
                    {checked ? "✓" : ""}
                  </span>
                  {choice({ key, dir })}
                </button>
              );
            }),
          )}
        </div>
      ) : null}
    </div>
  );
}

/** The objects carrying one tag, as a list or a gallery, in the order the user chose for that tag. */
export function TagScreen() {
  const { t, i18n } = useTranslation();
  const tag = useParams().tag ?? "";
  const { objectTypes } = useWorkspaceObjects();
  const fetchTagged = useCallback((workspaceId: string) => invoke("listTaggedObjects", { workspaceId, tag }), [tag]);
  const { load, retry } = useWorkspaceRead<TaggedObject[]>(fetchTagged, NO_OBJECTS);
  const [view, setView] = useState<TagView>(() => readTagView(settingsStorage(), tag));
  const [sort, setSort] = useState<TagSort>(() => readTagSort(settingsStorage(), tag));

  // Another tag's screen restores that tag's choices.
  useEffect(() => {
    setView(readTagView(settingsStorage(), tag));
    setSort(readTagSort(settingsStorage(), tag));
  }, [tag]);

  const chooseView = (next: TagView) => {
    setView(next);
    writeTagView(settingsStorage(), tag, next);
  };
  const chooseSort = (next: TagSort) => {
    setSort(next);
    writeTagSort(settingsStorage(), tag, next);
  };

  const objects = useMemo(
    () => (load.state === "ready" ? sortTagged(load.value, sort, tagCollator(i18n.language)) : []),
    [load, sort, i18n.language],
  );
  const when = useMemo(() => new Intl.DateTimeFormat(i18n.language, { dateStyle: "medium", timeStyle: "short" }), [i18n.language]);
  const updated = (o: TaggedObject) => {
    const at = Date.parse(o.updated_at);
    return t("tags.updated", { when: Number.isNaN(at) ? o.updated_at : when.format(at) });
  };
  const typeName = (type: string) =>
    typeText(type, objectTypes, (key) => t(`objectTypes.${key}` as "objectTypes.page"), t("tags.custom"));
  const open = (o: TaggedObject) => openObject({ id: o.id, type: o.type, title: o.title });

  return (
    <section className="tags tag-screen" data-testid="tag-view">
      <Link to="/tags" className="tags-back" data-testid="tag-all-tags">
        <span aria-hidden="true">←</span> {t("tags.allTags")}
      </Link>
      <header className="tags-header tag-header">
        <div className="tag-heading">
          <h1>
            <span className="tags-hash" aria-hidden="true">
              #
            </span>
            {tag}
          </h1>
          {load.state === "ready" ? (
            <span className="tags-count-badge" data-testid="tag-count">
              {objects.length}
            </span>
          ) : null}
        </div>
        <div className="tag-controls">
          <div className="tags-segmented" role="radiogroup" aria-label={t("tags.view")}>
            {(["list", "gallery"] as const).map((v) => (
              <button key={v} type="button" role="radio" aria-checked={view === v} onClick={() => chooseView(v)} data-testid={`tag-view-${v}`}>
                {t(`tags.${v}`)}
              </button>
            ))}
          </div>
          <SortMenu sort={sort} onChange={chooseSort} />
        </div>
      </header>
      {load.state === "ready" ? (
        <p className="tags-intro" data-testid="tag-intro">
          {t("tags.tagIntro", { count: objects.length, tag })}
        </p>
      ) : null}
      {load.state === "loading" ? <p className="hint">{t("app.loading")}</p> : null}
      {load.state === "failed" ? <LoadFailed onRetry={retry} /> : null}
      {load.state === "ready" && objects.length === 0 ? (
        <p className="tags-none" data-testid="tag-none">
          {t("tags.noObjects")}
        </p>
      ) : null}
      {objects.length > 0 && view === "list" ? (
        <ul className="tag-list" data-testid="tag-list">
          {objects.map((o) => (
            <li key={o.id}>
              <button type="button" className="tag-row" onClick={() => open(o)} data-testid="tag-object" data-object-id={o.id}>
                <span className="tag-icon" aria-hidden="true">
                  {iconOf(o)}
                </span>
                <span className="tag-title">{o.title || t("tags.untitled")}</span>
                <span className="tag-type">{typeName(o.type)}</span>
                <span className="tag-updated">{updated(o)}</span>
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      {objects.length > 0 && view === "gallery" ? (
        <ul className="tag-gallery" data-testid="tag-gallery">
          {objects.map((o) => (
            <li key={o.id} className="tag-card" data-testid="tag-object" data-object-id={o.id}>
              <span className="tag-card-icon" aria-hidden="true">
                {iconOf(o)}
              </span>
              <span className="tag-title">{o.title || t("tags.untitled")}</span>
              <span className="tag-type">{typeName(o.type)}</span>
              <span className="tag-updated">{updated(o)}</span>
              <button type="button" className="tag-open" onClick={() => open(o)} data-testid="tag-open">
                {t("tags.open")}
                <span aria-hidden="true">→</span>
              </button>
            </li>
          ))}
        </ul>
      ) : null}
    </section>
  );
}

// The command palette, quick jump and the shortcuts help, and the one window-wide key
// handler that opens them and runs the other global shortcuts.
import {
  startTransition,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type KeyboardEvent as ReactKeyboardEvent,
  type ReactNode,
} from "react";
import { createPortal } from "react-dom";
import { useTranslation } from "react-i18next";
import { useLocation, useNavigate } from "react-router";
import { invoke } from "../../bridge/client";
import type { ObjectView } from "../../bridge/commands.gen";
import { builtinType } from "../../model/builtinTypes";
import { settingsStorage } from "../../platform/storage";
import { OPEN_OBJECT_EVENT } from "../../routes/openObject";
import { listScope, readRecent, UI_STATE_EVENT } from "../sidebar/lists";
import { useCurrentUserId } from "../workspace/currentUser";
import { useWorkspaceActions, useWorkspaceMeta, useWorkspaceObjects } from "../workspace/WorkspaceProvider";
import {
  contentRows,
  filterRows,
  highlightParts,
  moveHighlight,
  parseRecentCreates,
  PINNED_WIDGETS_KEY,
  readPinnedWidgets,
  recentlyCreatedRows,
  recentlyOpenedRows,
  recentObjects,
  relativeTime,
  shortDateParts,
  titleIndex,
  titleMatches,
  togglePinnedWidget,
  subsequenceMatch,
  type ContentHit,
  type JumpRow,
} from "./model";
import { isMac, keyLabel, SHORTCUT_GROUPS } from "./shortcuts";
import { warmPaletteFonts } from "./fontWarmup";
import "./palette.css";

export type OverlayName = "palette" | "quickJump" | "help";

// Template entries (and any later kind of entry) plug in here: a source gives the
// palette's extra entries for the current query, listed between the actions and the objects.
export interface PaletteEntry {
  key: string;
  label: string;
  description?: string;
  hint?: string;
  icon?: string | null;
  run(): void | Promise<void>;
}
export interface PaletteSourceContext {
  query: string;
  workspaceId: string | null;
  objects: readonly ObjectView[];
}
export interface PaletteSource {
  id: string;
  /** "actions" are listed with the actions; "templates" under their own heading. */
  section: "actions" | "templates";
  entries(context: PaletteSourceContext): PaletteEntry[];
}
const sources = new Map<string, PaletteSource>();
export function registerPaletteSource(source: PaletteSource): () => void {
  sources.set(source.id, source);
  return () => {
    if (sources.get(source.id) === source) sources.delete(source.id);
  };
}

/** Opens an object the way every part of the app does: through the open-object event. */
export function openObject(object: Pick<ObjectView, "id" | "type" | "title">): void {
  window.dispatchEvent(
    new CustomEvent(OPEN_OBJECT_EVENT, {
      detail: { objectId: object.id, objectType: object.type, title: object.title ?? "", path: `/object/${encodeURIComponent(object.id)}`, mode: "navigate" },
    }),
  );
}

const OVERLAY_EVENT = "quorel:toggleOverlay";
/** Opens or closes one of the overlays from anywhere (a menu, a button). */
export function toggleOverlay(name: OverlayName): void {
  window.dispatchEvent(new CustomEvent(OVERLAY_EVENT, { detail: name }));
}

function isTyping(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  const tag = target.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || target.isContentEditable;
}

type Translate = (key: string, options?: Record<string, unknown>) => string;
// A lookup costs i18next a good part of a millisecond, and an opening of the palette asks
// for some thirty texts (its actions, sections, every row's type and age), nearly all of them
// the same as the time before. Kept per translation function, which changes with the
// language; a text not found (its key) is never kept.
const translated = new WeakMap<object, Map<string, string>>();
function useCachedT(): Translate {
  const { t } = useTranslation();
  return useMemo(() => {
    let texts = translated.get(t);
    if (!texts) translated.set(t, (texts = new Map()));
    const kept = texts;
    const lookUp = t as unknown as (key: string, options?: Record<string, unknown>) => unknown;
    return (key, options) => {
      const id = options ? `${key}\u0000${JSON.stringify(options)}` : key;
      let text = kept.get(id);
      if (text === undefined) {
        text = String(lookUp(key, options));
        if (text !== key) kept.set(id, text);
      }
      return text;
    };
  }, [t]);
}

function useTypeLabel(): (type: string) => string {
  const t = useCachedT();
  const { objectTypes } = useWorkspaceObjects();
  return useCallback(
    (type: string) => {
      const known = builtinType(type);
      if (known) return t(known.labelKey);
      const custom = objectTypes.find((ot) => `custom:${ot.id}` === type || ot.id === type || ot.name === type);
      return custom?.name || t("quickJump.object");
    },
    [t, objectTypes],
  );
}

function useRelative(): (iso: string) => string {
  const { t: plain } = useTranslation();
  const t = useCachedT();
  return useCallback(
    (iso: string) => {
      const r = relativeTime(iso);
      switch (r.key) {
        case "justNow":
          return t("relativeTime.justNow");
        case "minutesAgo":
          return t("relativeTime.minutesAgo", { m: r.count });
        case "hoursAgo":
          return t("relativeTime.hoursAgo", { h: r.count });
        case "daysAgo":
          return t("relativeTime.daysAgo", { d: r.count });
        default:
          return plain("relativeTime.date", shortDateParts(r.date, plain("relativeTime.months")));
      }
    },
    [t, plain],
  );
}

function Highlighted({ text, query }: { text: string; query: string }) {
  const parts = highlightParts(text, query);
  if (!parts) return <>{text}</>;
  return (
    <>
      {parts.before}
      <mark className="pal-mark">{parts.match}</mark>
      {parts.after}
    </>
  );
}

function ObjectIcon({ icon, type }: { icon: string | null; type: string }) {
  const known = builtinType(type);
  const shown = icon || known?.icon;
  return (
    <span className="pal-icon" aria-hidden="true">
      {shown ? shown : <span className="pal-dot" style={{ background: known?.color ?? "var(--muted)" }} />}
    </span>
  );
}

function PinIcon() {
  return (
    <svg width="14" height="14" viewBox="0 0 16 16" aria-hidden="true" focusable="false">
      <path d="M6 1.5h4l-.5 4 2.5 2.5v1.5H8.75V15h-1.5V9.5H4V8l2.5-2.5z" fill="currentColor" />
    </svg>
  );
}

// Drawn rather than typed: a symbol outside the interface font sends the browser through
// its font fallback on the first open, which alone took longer than the whole palette.
function SearchIcon() {
  return (
    <svg className="pal-search-icon" width="18" height="18" viewBox="0 0 16 16" aria-hidden="true" focusable="false">
      <circle cx="6.75" cy="6.75" r="4.75" fill="none" stroke="currentColor" strokeWidth="1.5" />
      <path d="M10.25 10.25 14 14" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" />
    </svg>
  );
}

function GearIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" focusable="false">
      <path
        fill="currentColor"
        fillRule="evenodd"
        d="M6.9 1h2.2l.35 1.9c.45.15.87.4 1.25.7l1.82-.66 1.1 1.9-1.47 1.25c.1.47.1.95 0 1.42l1.47 1.25-1.1 1.9-1.82-.66c-.38.3-.8.55-1.25.7L9.1 15H6.9l-.35-1.9a4.6 4.6 0 0 1-1.25-.7l-1.82.66-1.1-1.9 1.47-1.25a3.4 3.4 0 0 1 0-1.42L2.38 5.24l1.1-1.9 1.82.66c.38-.3.8-.55 1.25-.7zM8 10.2a2.2 2.2 0 1 0 0-4.4 2.2 2.2 0 0 0 0 4.4z"
      />
    </svg>
  );
}

function Overlay({
  label,
  onClose,
  children,
  className,
  standby = false,
}: {
  label: string;
  onClose: () => void;
  children: ReactNode;
  className?: string;
  /** Drawn and laid out but unseen, unreachable and out of the accessibility tree. */
  standby?: boolean;
}) {
  return (
    <div
      className={`pal-backdrop${standby ? " pal-standby" : ""}`}
      data-testid={standby ? undefined : "overlay-backdrop"}
      aria-hidden={standby || undefined}
      inert={standby}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        className={`pal-dialog ${className ?? ""}`}
        // No role while waiting: screens ask whether a dialog is open (focus mode's Escape).
        role={standby ? undefined : "dialog"}
        aria-modal={standby ? undefined : "true"}
        aria-label={standby ? undefined : label}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            onClose();
          }
        }}
      >
        {children}
      </div>
    </div>
  );
}

interface Row {
  key: string;
  section: string;
  label: ReactNode;
  sub?: ReactNode;
  icon: ReactNode;
  object?: ObjectView;
  run(): void;
}

const SEARCH_DELAY_MS = 300;

function CommandPalette({
  onClose,
  userId,
  initialQuery = "",
  shown = true,
}: {
  onClose: () => void;
  userId: string | null;
  initialQuery?: string;
  /**
   * False while it waits, unseen, for the next opening: kept drawn for the entries it
   * would open with, so an opening only shows it; nothing of it may be found as the palette.
   */
  shown?: boolean;
}) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const meta = useWorkspaceMeta();
  const { objects, objectsById } = useWorkspaceObjects();
  const actions = useWorkspaceActions();
  const typeLabel = useTypeLabel();
  const relative = useRelative();
  const text = useCachedT();
  const [query, setQuery] = useState(initialQuery);
  const [hits, setHits] = useState<ContentHit[]>([]);
  const [searching, setSearching] = useState(false);
  const [searchError, setSearchError] = useState<string | null>(null);
  const [highlight, setHighlight] = useState(0);
  // Read again at every opening: the sidebar pins and unpins while the palette waits.
  const [pinnedVersion, setPinnedVersion] = useState(0);
  const pinned = useMemo(() => {
    void pinnedVersion;
    return readPinnedWidgets(settingsStorage().getItem(PINNED_WIDGETS_KEY));
  }, [pinnedVersion, shown]);
  const [error, setError] = useState<string | null>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);

  // Each opening starts afresh: closing puts the waiting palette back to its empty query.
  useLayoutEffect(() => {
    if (shown) {
      inputRef.current?.focus({ preventScroll: true });
      return;
    }
    setQuery(initialQuery);
    setHits((h) => (h.length === 0 ? h : []));
    setSearching(false);
    setSearchError(null);
    setError(null);
    setHighlight(0);
    if (listRef.current) listRef.current.scrollTop = 0;
  }, [shown, initialQuery]);

  // Content search 300 ms after the query last changed; a newer query abandons the
  // older one in the engine too (same channel).
  useEffect(() => {
    setSearchError(null);
    if (query === "" || !meta.workspaceId) {
      // Kept as they are when already empty: a new empty list would render the palette again.
      setHits((h) => (h.length === 0 ? h : []));
      setSearching(false);
      return;
    }
    let current = true;
    setSearching(true);
    const timer = window.setTimeout(() => {
      invoke("searchObjects", { workspaceId: meta.workspaceId as string, query, channel: "palette" })
        .then((r) => {
          if (!current || r.cancelled) return;
          setHits(r.content.map((h) => ({ id: h.id, snippet: h.snippet ?? "" })));
          setSearching(false);
        })
        .catch((err: unknown) => {
          if (!current) return;
          setSearchError(err instanceof Error ? err.message : String(err));
          setHits([]);
          setSearching(false);
        });
    }, SEARCH_DELAY_MS);
    return () => {
      current = false;
      window.clearTimeout(timer);
    };
  }, [query, meta.workspaceId]);

  // Read again at every opening: pages visited since the last one are listed first.
  const recent = useMemo(() => {
    void shown;
    return recentObjects(readRecent(settingsStorage(), userId), objectsById);
  }, [userId, objectsById, shown]);

  const create = useCallback(
    async (type: string) => {
      try {
        const created = await actions.addObject(type, "", null);
        await actions.refresh();
        onClose();
        openObject(created);
      } catch (err) {
        setError(t("palette.createFailed", { message: err instanceof Error ? err.message : String(err) }));
      }
    },
    [actions, onClose, t],
  );

  const rows = useMemo<Row[]>(() => {
    const out: Row[] = [];
    const actionList: { key: string; label: string; description: string; icon: ReactNode; run(): void }[] = [
      { key: "new-page", label: text("palette.newPage"), description: text("palette.newPageDescription"), icon: "+", run: () => void create("page") },
      { key: "new-task", label: text("palette.newTask"), description: text("palette.newTaskDescription"), icon: "+", run: () => void create("task") },
      {
        key: "settings",
        label: text("palette.settings"),
        description: text("palette.settingsDescription"),
        icon: <GearIcon />,
        run: () => {
          onClose();
          void navigate("/settings");
        },
      },
    ];
    const context: PaletteSourceContext = { query, workspaceId: meta.workspaceId, objects };
    const extra = [...sources.values()];
    for (const source of extra.filter((s) => s.section === "actions"))
      for (const e of source.entries(context))
        actionList.push({ key: `${source.id}:${e.key}`, label: e.label, description: e.description ?? "", icon: e.icon ?? "+", run: () => void e.run() });
    for (const a of actionList) {
      if (query !== "" && !subsequenceMatch(query, a.label) && !subsequenceMatch(query, a.description)) continue;
      out.push({
        key: `action:${a.key}`,
        section: text("palette.actions"),
        label: <Highlighted text={a.label} query={query} />,
        sub: a.description,
        icon: <span className="pal-icon" aria-hidden="true">{a.icon}</span>,
        run: a.run,
      });
    }
    for (const source of extra.filter((s) => s.section === "templates"))
      for (const e of source.entries(context))
        out.push({
          key: `template:${source.id}:${e.key}`,
          section: text("palette.templates"),
          label: <Highlighted text={e.label} query={query} />,
          sub: e.hint ?? text("palette.templateHint"),
          icon: <ObjectIcon icon={e.icon ?? null} type="template" />,
          run: () => {
            onClose();
            void e.run();
          },
        });
    const objectRow = (o: ObjectView, section: string, snippet?: string): Row => ({
      key: `${section}:${o.id}`,
      section,
      object: o,
      label: <Highlighted text={o.title || text("palette.untitled")} query={query} />,
      sub: snippet !== undefined ? <Highlighted text={snippet} query={query} /> : `${typeLabel(o.type)} · ${relative(o.updated_at)}`,
      icon: <ObjectIcon icon={o.icon} type={o.type} />,
      run: () => {
        onClose();
        openObject(o);
      },
    });
    if (query === "") {
      for (const o of recent) out.push(objectRow(o, text("palette.recent")));
    } else {
      const titles = titleMatches(titleIndex(objects), query);
      for (const o of titles) out.push(objectRow(o, text("palette.titles")));
      for (const c of contentRows(hits, titles, objectsById)) out.push(objectRow(c.object, text("palette.inContent"), c.snippet));
    }
    return out;
  }, [text, query, meta.workspaceId, objects, objectsById, recent, hits, create, navigate, onClose, typeLabel, relative]);

  useEffect(() => setHighlight(0), [rows.length]);
  useEffect(() => {
    listRef.current?.querySelector<HTMLElement>(`[data-index="${highlight}"]`)?.scrollIntoView({ block: "nearest" });
  }, [highlight]);

  const onKeyDown = (e: ReactKeyboardEvent) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setHighlight((h) => moveHighlight(h, rows.length, e.key === "ArrowDown" ? 1 : -1));
    } else if (e.key === "Enter") {
      e.preventDefault();
      rows[highlight]?.run();
    }
  };

  const togglePin = (o: ObjectView) => {
    const next = togglePinnedWidget(pinned, o.id, o.title || t("palette.untitled"));
    settingsStorage().setItem(PINNED_WIDGETS_KEY, JSON.stringify(next));
    window.dispatchEvent(new Event(UI_STATE_EVENT));
    setPinnedVersion((v) => v + 1);
  };

  const contentSection = t("palette.inContent");
  const showContentSpinner = searching && query !== "";
  let lastSection = "";
  return (
    <Overlay label={t("palette.label")} onClose={onClose} className="pal-palette" standby={!shown}>
      <div className="pal-search">
        <SearchIcon />
        <input
          ref={inputRef}
          className="pal-input"
          data-testid={shown ? "palette-input" : undefined}
          placeholder={t("palette.placeholder")}
          aria-label={t("palette.placeholder")}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={onKeyDown}
          role={shown ? "combobox" : undefined}
          aria-expanded={shown ? "true" : undefined}
          aria-controls={shown ? "pal-list" : undefined}
          aria-activedescendant={shown && rows[highlight] ? `pal-row-${highlight}` : undefined}
        />
      </div>
      <div className="pal-list" id={shown ? "pal-list" : undefined} role={shown ? "listbox" : undefined} ref={listRef} data-testid={shown ? "palette-list" : undefined}>
        {rows.map((row, i) => {
          const heading = row.section !== lastSection ? row.section : null;
          lastSection = row.section;
          const isPinned = row.object ? pinned.some((w) => w.objectId === row.object?.id) : false;
          return (
            <div key={row.key}>
              {heading ? (
                <div className="pal-section" role="presentation">
                  {heading}
                  {heading === contentSection && showContentSpinner ? <span className="pal-spinner" aria-hidden="true" /> : null}
                </div>
              ) : null}
              <div
                id={shown ? `pal-row-${i}` : undefined}
                data-index={i}
                role={shown ? "option" : undefined}
                aria-selected={shown ? i === highlight : undefined}
                className={`pal-row${i === highlight ? " active" : ""}`}
                data-testid={shown ? (row.object ? `palette-object-${row.object.id}` : `palette-${row.key}`) : undefined}
                onMouseMove={() => setHighlight(i)}
                onClick={() => row.run()}
              >
                {row.icon}
                <span className="pal-text">
                  <span className="pal-label">{row.label}</span>
                  {row.sub ? <span className="pal-sub">{row.sub}</span> : null}
                </span>
                {row.object ? (
                  <button
                    type="button"
                    className={`pal-pin${isPinned ? " pinned" : ""}`}
                    aria-label={isPinned ? t("palette.unpin") : t("palette.pin")}
                    title={isPinned ? t("palette.unpin") : t("palette.pin")}
                    aria-pressed={isPinned}
                    onClick={(e) => {
                      e.stopPropagation();
                      if (row.object) togglePin(row.object);
                    }}
                  >
                    <PinIcon />
                  </button>
                ) : null}
              </div>
            </div>
          );
        })}
        {query !== "" && showContentSpinner && !rows.some((r) => r.section === contentSection) ? (
          <div className="pal-section" data-testid="palette-searching">
            {rows.length === 0 ? t("palette.searching") : contentSection}
            <span className="pal-spinner" aria-hidden="true" />
          </div>
        ) : null}
        {query !== "" && rows.length === 0 && !searching ? (
          <div className="pal-empty" data-testid="palette-no-results">
            {t("palette.noResults", { query })}
          </div>
        ) : null}
        {searchError ? <div className="pal-error">{t("palette.searchFailed", { message: searchError })}</div> : null}
        {error ? <div className="pal-error">{error}</div> : null}
      </div>
    </Overlay>
  );
}

function QuickJump({ onClose, userId }: { onClose: () => void; userId: string | null }) {
  const { t } = useTranslation();
  const { objects, objectsById } = useWorkspaceObjects();
  const typeLabel = useTypeLabel();
  const relative = useRelative();
  const [filter, setFilter] = useState("");
  const [highlight, setHighlight] = useState(0);
  const [version, setVersion] = useState(0);

  useEffect(() => {
    const reread = () => setVersion((v) => v + 1);
    window.addEventListener("storage", reread);
    window.addEventListener(UI_STATE_EVENT, reread);
    return () => {
      window.removeEventListener("storage", reread);
      window.removeEventListener(UI_STATE_EVENT, reread);
    };
  }, []);

  const sections = useMemo(() => {
    void version;
    const storage = settingsStorage();
    const opened = recentlyOpenedRows(readRecent(storage, userId), objectsById);
    const creates = parseRecentCreates(storage.getItem(`quorel:recent-creates:${listScope(storage, userId)}`));
    const created = recentlyCreatedRows(objects, creates, userId);
    const label = (r: JumpRow) => typeLabel(r.objectType);
    const untitled = t("palette.untitled");
    return [
      { key: "opened", title: t("quickJump.recentlyOpened"), rows: filterRows(opened, filter, label, untitled) },
      { key: "created", title: t("quickJump.recentlyCreated"), rows: filterRows(created, filter, label, untitled) },
    ].filter((s) => s.rows.length > 0);
  }, [version, userId, objects, objectsById, filter, typeLabel, t]);

  const flat = sections.flatMap((s) => s.rows);
  useEffect(() => setHighlight(0), [flat.length]);

  const open = (r: JumpRow) => {
    onClose();
    openObject({ id: r.id, type: r.objectType, title: r.title });
  };
  const onKeyDown = (e: ReactKeyboardEvent) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setHighlight((h) => moveHighlight(h, flat.length, e.key === "ArrowDown" ? 1 : -1));
    } else if (e.key === "Enter") {
      e.preventDefault();
      const r = flat[highlight];
      if (r) open(r);
    }
  };

  let index = -1;
  return (
    <Overlay label={t("quickJump.title")} onClose={onClose} className="pal-jump">
      <div className="pal-head">{t("quickJump.title")}</div>
      <div className="pal-search">
        <SearchIcon />
        <input
          autoFocus
          className="pal-input"
          data-testid="quickjump-input"
          placeholder={t("quickJump.placeholder")}
          aria-label={t("quickJump.placeholder")}
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
          onKeyDown={onKeyDown}
        />
      </div>
      <div className="pal-list" role="listbox" data-testid="quickjump-list">
        {sections.map((s) => (
          <div key={s.key} data-testid={`quickjump-${s.key}`}>
            <div className="pal-section">{s.title}</div>
            {s.rows.map((r) => {
              index += 1;
              const i = index;
              return (
                <div
                  key={`${s.key}:${r.id}`}
                  role="option"
                  aria-selected={i === highlight}
                  className={`pal-row${i === highlight ? " active" : ""}`}
                  data-testid={`quickjump-row-${r.id}`}
                  onMouseMove={() => setHighlight(i)}
                  onClick={() => open(r)}
                >
                  <ObjectIcon icon={r.icon} type={r.objectType} />
                  <span className="pal-text">
                    <span className="pal-label">{r.title || t("palette.untitled")}</span>
                    <span className="pal-sub">
                      {typeLabel(r.objectType)} · {relative(r.at)}
                    </span>
                  </span>
                </div>
              );
            })}
          </div>
        ))}
        {flat.length === 0 ? (
          <div className="pal-empty" data-testid="quickjump-empty">
            {filter === "" ? t("quickJump.empty") : t("quickJump.noMatch")}
          </div>
        ) : null}
      </div>
      <div className="pal-footer">{t("quickJump.footer", { shortcut: keyLabel(["mod", "shift", "O"], isMac()) })}</div>
    </Overlay>
  );
}

function ShortcutsHelp({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const mac = isMac();
  const platform = mac ? t("shortcuts.mac") : /win/i.test(navigator.platform) ? t("shortcuts.pcWindows") : t("shortcuts.pcLinux");
  const closeRef = useRef<HTMLButtonElement>(null);
  useEffect(() => closeRef.current?.focus(), []);
  return (
    <Overlay label={t("shortcuts.title")} onClose={onClose} className="pal-help">
      <div className="pal-help-head">
        <h2>{t("shortcuts.title")}</h2>
        <span className="pal-platform" data-testid="shortcuts-platform">
          {platform}
        </span>
        <button type="button" ref={closeRef} className="pal-close" onClick={onClose} aria-label={t("shortcuts.close")}>
          ×
        </button>
      </div>
      <div className="pal-help-groups" data-testid="shortcuts-help">
        {[SHORTCUT_GROUPS.slice(0, 3), SHORTCUT_GROUPS.slice(3)].map((column, c) => (
          <div key={c} className="pal-help-column">
            {column.map((g) => (
              <section key={g.key} className="pal-help-group">
                <h3>{t(`shortcuts.groups.${g.key}`)}</h3>
                <dl>
                  {g.items.map((item) => (
                    <div key={item.text} className="pal-help-row">
                      <dt>{t(`shortcuts.keys.${item.text}`)}</dt>
                      <dd>
                        {item.keys.map((combo, ci) => (
                          <span key={ci} className="pal-combo">
                            {combo.map((k, ki) => (
                              <kbd key={ki}>{k === "click" ? t("shortcuts.keys.click") : keyLabel([k], mac)}</kbd>
                            ))}
                          </span>
                        ))}
                      </dd>
                    </div>
                  ))}
                </dl>
              </section>
            ))}
          </div>
        ))}
      </div>
    </Overlay>
  );
}

// Which overlay is open lives outside the component: the frame below the workspace
// provider may mount again while the workspace loads, and an overlay opened just then
// must stay open.
let openOverlay: OverlayName | null = null;
// Where the keyboard was before an overlay took it: taken as the overlay is asked for,
// since an overlay focuses its own field as it is drawn, before any effect could look.
let returnFocus: HTMLElement | null = null;
const overlayListeners = new Set<() => void>();
function setOpen(next: OverlayName | null | ((current: OverlayName | null) => OverlayName | null)): void {
  const before = openOverlay;
  openOverlay = typeof next === "function" ? next(openOverlay) : next;
  if (before === null && openOverlay !== null) returnFocus = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  for (const l of overlayListeners) l();
}
function subscribeOverlay(listener: () => void): () => void {
  overlayListeners.add(listener);
  return () => overlayListeners.delete(listener);
}

// Mounting the palette inside the key press (its elements, styles, layout and text shapes,
// React's listeners on the body) took most of an opening's time. Right after the frame's
// first paint the palette is drawn unseen and inert at the end of the body and kept there,
// up to date with the workspace: an opening reads the recent list again and shows it.
// Not when the window is idle: that came only after the first key of a user who presses
// Ctrl+K as soon as the frame shows.
function afterPaint(run: () => void): () => void {
  let timer = 0;
  const frame = requestAnimationFrame(() => {
    timer = window.setTimeout(run, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    window.clearTimeout(timer);
  };
}

/** The overlays and the global key handler; mounted once inside the main layout. */
export function GlobalOverlays() {
  const navigate = useNavigate();
  // Read here, once for the frame: an overlay that asked itself would start every opening
  // with a bridge call and show the signed-out lists until it answered.
  const userId = useCurrentUserId();
  const open = useSyncExternalStore(subscribeOverlay, () => openOverlay);
  const toggle = useCallback((name: OverlayName) => setOpen((o) => (o === name ? null : name)), []);
  const close = useCallback(() => setOpen(null), []);

  useEffect(() => {
    if (open || !returnFocus) return;
    const target = returnFocus;
    returnFocus = null;
    // The keyboard goes back where it was, unless what the overlay ran moved it elsewhere
    // (a page it opened focuses its own title).
    const active = document.activeElement;
    const left = !active || active === document.body || active.closest(".pal-backdrop") !== null;
    if (left && target.isConnected) target.focus();
  }, [open]);

  const [standby, setStandby] = useState(false);
  // Started as the frame commits: the fonts are being opened on another thread while the
  // frame paints.
  useLayoutEffect(() => warmPaletteFonts(), []);
  useEffect(() => afterPaint(() => setStandby(true)), []);
  useEffect(() => {
    if (open === "palette") setStandby(true);
  }, [open]);

  // Bound as the frame is committed, so keys pressed as soon as the frame shows are heard.
  useLayoutEffect(() => {
    const onToggle = (e: Event) => {
      const name = (e as CustomEvent<unknown>).detail;
      if (name === "palette" || name === "quickJump" || name === "help") toggle(name);
    };
    const onKey = (e: KeyboardEvent) => {
      const mod = e.ctrlKey || e.metaKey;
      // Letters are compared lower-cased: with Shift held, most systems report the
      // capital letter, and Ctrl+Shift+O must still open quick jump.
      const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
      const typing = isTyping(e.target);
      let handled = true;
      if (mod && !e.shiftKey && !e.altKey && key === "k") toggle("palette");
      else if (mod && e.shiftKey && !e.altKey && key === "o") toggle("quickJump");
      else if ((mod && !e.altKey && key === "/") || (!mod && !e.altKey && key === "?" && !typing)) toggle("help");
      else if (mod && !e.shiftKey && !e.altKey && key === ",") {
        setOpen(null);
        void navigate("/settings");
      } else if (key === "Backspace" && !mod && !e.shiftKey && !e.altKey && !typing && !open) void navigate(-1);
      else handled = false;
      if (handled) e.preventDefault();
    };
    window.addEventListener(OVERLAY_EVENT, onToggle);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener(OVERLAY_EVENT, onToggle);
      window.removeEventListener("keydown", onKey);
    };
  }, [toggle, navigate, open]);

  // The desktop smoke test's screenshots open an overlay with ?overlay=… in the address
  // (the palette with a query typed in with &q=…, opened afresh when the query changes).
  const { search } = useLocation();
  const [addressQuery, setAddressQuery] = useState("");
  useEffect(() => {
    if (!open) setAddressQuery("");
  }, [open]);
  useEffect(() => {
    const params = new URLSearchParams(search);
    const name = params.get("overlay");
    if (name === "palette" || name === "quickJump" || name === "help") {
      setAddressQuery(params.get("q") ?? "");
      setOpen(name);
    }
  }, [search]);

  // Drawn at the end of the body, not inside the frame's grid: an element added to the grid
  // has it lay out the sidebar and the screen again, which took most of an opening's time.
  const paletteShown = open === "palette";
  const palette =
    paletteShown || standby
      ? createPortal(<CommandPalette key={addressQuery} onClose={close} userId={userId} initialQuery={addressQuery} shown={paletteShown} />, document.body)
      : null;
  let other: ReactNode = null;
  if (open === "quickJump") other = createPortal(<QuickJump onClose={close} userId={userId} />, document.body);
  else if (open === "help") other = createPortal(<ShortcutsHelp onClose={close} />, document.body);
  return (
    <>
      {palette}
      {other}
    </>
  );
}

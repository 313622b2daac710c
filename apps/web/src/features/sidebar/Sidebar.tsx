import { AccountMenu } from "../auth/AccountMenu";
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { NavLink, useNavigate } from "react-router";
import { invoke } from "../../bridge";
import { settingsStorage } from "../../platform/storage";
import { useCurrentUserId } from "../workspace/currentUser";
import { useWorkspaceActions, useWorkspaceMeta, useWorkspaceObjects } from "../workspace/WorkspaceProvider";
import { readFavorites, readFlagged, readPinned, readRecent, toggleFavorite, toggleFlagged, togglePinned, UI_STATE_EVENT } from "./lists";
import {
  CHAT_ROUTE,
  flattenRows,
  HIDDEN_SECTIONS_KEY,
  isSectionOpen,
  moveEntry,
  NAV_ITEMS,
  NAV_ORDER_KEY,
  openStateKey,
  PINNED_FIX_KEY,
  PREFERENCES_KEY,
  readEntryOrder,
  readNavOrder,
  SECTION_ORDER_KEY,
  type Row,
} from "./model";
import { TypeLinks } from "../explorer/TypeLinks";
import { WorkspaceSwitcher } from "./WorkspaceSwitcher";
import "./sidebar.css";

export const ROW_HEIGHT = 30;
const OVERSCAN = 8;

/** Navigation items whose screens exist; the others stay hidden until theirs do. */
export const AVAILABLE_NAV = new Set(["home", "oppgaver", "papirkurv", "tags", "innstillinger"]);

function readHidden(): Set<string> {
  try {
    const value: unknown = JSON.parse(settingsStorage().getItem(HIDDEN_SECTIONS_KEY) ?? "[]");
    return new Set(Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : []);
  } catch {
    return new Set();
  }
}

function readShowTaskLists(): boolean {
  try {
    const prefs: unknown = JSON.parse(settingsStorage().getItem(PREFERENCES_KEY) ?? "{}");
    const value = prefs && typeof prefs === "object" ? (prefs as Record<string, unknown>).sidebarShowTaskLists : undefined;
    return value !== false;
  } catch {
    return true;
  }
}

function saveOrder(order: string[]): void {
  settingsStorage().setItem(SECTION_ORDER_KEY, JSON.stringify(order));
  window.dispatchEvent(new Event(UI_STATE_EVENT));
}

/** Re-read on settings changes of the keys the sidebar is built from. */
function useStorageVersion(): number {
  const [version, setVersion] = useState(0);
  useEffect(() => {
    const onStorage = (event: Event) => {
      const key = event instanceof StorageEvent ? event.key : null;
      if (
        key === null ||
        key.startsWith("quorel:favorites") ||
        key.startsWith("quorel:flagged") ||
        key.startsWith("quorel:pinned") ||
        key.startsWith("quorel:recent") ||
        key.startsWith("quorel:ui:section:") ||
        key === SECTION_ORDER_KEY ||
        key === NAV_ORDER_KEY ||
        key === HIDDEN_SECTIONS_KEY ||
        key === PREFERENCES_KEY ||
        key === "quorel:lastWorkspace"
      )
        setVersion((v) => v + 1);
    };
    const bump = () => setVersion((v) => v + 1);
    window.addEventListener("storage", onStorage);
    window.addEventListener(UI_STATE_EVENT, bump);
    return () => {
      window.removeEventListener("storage", onStorage);
      window.removeEventListener(UI_STATE_EVENT, bump);
    };
  }, []);
  return version;
}

function useRecentlyEdited(workspaceId: string | null): string[] {
  const [ids, setIds] = useState<string[]>([]);
  useEffect(() => {
    if (!workspaceId) return setIds([]);
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const read = () => {
      clearTimeout(timer);
      // Edits come in bursts while typing: one read after they settle.
      timer = setTimeout(() => {
        invoke("getRecentlyEdited", { workspaceId }).then(
          (next) => live && setIds(next),
          () => undefined,
        );
      }, 150);
    };
    read();
    const events = ["quorel:objectsChanged", "quorel:contentChanged", "quorel:tasksChanged", "storage"];
    for (const e of events) window.addEventListener(e, read);
    return () => {
      live = false;
      clearTimeout(timer);
      for (const e of events) window.removeEventListener(e, read);
    };
  }, [workspaceId]);
  return ids;
}

type DrawnRow = Row | { kind: "empty"; key: string; sectionId: string };

export function Sidebar() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const userId = useCurrentUserId();
  const meta = useWorkspaceMeta();
  const { objectsById, spaceAssignments } = useWorkspaceObjects();
  const actions = useWorkspaceActions();
  const version = useStorageVersion();
  const recentlyEdited = useRecentlyEdited(meta.workspaceId);
  const [collapsedNodes, setCollapsedNodes] = useState<Set<string>>(new Set());
  const [error, setError] = useState<string | null>(null);
  const [dragging, setDragging] = useState<string | null>(null);
  const [showHidden, setShowHidden] = useState(false);
  const [menu, setMenu] = useState<{ objectId: string; top: number; left: number } | null>(null);
  useEffect(() => {
    if (!menu) return;
    const close = (event: Event) => {
      if (event instanceof KeyboardEvent && event.key !== "Escape") return;
      if (event instanceof MouseEvent && (event.target as Element | null)?.closest?.(".sb-menu")) return;
      setMenu(null);
    };
    document.addEventListener("mousedown", close);
    document.addEventListener("keydown", close);
    return () => {
      document.removeEventListener("mousedown", close);
      document.removeEventListener("keydown", close);
    };
  }, [menu]);
  const openMenu = (objectId: string, anchor: Element) => {
    const rect = anchor.getBoundingClientRect();
    setMenu({ objectId, top: rect.bottom + 2, left: Math.max(8, Math.min(rect.left, window.innerWidth - 220)) });
  };

  const { order, hidden, lists, navOrder, showTaskLists } = useMemo(() => {
    void version;
    const storage = settingsStorage();
    const read = readEntryOrder(storage);
    if (read.fixed) {
      storage.setItem(PINNED_FIX_KEY, "1");
      saveOrder(read.order);
    }
    return {
      order: read.order,
      hidden: readHidden(),
      navOrder: readNavOrder(storage.getItem(NAV_ORDER_KEY)),
      showTaskLists: readShowTaskLists(),
      lists: {
        favorites: readFavorites(storage, userId),
        flagged: readFlagged(storage, userId),
        pinned: readPinned(storage, userId).map((p) => p.id),
        recent: readRecent(storage, userId).map((r) => r.id),
      },
    };
  }, [version, userId, meta.workspaceId]);

  // Navigation entries follow the stored navigation order within the entry order's slots.
  const orderedEntries = useMemo(() => {
    const slots = order.filter((e) => e.startsWith("nav:"));
    const byNav = navOrder.map((id) => `nav:${id}`).filter((e) => slots.includes(e));
    let i = 0;
    return order.map((e) => (e.startsWith("nav:") ? byNav[i++] ?? e : e));
  }, [order, navOrder]);

  const rows = useMemo<DrawnRow[]>(() => {
    const storage = settingsStorage();
    void version;
    const flat = flattenRows({
      order: orderedEntries,
      visibleNav: AVAILABLE_NAV,
      hiddenSections: new Set([...hidden, "sharedWithMe"]),
      isOpen: (id) => isSectionOpen(storage, id),
      collapsedNodes,
      objects: objectsById,
      lists: { ...lists, recentlyEdited },
      spaceAssignments,
      showTaskLists,
    });
    const out: DrawnRow[] = [];
    for (const row of flat) {
      // The task lists under Tasks are not drawn in the sidebar yet (the tasks screen
      // has its own panel); their row would only leave a gap.
      if (row.kind === "task-lists") continue;
      out.push(row);
      if (row.kind === "widget-header" && row.expanded && row.empty)
        out.push({ kind: "empty", key: `empty:${row.sectionId}`, sectionId: row.sectionId });
    }
    return out;
  }, [orderedEntries, hidden, collapsedNodes, objectsById, lists, recentlyEdited, spaceAssignments, showTaskLists, version]);

  // Windowed drawing: only the rows in view (and a few around) are in the document.
  const scroller = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 800 });
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const update = () => setView({ top: el.scrollTop, height: el.clientHeight || 800 });
    update();
    el.addEventListener("scroll", update, { passive: true });
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(update);
    observer?.observe(el);
    return () => {
      el.removeEventListener("scroll", update);
      observer?.disconnect();
    };
  }, []);
  const first = Math.max(0, Math.floor(view.top / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(rows.length, Math.ceil((view.top + view.height) / ROW_HEIGHT) + OVERSCAN);

  const toggleSection = (sectionId: string, open: boolean) => {
    settingsStorage().setItem(openStateKey(sectionId), open ? "collapsed" : "open");
  };
  const hideSection = (sectionId: string) => {
    const next = [...readHidden(), sectionId];
    settingsStorage().setItem(HIDDEN_SECTIONS_KEY, JSON.stringify([...new Set(next)]));
    window.dispatchEvent(new Event(UI_STATE_EVENT));
  };
  const unhideSection = (sectionId: string) => {
    settingsStorage().setItem(HIDDEN_SECTIONS_KEY, JSON.stringify([...readHidden()].filter((s) => s !== sectionId)));
    window.dispatchEvent(new Event(UI_STATE_EVENT));
  };
  const move = useCallback(
    (entry: string, target: number | string) => {
      const next = moveEntry(order, entry, target);
      if (next.join() !== order.join()) saveOrder(next);
    },
    [order],
  );
  const onEntryKey = (event: ReactKeyboardEvent, entry: string) => {
    if (!event.altKey || (event.key !== "ArrowUp" && event.key !== "ArrowDown")) return;
    event.preventDefault();
    move(entry, event.key === "ArrowUp" ? -1 : 1);
    // Keep the moved entry under the keyboard.
    requestAnimationFrame(() => document.querySelector<HTMLElement>(`[data-entry="${CSS.escape(entry)}"]`)?.focus());
  };
  const dragProps = (entry: string) => ({
    draggable: true,
    onDragStart: (e: React.DragEvent) => {
      e.dataTransfer.setData("text/x-quorel-sidebar-entry", entry);
      e.dataTransfer.effectAllowed = "move";
      setDragging(entry);
    },
    onDragEnd: () => setDragging(null),
    onDragOver: (e: React.DragEvent) => {
      if (dragging && dragging !== entry) e.preventDefault();
    },
    onDrop: (e: React.DragEvent) => {
      e.preventDefault();
      const moved = e.dataTransfer.getData("text/x-quorel-sidebar-entry") || dragging;
      if (moved && moved !== entry) move(moved, entry);
      setDragging(null);
    },
  });

  const run = async (work: () => Promise<void>) => {
    setError(null);
    try {
      await work();
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    }
  };
  const newPage = (parentId: string | null) =>
    run(async () => {
      const created = await actions.addObject("page", "", parentId);
      if (parentId) setCollapsedNodes((s) => new Set([...s].filter((k) => !k.endsWith(`/${parentId}`))));
      await navigate(`/object/${created.id}`);
    });
  const newSpace = () =>
    run(async () => {
      const created = await actions.addObject("space", t("sidebar.newSpaceTitle"), null);
      await navigate(`/object/${created.id}`);
    });

  const drawRow = (row: DrawnRow, index: number) => {
    const style = { top: index * ROW_HEIGHT, height: ROW_HEIGHT };
    switch (row.kind) {
      case "divider":
        return <div key={row.key} className="sb-row sb-divider" style={style} role="separator" />;
      case "task-lists":
        return null;
      case "nav-item": {
        const def = NAV_ITEMS.find((n) => n.id === row.navId);
        const route = def?.route ?? CHAT_ROUTE;
        const entry = row.key;
        return (
          <div key={row.key} className={`sb-row${dragging === entry ? " sb-dragging" : ""}`} style={style} {...dragProps(entry)}>
            <NavLink
              to={route}
              end={route === "/"}
              className="sb-nav"
              data-testid={`sidebar-nav-${row.navId}`}
              data-entry={entry}
              onKeyDown={(e) => onEntryKey(e, entry)}
            >
              <span className="sb-dot" style={{ background: def?.color }} aria-hidden="true" />
              <span className="sb-label">{t(`sidebar.nav.${row.navId}` as "sidebar.nav.home")}</span>
              {row.count ? <span className="sb-count">{row.count}</span> : null}
            </NavLink>
          </div>
        );
      }
      case "widget-header": {
        const entry = row.sectionId;
        return (
          <div
            key={row.key}
            className={`sb-row sb-header${dragging === entry ? " sb-dragging" : ""}`}
            style={style}
            data-testid={`sidebar-section-${row.sectionId}`}
            {...dragProps(entry)}
          >
            <button
              type="button"
              className="sb-header-toggle"
              aria-expanded={row.expanded}
              data-entry={entry}
              title={t("sidebar.moveHint")}
              onClick={() => toggleSection(row.sectionId, row.expanded)}
              onKeyDown={(e) => onEntryKey(e, entry)}
            >
              <span className={`sb-chevron${row.expanded ? " open" : ""}`} aria-hidden="true" />
              <span className="sb-label">{t(`sidebar.sections.${row.sectionId}` as "sidebar.sections.pinned")}</span>
            </button>
            {row.sectionId === "spaces" ? (
              <button type="button" className="sb-icon" onClick={() => void newSpace()} aria-label={t("sidebar.newSpace")} title={t("sidebar.newSpace")} data-testid="sidebar-new-space">
                +
              </button>
            ) : null}
            <button
              type="button"
              className="sb-icon sb-hide"
              onClick={() => hideSection(row.sectionId)}
              aria-label={t("sidebar.hideSection", { section: t(`sidebar.sections.${row.sectionId}` as "sidebar.sections.pinned") })}
              title={t("sidebar.hide")}
            >
              ×
            </button>
          </div>
        );
      }
      case "empty":
        return (
          <div key={row.key} className="sb-row sb-empty" style={style} data-testid={`sidebar-empty-${row.sectionId}`}>
            {t(`sidebar.empty.${row.sectionId}` as "sidebar.empty.pinned")}
          </div>
        );
      case "tree-node": {
        const o = row.object;
        const nodeKey = `${row.sectionId}/${row.objectId}`;
        const title = o.title?.trim() ? o.title : t("object.untitled");
        return (
          <div
            key={row.key}
            className="sb-row sb-node"
            style={{ ...style, paddingLeft: 8 + row.depth * 14 }}
            data-testid="sidebar-node"
            data-object-id={o.id}
            data-section={row.sectionId}
            data-depth={row.depth}
          >
            <button
              type="button"
              className={`sb-twisty${row.hasChildren ? "" : " leaf"}`}
              aria-label={row.expanded ? t("sidebar.collapse") : t("sidebar.expand")}
              aria-expanded={row.hasChildren ? row.expanded : undefined}
              tabIndex={row.hasChildren ? 0 : -1}
              onClick={() =>
                setCollapsedNodes((s) => {
                  const next = new Set(s);
                  if (next.has(nodeKey)) next.delete(nodeKey);
                  else next.add(nodeKey);
                  return next;
                })
              }
            >
              <span className={`sb-chevron${row.expanded ? " open" : ""}`} aria-hidden="true" />
            </button>
            <NavLink
              to={`/object/${o.id}`}
              className="sb-link"
              title={title}
              onContextMenu={(e) => {
                e.preventDefault();
                openMenu(o.id, e.currentTarget);
              }}
              onKeyDown={(e) => {
                if (e.key === "ContextMenu" || (e.shiftKey && e.key === "F10")) {
                  e.preventDefault();
                  openMenu(o.id, e.currentTarget);
                }
              }}
            >
              {o.icon ? <span className="sb-icon-glyph">{o.icon}</span> : null}
              <span className={`sb-label${o.title?.trim() ? "" : " sb-untitled"}`}>{title}</span>
            </NavLink>
            <button
              type="button"
              className="sb-icon sb-add"
              aria-label={t("sidebar.moreFor", { title })}
              aria-haspopup="menu"
              title={t("sidebar.more")}
              data-testid="sidebar-node-menu"
              onClick={(e) => openMenu(o.id, e.currentTarget)}
            >
              ⋯
            </button>
            <button
              type="button"
              className="sb-icon sb-add"
              aria-label={t("sidebar.newPageIn", { title })}
              title={t("sidebar.newPage")}
              data-testid="sidebar-node-add"
              onClick={() => void newPage(o.id)}
            >
              +
            </button>
          </div>
        );
      }
    }
  };

  const hiddenList = [...hidden].filter((id) => id !== "sharedWithMe");
  return (
    <nav className="sidebar" aria-label={t("nav.label")} data-testid="main-nav">
      <WorkspaceSwitcher />
      <div className="sb-actions">
        <button type="button" className="sb-new" onClick={() => void newPage(null)} disabled={!meta.workspaceId} data-testid="sidebar-new-page">
          <span aria-hidden="true">+</span> {t("sidebar.newPage")}
        </button>
      </div>
      {error ? (
        <p className="sb-error error" role="alert">
          {error}
        </p>
      ) : null}
      <div className="sb-scroll" ref={scroller} data-testid="sidebar-rows" data-row-count={rows.length}>
        <div className="sb-canvas" style={{ height: rows.length * ROW_HEIGHT }}>
          {rows.slice(first, last).map((row, i) => drawRow(row, first + i))}
        </div>
      </div>
      <TypeLinks />
      {menu ? (
        <div className="sb-menu" role="menu" style={{ top: menu.top, left: menu.left }} data-testid="sidebar-menu">
          {(
            [
              ["favorites", lists.favorites.includes(menu.objectId), toggleFavorite],
              ["pinned", lists.pinned.includes(menu.objectId), togglePinned],
              ["flagged", lists.flagged.includes(menu.objectId), toggleFlagged],
            ] as const
          ).map(([list, on, toggle], index) => (
            <button
              key={list}
              type="button"
              role="menuitemcheckbox"
              aria-checked={on}
              autoFocus={index === 0}
              data-testid={`sidebar-menu-${list}`}
              onClick={() => {
                toggle(settingsStorage(), userId, menu.objectId);
                setMenu(null);
              }}
            >
              {t(on ? `sidebar.menu.${list}Off` : `sidebar.menu.${list}On`)}
            </button>
          ))}
        </div>
      ) : null}
      {hiddenList.length > 0 ? (
        <div className="sb-hidden">
          <button type="button" className="sb-hidden-toggle" aria-expanded={showHidden} onClick={() => setShowHidden((v) => !v)}>
            {t("sidebar.hiddenSections", { count: hiddenList.length })}
          </button>
          {showHidden ? (
            <ul>
              {hiddenList.map((id) => (
                <li key={id}>
                  <span>{t(`sidebar.sections.${id}` as "sidebar.sections.pinned")}</span>
                  <button type="button" onClick={() => unhideSection(id)}>
                    {t("sidebar.show")}
                  </button>
                </li>
              ))}
            </ul>
          ) : null}
        </div>
      ) : null}
      <div className="sb-account">
        <AccountMenu />
      </div>
    </nav>
  );
}

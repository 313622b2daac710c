// The status board: one column per status, cards in board order, drag and keyboard moves.
// Every change is handed to the screen, which asks the engine.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import type { Task, TaskList, TaskStatus } from "../../bridge";
import { ListIcon } from "./icons";
import {
  acceptStatusRename,
  CARD_HEIGHT,
  DONE_STATUS,
  LIST_PALETTE,
  moveCursor,
  nextWipLimit,
  planKeyboardMove,
  priorityBadge,
  readDragId,
  visibleRange,
  writeDrag,
  type BoardColumn,
  type BoardCursor,
  type BoardDisplay,
  type ColumnSettings,
} from "./model";
import { formatDue, Popover, QuickAdd, type NewTaskInput } from "./ui";

export interface BoardActions {
  open(id: string): void;
  drop(taskId: string, status: string, beforeId: string | null): void;
  moveMany(ids: string[], status: string): void;
  toggleDone(task: Task): void;
  create(status: string, input: NewTaskInput): Promise<void>;
  askDelete(task: Task): void;
  setColumn(status: string, change: Partial<ColumnSettings>): void;
  renameStatus(from: string, to: string): void;
  recolorStatus(status: string, color: string): void;
  removeStatus(status: string): void;
  addStatus(): void;
}

function isTypingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.isContentEditable || ["INPUT", "TEXTAREA", "SELECT", "BUTTON"].includes(target.tagName);
}

function TaskCard({
  task,
  list,
  display,
  focused,
  selected,
  today,
  actions,
  onFocus,
  cardRef,
  style,
}: {
  task: Task;
  list: TaskList | null;
  display: BoardDisplay;
  focused: boolean;
  selected: boolean;
  today: string;
  actions: BoardActions;
  onFocus(): void;
  cardRef(el: HTMLDivElement | null): void;
  style?: React.CSSProperties;
}) {
  const { t, i18n } = useTranslation();
  const [over, setOver] = useState(false);
  const done = task.status === DONE_STATUS;
  const badge = display.showPriority ? priorityBadge(task.priority) : null;
  const labels = display.showTags ? task.labels : [];
  const assignees = display.showAssignees ? task.assignees : [];
  const overdue = !done && task.due_date !== null && task.due_date.slice(0, 10) < today;
  return (
    <div
      ref={cardRef}
      className={`task-card${display.showCardBackgrounds ? "" : " plain"}${focused ? " focused" : ""}${selected ? " selected" : ""}${over ? " drop-before" : ""}${done ? " done" : ""}`}
      style={style}
      tabIndex={focused ? 0 : -1}
      role="listitem"
      aria-selected={selected}
      aria-label={task.title ?? ""}
      draggable
      onFocus={onFocus}
      onClick={(e) => {
        if (!isTypingTarget(e.target)) actions.open(task.id);
      }}
      onDragStart={(e) => writeDrag(e.dataTransfer, task)}
      onDragOver={(e) => {
        e.preventDefault();
        e.stopPropagation();
        e.dataTransfer.dropEffect = "move";
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={(e) => {
        e.preventDefault();
        e.stopPropagation();
        setOver(false);
        const id = readDragId(e.dataTransfer);
        if (id) actions.drop(id, task.status, task.id);
      }}
      data-testid="task-card"
      data-task-id={task.id}
      data-status={task.status}
    >
      <div className="task-card-top">
        <input
          type="checkbox"
          checked={done}
          aria-label={done ? t("tasks.board.markNotDone") : t("tasks.board.markDone")}
          onChange={() => actions.toggleDone(task)}
          onClick={(e) => e.stopPropagation()}
          data-testid="task-card-done"
        />
        <span className="task-card-title">{task.title}</span>
      </div>
      <div className="task-card-meta">
        {display.showTaskList && list ? (
          <span className="task-chip" style={{ borderColor: list.effective.color }} data-testid="task-card-list">
            <ListIcon icon={list.effective.icon} color={list.effective.color} name={list.name} size={12} />
            <span className="task-chip-text">{list.name}</span>
          </span>
        ) : null}
        {badge ? (
          <span className="task-priority" style={{ color: badge.color, borderColor: badge.color }} title={task.priority ?? ""}>
            {badge.label}
          </span>
        ) : null}
        {display.showDueDate && task.due_date ? (
          <span className={`task-due${overdue ? " overdue" : ""}`} data-testid="task-card-due">
            {formatDue(task.due_date, i18n.language)}
          </span>
        ) : null}
        {task.recurrence ? (
          <span className="task-repeat" title={t("tasks.board.recurring")} aria-label={t("tasks.board.recurring")}>
            ↻
          </span>
        ) : null}
        {labels.slice(0, 3).map((label) => (
          <span key={label} className="task-label">
            {label}
          </span>
        ))}
        {labels.length > 3 ? <span className="task-label">{t("tasks.board.more", { count: labels.length - 3 })}</span> : null}
        {assignees.slice(0, 3).map((a) => (
          <span key={a} className="task-assignee" title={a}>
            {a.charAt(0).toUpperCase()}
          </span>
        ))}
        {assignees.length > 3 ? <span className="task-assignee more">{t("tasks.board.more", { count: assignees.length - 3 })}</span> : null}
      </div>
      {display.showProgress && task.child_count > 0 && task.derived_progress !== null ? (
        <div className="task-progress-row" title={t("tasks.board.progress", { completed: task.completed_child_count, total: task.child_count, percentage: task.derived_progress })}>
          <div className="task-progress" role="progressbar" aria-valuenow={task.derived_progress} aria-valuemin={0} aria-valuemax={100}>
            <span style={{ width: `${task.derived_progress}%` }} />
          </div>
          <span>
            {task.completed_child_count}/{task.child_count}
          </span>
        </div>
      ) : null}
    </div>
  );
}

function ColumnHeader({
  column,
  statuses,
  collapsed,
  onCollapse,
  actions,
}: {
  column: BoardColumn;
  statuses: readonly TaskStatus[];
  collapsed: boolean;
  onCollapse(): void;
  actions: BoardActions;
}) {
  const { t } = useTranslation();
  const { status, settings } = column;
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState(status.id);
  const [limit, setLimit] = useState(settings.wipLimit === null ? "" : String(settings.wipLimit));
  useEffect(() => setLimit(settings.wipLimit === null ? "" : String(settings.wipLimit)), [settings.wipLimit]);
  const commitRename = () => {
    setRenaming(false);
    const accepted = acceptStatusRename(statuses, status.id, name);
    if (accepted) actions.renameStatus(status.id, accepted);
    else setName(status.id);
  };
  const commitLimit = () => {
    const next = nextWipLimit(settings.wipLimit, limit);
    setLimit(next === null ? "" : String(next));
    if (next !== settings.wipLimit) actions.setColumn(status.id, { wipLimit: next });
  };
  const count = column.tasks.length;
  return (
    <header className="task-column-header">
      <span className="task-status-dot" style={{ background: status.color }} aria-hidden="true" />
      {renaming ? (
        <input
          className="task-status-rename"
          value={name}
          autoFocus
          aria-label={t("tasks.board.renameStatus")}
          onChange={(e) => setName(e.target.value)}
          onBlur={commitRename}
          onKeyDown={(e) => {
            if (e.key === "Enter") commitRename();
            if (e.key === "Escape") {
              e.stopPropagation();
              setName(status.id);
              setRenaming(false);
            }
          }}
          data-testid="task-status-rename"
        />
      ) : (
        <h2 className="task-column-title" onDoubleClick={() => setRenaming(true)} title={status.id}>
          {status.id}
        </h2>
      )}
      <span
        className={`task-column-count${column.overLimit ? " over" : ""}`}
        title={column.overLimit ? t("tasks.board.overLimit") : undefined}
        data-testid="task-column-count"
      >
        {settings.wipLimit === null ? count : `${count} / ${settings.wipLimit}`}
      </span>
      <Popover label={t("tasks.board.columnMenu", { status: status.id })} button="⋯" testId="task-column-menu" align="right">
        {(close) => (
          <>
            <label className="tasks-menu-field">
              <span>{t("tasks.board.wipLimit")}</span>
              <input
                inputMode="numeric"
                value={limit}
                placeholder={t("tasks.board.noLimit")}
                onChange={(e) => setLimit(e.target.value)}
                onBlur={commitLimit}
                onKeyDown={(e) => e.key === "Enter" && commitLimit()}
                data-testid="task-column-wip"
              />
            </label>
            <label className="tasks-menu-check">
              <input
                type="checkbox"
                checked={settings.hideWhenEmpty}
                onChange={(e) => actions.setColumn(status.id, { hideWhenEmpty: e.target.checked })}
                data-testid="task-column-hide-empty"
              />
              <span>{t("tasks.board.hideWhenEmpty")}</span>
            </label>
            <div className="tasks-menu-caption">{t("tasks.board.statusColor")}</div>
            <div className="tasks-swatches">
              {LIST_PALETTE.map((color) => (
                <button
                  key={color}
                  type="button"
                  className="tasks-swatch"
                  style={{ background: color }}
                  aria-label={color}
                  aria-pressed={color === status.color}
                  onClick={() => actions.recolorStatus(status.id, color)}
                />
              ))}
            </div>
            <button type="button" role="menuitem" onClick={() => (close(), setRenaming(true))}>
              {t("tasks.board.renameStatus")}
            </button>
            <button type="button" role="menuitem" onClick={() => (close(), onCollapse())} data-testid="task-column-collapse">
              {collapsed ? t("tasks.board.expand") : t("tasks.board.collapse")}
            </button>
            <button type="button" role="menuitem" className="danger-text" disabled={statuses.length <= 1} onClick={() => (close(), actions.removeStatus(status.id))}>
              {t("tasks.board.removeStatus")}
            </button>
          </>
        )}
      </Popover>
    </header>
  );
}

export function Board({
  columns,
  statuses,
  listsById,
  display,
  today,
  actions,
}: {
  columns: BoardColumn[];
  statuses: readonly TaskStatus[];
  listsById: ReadonlyMap<string, TaskList>;
  display: BoardDisplay;
  today: string;
  actions: BoardActions;
}) {
  const { t } = useTranslation();
  const [cursor, setCursor] = useState<BoardCursor>({ column: 0, row: 0 });
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [addingIn, setAddingIn] = useState<string | null>(null);
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const [dropColumn, setDropColumn] = useState<string | null>(null);
  const [scrollTops, setScrollTops] = useState<Record<string, number>>({});
  const [viewport, setViewport] = useState(600);
  const cards = useRef(new Map<string, HTMLDivElement>());
  const bodies = useRef(new Map<string, HTMLDivElement>());
  const boardRef = useRef<HTMLDivElement>(null);
  const focusWanted = useRef(false);

  // Selections of cards that left the board are dropped.
  useEffect(() => {
    const present = new Set(columns.flatMap((c) => c.tasks.map((task) => task.id)));
    setSelected((s) => (([...s].every((id) => present.has(id)) ? s : new Set([...s].filter((id) => present.has(id))))));
  }, [columns]);

  useLayoutEffect(() => {
    const first = bodies.current.values().next().value;
    if (first) setViewport(first.clientHeight || 600);
  }, [columns.length]);

  const focusedTask = columns[cursor.column]?.tasks[cursor.row] ?? null;

  useEffect(() => {
    if (!focusWanted.current || !focusedTask) return;
    focusWanted.current = false;
    cards.current.get(focusedTask.id)?.focus();
  });

  const scrollToRow = (status: string, row: number, count: number) => {
    const body = bodies.current.get(status);
    if (!body || count <= 20) return;
    const top = row * CARD_HEIGHT;
    if (top < body.scrollTop) body.scrollTop = top;
    else if (top + CARD_HEIGHT > body.scrollTop + body.clientHeight) body.scrollTop = top + CARD_HEIGHT - body.clientHeight;
    const scrolled = body.scrollTop;
    setScrollTops((s) => ({ ...s, [status]: scrolled }));
  };

  const onKeyDown = (e: ReactKeyboardEvent) => {
    if (isTypingTarget(e.target) || e.altKey || e.ctrlKey || e.metaKey) return;
    const key = e.key;
    if (key.startsWith("Arrow")) {
      e.preventDefault();
      const next = moveCursor(columns, cursor, key);
      setCursor(next);
      focusWanted.current = true;
      const column = columns[next.column];
      if (column) scrollToRow(column.status.id, next.row, column.tasks.length);
      return;
    }
    const column = columns[cursor.column];
    if (key === "n" || key === "N") {
      if (column) {
        e.preventDefault();
        setCollapsed((c) => new Set([...c].filter((s) => s !== column.status.id)));
        setAddingIn(column.status.id);
      }
      return;
    }
    if (!focusedTask) return;
    if (key === "Enter" || key === "e" || key === "E") {
      e.preventDefault();
      actions.open(focusedTask.id);
    } else if (key === " ") {
      e.preventDefault();
      setSelected((s) => {
        const next = new Set(s);
        if (next.has(focusedTask.id)) next.delete(focusedTask.id);
        else next.add(focusedTask.id);
        return next;
      });
    } else if (key === "m" || key === "M") {
      e.preventDefault();
      const plan = planKeyboardMove(columns, focusedTask.id, selected);
      if (plan) {
        actions.moveMany(plan.ids, plan.status);
        setSelected(new Set());
        const target = columns.findIndex((c) => c.status.id === plan.status);
        setCursor({ column: target, row: (columns[target]?.tasks.length ?? 0) + plan.ids.indexOf(focusedTask.id) });
        focusWanted.current = true;
      }
    } else if (key === "Delete" || key === "Backspace") {
      e.preventDefault();
      actions.askDelete(focusedTask);
    }
  };

  return (
    <div
      className={`task-board${display.showColumnBackgrounds ? "" : " plain-columns"}`}
      ref={boardRef}
      role="group"
      aria-label={t("tasks.board.label")}
      aria-describedby="task-board-shortcuts"
      // An empty board still takes the keyboard (N creates in the first column).
      tabIndex={columns.some((c) => c.tasks.length > 0) ? undefined : 0}
      onKeyDown={onKeyDown}
      data-testid="task-board"
    >
      <p id="task-board-shortcuts" className="visually-hidden">
        {t("tasks.board.shortcuts")}
      </p>
      {columns.map((column, ci) => {
        const status = column.status.id;
        const isCollapsed = collapsed.has(status);
        const count = column.tasks.length;
        const windowed = count > 20;
        const range = visibleRange(count, scrollTops[status] ?? 0, viewport);
        const shown = column.tasks.slice(range.start, range.end);
        return (
          <section
            key={status}
            className={`task-column${dropColumn === status ? " drop-target" : ""}${isCollapsed ? " collapsed" : ""}`}
            aria-label={status}
            onDragOver={(e) => {
              e.preventDefault();
              e.dataTransfer.dropEffect = "move";
              if (dropColumn !== status) setDropColumn(status);
            }}
            onDragLeave={(e) => {
              if (!e.currentTarget.contains(e.relatedTarget as Node)) setDropColumn(null);
            }}
            onDrop={(e) => {
              e.preventDefault();
              setDropColumn(null);
              const id = readDragId(e.dataTransfer);
              if (id) actions.drop(id, status, null);
            }}
            data-testid="task-column"
            data-status={status}
          >
            <ColumnHeader
              column={column}
              statuses={statuses}
              collapsed={isCollapsed}
              onCollapse={() =>
                setCollapsed((c) => {
                  const next = new Set(c);
                  if (next.has(status)) next.delete(status);
                  else next.add(status);
                  return next;
                })
              }
              actions={actions}
            />
            {isCollapsed ? (
              <p className="task-column-note">{t("tasks.board.collapsed")}</p>
            ) : (
              <div
                className="task-column-body"
                role="list"
                ref={(el) => {
                  if (el) bodies.current.set(status, el);
                  else bodies.current.delete(status);
                }}
                onScroll={
                  windowed
                    ? (e) => {
                        const top = e.currentTarget.scrollTop;
                        setScrollTops((s) => ({ ...s, [status]: top }));
                      }
                    : undefined
                }
                data-windowed={windowed || undefined}
              >
                {count === 0 ? <p className="task-column-note">{t("tasks.board.emptyColumn")}</p> : null}
                <div className={windowed ? "task-column-window" : "task-column-cards"} style={windowed ? { height: count * CARD_HEIGHT } : undefined}>
                  {shown.map((task, i) => {
                    const row = range.start + i;
                    return (
                      <TaskCard
                        key={task.id}
                        task={task}
                        list={task.task_list_id ? (listsById.get(task.task_list_id) ?? null) : null}
                        display={display}
                        focused={cursor.column === ci && cursor.row === row}
                        selected={selected.has(task.id)}
                        today={today}
                        actions={actions}
                        onFocus={() => setCursor({ column: ci, row })}
                        cardRef={(el) => {
                          if (el) cards.current.set(task.id, el);
                          else cards.current.delete(task.id);
                        }}
                        style={windowed ? { position: "absolute", top: row * CARD_HEIGHT, left: 0, right: 0, height: CARD_HEIGHT - 8 } : undefined}
                      />
                    );
                  })}
                </div>
              </div>
            )}
            <footer className="task-column-footer">
              {addingIn === status ? (
                <QuickAdd
                  today={today}
                  withDue
                  testId="task-quick-add"
                  onCancel={() => {
                    setAddingIn(null);
                    focusWanted.current = true;
                  }}
                  onCreate={(input) => actions.create(status, input)}
                />
              ) : (
                <button type="button" className="ghost task-add" onClick={() => setAddingIn(status)} data-testid="task-column-add">
                  + {t("tasks.create.add")}
                </button>
              )}
            </footer>
          </section>
        );
      })}
      <div className="task-column-new">
        <button type="button" className="ghost" onClick={actions.addStatus} data-testid="task-status-add">
          + {t("tasks.board.addStatus")}
        </button>
      </div>
      {selected.size > 0 ? (
        <div className="task-selection badge" role="status" data-testid="task-selection">
          {t("tasks.board.selected", { count: selected.size })}
        </div>
      ) : null}
    </div>
  );
}

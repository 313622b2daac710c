// The tasks screen ("/tasks", "/tasks/lists/<list id>"): the board or the list beside
// the task lists panel. It renders what the engine answers and asks it for every change.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate, useParams, useSearchParams } from "react-router";
import { invoke, type Task, type TaskList, type TaskStatus } from "../../bridge";
import { useToast } from "../../app/toast";
import { settingsStorage } from "../../platform/storage";
import { useAuth } from "../auth/AuthProvider";
import { useWorkspaceMeta } from "../workspace/WorkspaceProvider";
import { Board, type BoardActions } from "./Board";
import { ListView } from "./ListView";
import {
  boardColumns,
  creationStatus,
  DISPLAY_FLAGS,
  DISPLAY_KEY,
  DONE_STATUS,
  matchingPreset,
  moveList,
  nextListColor,
  PANEL_KEY,
  PANEL_MIN_WIDTH,
  planDrop,
  presetDisplay,
  QUICK_NEW_TASK_EVENT,
  readColumns,
  readDisplay,
  readPanelOpen,
  readView,
  renameColumn,
  TASKS_CHANGED_EVENT,
  tasksInScope,
  todayIn,
  undoneStatus,
  VIEW_KEY,
  writeColumn,
  type BoardDisplay,
  type ColumnSettings,
  type ListScope,
  type TasksView,
} from "./model";
import { TaskListsPanel, type PanelActions } from "./Panel";
import { TaskDialog } from "./TaskDialog";
import { ConfirmDialog, Popover, QuickAdd, type NewTaskInput } from "./ui";
import "./tasks.css";

type Load = { status: "loading" } | { status: "ready" } | { status: "failed" };

interface Data {
  tasks: Task[];
  statuses: TaskStatus[];
  lists: TaskList[];
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

/** The workspace's tasks, statuses and lists, read again whenever the engine says they changed. */
function useTasksData(workspaceId: string | null) {
  const [load, setLoad] = useState<Load>({ status: "loading" });
  const [data, setData] = useState<Data>({ tasks: [], statuses: [], lists: [] });
  const run = useRef(0);

  const reload = useCallback(
    async (quiet: boolean) => {
      if (!workspaceId) return;
      const mine = ++run.current;
      if (!quiet) setLoad({ status: "loading" });
      try {
        const [tasks, statuses, lists] = await Promise.all([
          invoke("listTasks", { workspaceId }),
          invoke("getTaskStatuses", { workspaceId }),
          invoke("getTaskLists", { workspaceId }),
        ]);
        if (mine !== run.current) return;
        setData({ tasks, statuses, lists });
        setLoad({ status: "ready" });
      } catch {
        if (mine === run.current && !quiet) setLoad({ status: "failed" });
      }
    },
    [workspaceId],
  );

  useEffect(() => {
    void reload(false);
    let timer: ReturnType<typeof setTimeout> | undefined;
    // Changes come in bursts (a drop renumbering a column, a status rename): one read after them.
    const later = () => {
      clearTimeout(timer);
      timer = setTimeout(() => void reload(true), 60);
    };
    const onStorage = (event: Event) => {
      const key = event instanceof StorageEvent ? event.key : null;
      if (key === null || key.startsWith("quorel:taskStatuses:") || key.startsWith("quorel:taskLists:")) later();
    };
    window.addEventListener(TASKS_CHANGED_EVENT, later);
    window.addEventListener("storage", onStorage);
    return () => {
      clearTimeout(timer);
      window.removeEventListener(TASKS_CHANGED_EVENT, later);
      window.removeEventListener("storage", onStorage);
    };
  }, [reload]);

  const patchTasks = useCallback((fn: (tasks: Task[]) => Task[]) => setData((d) => ({ ...d, tasks: fn(d.tasks) })), []);
  return { load, data, reload, patchTasks };
}

function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return width;
}

type Pending = { kind: "task"; task: Task } | { kind: "list"; list: TaskList } | null;

export function TasksScreen() {
  const { t } = useTranslation();
  const toast = useToast();
  const navigate = useNavigate();
  const { listId } = useParams();
  const [search, setSearch] = useSearchParams();
  const { workspaceId } = useWorkspaceMeta();
  const { load, data, reload, patchTasks } = useTasksData(workspaceId);
  const storage = settingsStorage();
  const width = useWindowWidth();
  const [version, setVersion] = useState(0);
  const bump = () => setVersion((v) => v + 1);
  const [unassigned, setUnassigned] = useState(false);
  const [statusFilter, setStatusFilter] = useState<string | null>(null);
  const [pending, setPending] = useState<Pending>(null);
  const [listAdding, setListAdding] = useState(false);

  const openTaskId = search.get("task");
  const selectedList = listId ? (data.lists.find((l) => l.id === listId) ?? null) : null;
  const scope: ListScope = listId ? { kind: "list", id: listId } : unassigned ? { kind: "unassigned" } : { kind: "all" };

  // A route naming a list that does not exist goes back to all tasks.
  useEffect(() => {
    if (load.status === "ready" && listId && !selectedList) void navigate("/tasks", { replace: true });
  }, [load.status, listId, selectedList, navigate]);

  // Narrow windows close the panel, and it stays closed.
  useEffect(() => {
    if (width <= PANEL_MIN_WIDTH && storage.getItem(PANEL_KEY) !== "false") storage.setItem(PANEL_KEY, "false");
  }, [width, storage]);

  // Other windows change the view settings too.
  useEffect(() => {
    const onStorage = (event: Event) => {
      const key = event instanceof StorageEvent ? event.key : null;
      if (key === null || key === VIEW_KEY || key === PANEL_KEY || key === DISPLAY_KEY || key.startsWith("quorel:taskKanbanColumns:")) bump();
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, []);

  const view: TasksView = useMemo(() => readView(storage, selectedList), [storage, selectedList, version]);
  const panelOpen = useMemo(() => readPanelOpen(storage, width), [storage, width, version]);
  const display: BoardDisplay = useMemo(() => readDisplay(storage), [storage, version]);
  const columnPrefs = useMemo(() => readColumns(storage, workspaceId), [storage, workspaceId, version]);
  // The user's record's zone first, as the engine counts task and habit days.
  const userZone = useAuth().user?.timezone ?? null;
  const today = useMemo(() => todayIn([userZone, storage.getItem("quorel:timeZone")]), [userZone, storage, version, data]);

  const listsById = useMemo(() => new Map(data.lists.map((l) => [l.id, l])), [data.lists]);
  const scoped = useMemo(() => tasksInScope(data.tasks, scope), [data.tasks, scope.kind, listId]);
  const columns = useMemo(() => boardColumns(scoped, data.statuses, columnPrefs), [scoped, data.statuses, columnPrefs]);
  const counts = useMemo(() => {
    const byList = new Map<string, number>();
    let none = 0;
    for (const task of data.tasks) {
      if (task.task_list_id) byList.set(task.task_list_id, (byList.get(task.task_list_id) ?? 0) + 1);
      else none += 1;
    }
    return { all: data.tasks.length, unassigned: none, byList };
  }, [data.tasks]);

  const openTask = useCallback(
    (id: string) =>
      setSearch((s) => {
        const next = new URLSearchParams(s);
        next.set("task", id);
        return next;
      }),
    [setSearch],
  );
  const closeTask = useCallback(() => {
    const id = openTaskId;
    setSearch((s) => {
      const next = new URLSearchParams(s);
      next.delete("task");
      return next;
    });
    // Keyboard users continue where they opened the task.
    if (id) requestAnimationFrame(() => focusTask(id));
  }, [setSearch, openTaskId]);

  const failed = useCallback(
    (err: unknown) => {
      toast.show(t("tasks.saveFailed", { message: errorText(err) }), "error");
      void reload(true);
    },
    [toast, t, reload],
  );

  const setStatus = useCallback(
    (task: Task, status: string) => {
      patchTasks((list) => list.map((x) => (x.id === task.id ? { ...x, status } : x)));
      invoke("setTaskStatus", { id: task.id, status }).catch(failed);
    },
    [patchTasks, failed],
  );
  const toggleDone = useCallback(
    (task: Task) => setStatus(task, task.status === DONE_STATUS ? undoneStatus(data.statuses) : DONE_STATUS),
    [setStatus, data.statuses],
  );

  const createTask = useCallback(
    async (status: string, input: NewTaskInput) => {
      if (!workspaceId) return;
      try {
        const created = await invoke("createTask", {
          workspaceId,
          title: input.title,
          status,
          dueDate: input.dueDate,
          taskListId: scope.kind === "list" ? scope.id : null,
        });
        patchTasks((list) => (list.some((x) => x.id === created.id) ? list : [created, ...list]));
        if (input.open) openTask(created.id);
      } catch (err) {
        failed(err);
      }
    },
    [workspaceId, scope, patchTasks, openTask, failed],
  );

  // Another part of the app asks for a new task in the current view.
  useEffect(() => {
    const onQuick = () => {
      const status = creationStatus({ statusFilter: view === "list" ? statusFilter : null, list: selectedList, statuses: data.statuses });
      void createTask(status, { title: "Untitled", dueDate: null, open: true });
    };
    window.addEventListener(QUICK_NEW_TASK_EVENT, onQuick);
    return () => window.removeEventListener(QUICK_NEW_TASK_EVENT, onQuick);
  }, [createTask, view, statusFilter, selectedList, data.statuses, t]);

  const boardActions: BoardActions = {
    open: openTask,
    drop: (taskId, status, beforeId) => {
      const task = data.tasks.find((x) => x.id === taskId);
      if (!task || beforeId === taskId) return;
      const column = columns.find((c) => c.status.id === status)?.tasks ?? [];
      const plan = planDrop(column, status, taskId, beforeId);
      patchTasks((list) => list.map((x) => (x.id === taskId ? { ...x, status, sort_order: plan.sortOrder } : x)));
      invoke("moveTask", { id: taskId, status, previousId: plan.previousId, nextId: plan.nextId }).catch((err: unknown) => {
        toast.show(t("tasks.moveFailed", { message: errorText(err) }), "error");
        void reload(true);
      });
    },
    moveMany: (ids, status) => {
      const column = columns.find((c) => c.status.id === status)?.tasks ?? [];
      let previous = column[column.length - 1] ?? null;
      let order = previous?.sort_order ?? null;
      const moves = ids.map((id) => {
        const move = { id, previousId: previous?.id ?? null };
        order = order === null ? 0 : order + 1024;
        previous = { ...(data.tasks.find((x) => x.id === id) as Task), sort_order: order };
        return { ...move, order };
      });
      patchTasks((list) => list.map((x) => {
        const move = moves.find((m) => m.id === x.id);
        return move ? { ...x, status, sort_order: move.order } : x;
      }));
      void (async () => {
        try {
          for (const move of moves) await invoke("moveTask", { id: move.id, status, previousId: move.previousId, nextId: null });
        } catch (err) {
          toast.show(t("tasks.moveFailed", { message: errorText(err) }), "error");
          void reload(true);
        }
      })();
    },
    toggleDone,
    create: createTask,
    askDelete: (task) => setPending({ kind: "task", task }),
    setColumn: (status, change: Partial<ColumnSettings>) => {
      writeColumn(storage, workspaceId, status, change);
      bump();
    },
    renameStatus: (from, to) => {
      if (!workspaceId) return;
      invoke("renameTaskStatus", { workspaceId, from, to }).then(() => {
        renameColumn(storage, workspaceId, from, to);
        bump();
        return reload(true);
      }, failed);
    },
    recolorStatus: (status, color) => {
      if (!workspaceId) return;
      const statuses = data.statuses.map((s) => (s.id === status ? { ...s, color } : s));
      invoke("saveTaskStatuses", { workspaceId, statuses }).then(() => reload(true), failed);
    },
    removeStatus: (status) => {
      if (!workspaceId) return;
      invoke("removeTaskStatus", { workspaceId, name: status }).then(() => reload(true), failed);
    },
    addStatus: () => {
      if (!workspaceId) return;
      invoke("addTaskStatus", { workspaceId }).then(() => reload(true), failed);
    },
  };

  const panelActions: PanelActions = {
    select: (next) => {
      setUnassigned(next.kind === "unassigned");
      void navigate(next.kind === "list" ? `/tasks/lists/${encodeURIComponent(next.id)}` : "/tasks");
    },
    create: async (name) => {
      if (!workspaceId) return;
      try {
        const list = await invoke("createTaskList", { workspaceId, name, templateId: "project", color: nextListColor(data.lists) });
        await reload(true);
        setUnassigned(false);
        void navigate(`/tasks/lists/${encodeURIComponent(list.id)}`);
      } catch (err) {
        failed(err);
      }
    },
    update: (id, changes) => {
      if (!workspaceId) return;
      invoke("updateTaskList", { workspaceId, id, changes }).then(() => reload(true), failed);
    },
    move: (id, by) => {
      if (!workspaceId) return;
      const lists = moveList(data.lists, id, by).map(({ effective: _effective, ...rest }) => rest);
      invoke("saveTaskLists", { workspaceId, lists }).then(() => reload(true), failed);
    },
    askDelete: (list) => setPending({ kind: "list", list }),
  };

  const chooseView = (next: TasksView) => {
    if (selectedList && workspaceId) {
      invoke("updateTaskList", { workspaceId, id: selectedList.id, changes: { defaultView: next } }).then(() => reload(true), failed);
    } else {
      storage.setItem(VIEW_KEY, next);
      bump();
    }
  };

  const togglePanel = () => {
    storage.setItem(PANEL_KEY, panelOpen ? "false" : "true");
    bump();
  };

  const setDisplay = (next: BoardDisplay) => {
    storage.setItem(DISPLAY_KEY, JSON.stringify(next));
    bump();
  };

  const confirmPending = async () => {
    const what = pending;
    setPending(null);
    if (!what || !workspaceId) return;
    try {
      if (what.kind === "task") {
        patchTasks((list) => list.filter((x) => x.id !== what.task.id));
        if (openTaskId === what.task.id) closeTask();
        await invoke("deleteObject", { id: what.task.id });
      } else {
        await invoke("deleteTaskList", { workspaceId, id: what.list.id });
        if (listId === what.list.id) void navigate("/tasks");
      }
      await reload(true);
    } catch (err) {
      failed(err);
    }
  };

  const heading = selectedList ? selectedList.name : unassigned ? t("tasks.panel.unassigned") : t("tasks.title");
  const preset = matchingPreset(display);
  const openTaskRecord = openTaskId ? (data.tasks.find((x) => x.id === openTaskId) ?? null) : null;

  let body;
  if (load.status === "loading") {
    body = (
      <p className="hint tasks-loading" data-testid="tasks-loading">
        {t("tasks.loading")}
      </p>
    );
  } else if (load.status === "failed") {
    body = (
      <div className="tasks-failed" role="alert" data-testid="tasks-failed">
        <h2>{t("tasks.unavailableTitle")}</h2>
        <p className="hint">{t("tasks.unavailableBody")}</p>
        <button type="button" onClick={() => void reload(false)}>
          {t("tasks.retry")}
        </button>
      </div>
    );
  } else if (view === "board") {
    body = (
      <>
        {scoped.length === 0 ? (
          <div className="tasks-empty" data-testid="tasks-empty">
            <h2>{t("tasks.emptyTitle")}</h2>
            <p className="hint">{t("tasks.emptyBody")}</p>
          </div>
        ) : null}
        <Board columns={columns} statuses={data.statuses} listsById={listsById} display={display} today={today} actions={boardActions} />
      </>
    );
  } else {
    const status = creationStatus({ statusFilter, list: selectedList, statuses: data.statuses });
    body = (
      <>
        <div className="tasks-list-tools">
          {listAdding ? (
            <QuickAdd today={today} withDue={false} testId="task-list-add" onCancel={() => setListAdding(false)} onCreate={(input) => createTask(status, input)} />
          ) : (
            <button type="button" className="ghost task-add" onClick={() => setListAdding(true)} data-testid="task-list-add-button">
              + {t("tasks.create.add")}
            </button>
          )}
          <label className="tasks-inline-field">
            <span className="hint">{t("tasks.listView.statusFilter")}</span>
            <select value={statusFilter ?? ""} onChange={(e) => setStatusFilter(e.target.value || null)} data-testid="task-status-filter">
              <option value="">{t("tasks.listView.allStatuses")}</option>
              {data.statuses.map((s) => (
                <option key={s.id} value={s.id}>
                  {s.id}
                </option>
              ))}
            </select>
          </label>
        </div>
        <ListView
          tasks={scoped}
          today={today}
          statusFilter={statusFilter}
          listsById={listsById}
          statusColor={(s) => data.statuses.find((x) => x.id === s)?.color ?? "var(--muted)"}
          onOpen={openTask}
          onToggleDone={toggleDone}
        />
      </>
    );
  }

  return (
    <div className={`tasks-screen${panelOpen ? " with-panel" : ""}`} data-testid="tasks-screen" data-view={view}>
      {panelOpen && load.status === "ready" ? (
        <TaskListsPanel lists={data.lists} statuses={data.statuses} scope={scope} counts={counts} actions={panelActions} />
      ) : null}
      <section className="tasks-main">
        <header className="view-header tasks-header">
          <div className="tasks-title">
            <button
              type="button"
              className="ghost tasks-icon-button"
              aria-label={panelOpen ? t("tasks.hidePanel") : t("tasks.showPanel")}
              title={panelOpen ? t("tasks.hidePanel") : t("tasks.showPanel")}
              aria-pressed={panelOpen}
              onClick={togglePanel}
              data-testid="tasks-panel-toggle"
            >
              ☰
            </button>
            <h1 data-testid="tasks-heading">{heading}</h1>
            {load.status === "ready" ? <span className="hint">{t("tasks.count", { count: scoped.length })}</span> : null}
          </div>
          <div className="tasks-toolbar">
            <div className="tasks-segmented" role="radiogroup" aria-label={t("tasks.view")}>
              {(["board", "list"] as const).map((v) => (
                <button key={v} type="button" role="radio" aria-checked={view === v} onClick={() => chooseView(v)} data-testid={`tasks-view-${v}`}>
                  {v === "board" ? t("tasks.viewBoard") : t("tasks.viewList")}
                </button>
              ))}
            </div>
            {view === "board" ? (
              <Popover label={t("tasks.board.display")} button={t("tasks.board.display")} testId="tasks-display" className="tasks-text-button" align="right">
                {() => (
                  <>
                    <div className="tasks-menu-caption">{t("tasks.board.displayPreset")}</div>
                    <div className="tasks-segmented small" role="radiogroup" aria-label={t("tasks.board.displayPreset")}>
                      {(["minimal", "balanced", "detailed"] as const).map((p) => (
                        <button key={p} type="button" role="radio" aria-checked={preset === p} onClick={() => setDisplay(presetDisplay(p))} data-testid={`tasks-preset-${p}`}>
                          {t(`tasks.board.presets.${p}`)}
                        </button>
                      ))}
                    </div>
                    {DISPLAY_FLAGS.map((flag) => (
                      <label key={flag} className="tasks-menu-check">
                        <input type="checkbox" checked={display[flag]} onChange={(e) => setDisplay({ ...display, [flag]: e.target.checked })} data-testid={`tasks-display-${flag}`} />
                        <span>{t(`tasks.board.flags.${flag}`)}</span>
                      </label>
                    ))}
                  </>
                )}
              </Popover>
            ) : null}
          </div>
        </header>
        {body}
      </section>
      {openTaskId && load.status === "ready" ? (
        <TaskDialog
          task={openTaskRecord}
          statuses={data.statuses}
          lists={data.lists}
          actions={{
            close: closeTask,
            toggleDone,
            askDelete: (task) => setPending({ kind: "task", task }),
            update: (id, changes) => {
              if (typeof changes.status === "string") {
                const task = data.tasks.find((x) => x.id === id);
                if (task) return setStatus(task, changes.status);
              }
              patchTasks((list) => list.map((x) => (x.id === id ? applyLocal(x, changes) : x)));
              invoke("updateTask", { id, changes }).catch(failed);
            },
          }}
        />
      ) : null}
      {pending ? (
        <ConfirmDialog
          title={pending.kind === "task" ? t("tasks.deleteTitle") : t("tasks.panel.delete")}
          body={
            pending.kind === "task"
              ? t("tasks.deleteBody", { name: pending.task.title?.trim() || t("tasks.untitled") })
              : t("tasks.panel.deleteConfirm", { name: pending.list.name })
          }
          confirmLabel={pending.kind === "task" ? t("tasks.confirmDelete") : t("tasks.panel.delete")}
          onConfirm={() => void confirmPending()}
          onCancel={() => {
            if (pending.kind === "task") requestAnimationFrame(() => focusTask(pending.task.id));
            setPending(null);
          }}
        />
      ) : null}
    </div>
  );
}

function focusTask(id: string): void {
  const esc = typeof CSS !== "undefined" && CSS.escape ? CSS.escape(id) : id;
  document.querySelector<HTMLElement>(`[data-testid=task-card][data-task-id="${esc}"], [data-testid=task-row][data-task-id="${esc}"] button`)?.focus();
}

/** The screen's own copy of a change until the engine's answer arrives. */
function applyLocal(task: Task, changes: Record<string, unknown>): Task {
  const next = { ...task };
  if (typeof changes.title === "string") next.title = changes.title;
  if ("priority" in changes) next.priority = (changes.priority as string | null) ?? null;
  if ("dueDate" in changes) next.due_date = (changes.dueDate as string | null) ?? null;
  if ("taskListId" in changes) next.task_list_id = (changes.taskListId as string | null) ?? null;
  if ("recurrence" in changes) next.recurrence = (changes.recurrence as string | null) ?? null;
  if ("description" in changes) next.description = (changes.description as string | null) ?? null;
  return next;
}

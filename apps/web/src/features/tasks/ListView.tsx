// The list view: tasks grouped by their due day against today.
import { useTranslation } from "react-i18next";
import type { Task, TaskList } from "../../bridge";
import { ListIcon } from "./icons";
import { DONE_STATUS, groupByDue, priorityBadge } from "./model";
import { formatDue } from "./ui";

export function ListView({
  tasks,
  today,
  statusFilter,
  listsById,
  statusColor,
  onOpen,
  onToggleDone,
}: {
  tasks: readonly Task[];
  today: string;
  statusFilter: string | null;
  listsById: ReadonlyMap<string, TaskList>;
  statusColor(status: string): string;
  onOpen(id: string): void;
  onToggleDone(task: Task): void;
}) {
  const { t, i18n } = useTranslation();
  const groups = groupByDue(tasks, today, statusFilter);
  if (groups.length === 0) {
    return (
      <p className="empty" data-testid="task-list-empty">
        {t("tasks.noTasks")}
      </p>
    );
  }
  return (
    <div className="task-list-view" aria-label={t("tasks.listView.label")} data-testid="task-list-view">
      {groups.map((group) => (
        <section key={group.bucket} className="task-bucket" data-testid="task-bucket" data-bucket={group.bucket}>
          <h2 className={group.bucket === "overdue" ? "overdue" : undefined}>
            {t(`tasks.listView.buckets.${group.bucket}`)}
            <span className="task-bucket-count">{group.tasks.length}</span>
          </h2>
          <ul>
            {group.tasks.map((task) => {
              const done = task.status === DONE_STATUS;
              const badge = priorityBadge(task.priority);
              const list = task.task_list_id ? listsById.get(task.task_list_id) : undefined;
              return (
                <li key={task.id} className={`task-row${done ? " done" : ""}`} data-testid="task-row" data-task-id={task.id}>
                  <input
                    type="checkbox"
                    checked={done}
                    aria-label={done ? t("tasks.board.markNotDone") : t("tasks.board.markDone")}
                    onChange={() => onToggleDone(task)}
                    data-testid="task-row-done"
                  />
                  <button type="button" className="task-row-title" onClick={() => onOpen(task.id)}>
                    {task.title?.trim() ? task.title : <span className="muted">{t("tasks.untitled")}</span>}
                  </button>
                  {task.recurrence ? (
                    <span className="task-repeat" title={t("tasks.board.recurring")}>
                      ↻
                    </span>
                  ) : null}
                  {list ? (
                    <span className="task-chip" style={{ borderColor: list.effective.color }}>
                      <ListIcon icon={list.effective.icon} color={list.effective.color} name={list.name} size={12} />
                      <span className="task-chip-text">{list.name}</span>
                    </span>
                  ) : null}
                  {badge ? (
                    <span className="task-priority" style={{ color: badge.color, borderColor: badge.color }}>
                      {badge.label}
                    </span>
                  ) : null}
                  <span className="task-status-pill">
                    <span className="task-status-dot" style={{ background: statusColor(task.status) }} aria-hidden="true" />
                    {task.status}
                  </span>
                  <span className={`task-due${group.bucket === "overdue" && !done ? " overdue" : ""}`} data-testid="task-row-due">
                    {task.due_date ? formatDue(task.due_date, i18n.language) : ""}
                  </span>
                </li>
              );
            })}
          </ul>
        </section>
      ))}
    </div>
  );
}

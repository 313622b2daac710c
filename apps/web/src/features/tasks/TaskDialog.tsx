// The open task (query parameter `task`): its fields, each change one engine command.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Link } from "react-router";
import type { Task, TaskList, TaskStatus } from "../../bridge";
import { DONE_STATUS } from "./model";

const PRIORITIES = ["Urgent", "High", "Medium", "Low"] as const;
const FREQUENCIES = ["DAILY", "WEEKLY", "MONTHLY", "YEARLY"] as const;

export interface TaskDialogActions {
  close(): void;
  update(id: string, changes: Record<string, unknown>): void;
  toggleDone(task: Task): void;
  askDelete(task: Task): void;
}

/** The simple rule a select can show, or "custom" for anything more specific. */
function recurrenceChoice(rule: string | null): string {
  if (!rule) return "";
  const body = rule.replace(/^RRULE:/i, "");
  const match = /^FREQ=(DAILY|WEEKLY|MONTHLY|YEARLY)$/.exec(body);
  return match ? match[1]! : "custom";
}

export function TaskDialog({
  task,
  statuses,
  lists,
  actions,
}: {
  task: Task | null;
  statuses: readonly TaskStatus[];
  lists: readonly TaskList[];
  actions: TaskDialogActions;
}) {
  const { t } = useTranslation();
  const [title, setTitle] = useState(task?.title ?? "");
  const [description, setDescription] = useState(task?.description ?? "");
  const titleRef = useRef<HTMLInputElement>(null);
  useEffect(() => setTitle(task?.title ?? ""), [task?.id, task?.title]);
  useEffect(() => setDescription(task?.description ?? ""), [task?.id, task?.description]);
  useEffect(() => titleRef.current?.focus(), [task?.id]);

  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      actions.close();
    }
  };

  return (
    <div className="tasks-overlay" onMouseDown={(e) => e.target === e.currentTarget && actions.close()}>
      <div className="task-dialog" role="dialog" aria-modal="true" aria-label={t("tasks.dialog.label")} onKeyDown={onKey} data-testid="task-dialog" data-task-id={task?.id}>
        <div className="task-dialog-head">
          {task ? (
            <input
              type="checkbox"
              checked={task.status === DONE_STATUS}
              aria-label={t("tasks.dialog.done")}
              onChange={() => actions.toggleDone(task)}
              data-testid="task-dialog-done"
            />
          ) : null}
          {task ? (
            <input
              ref={titleRef}
              className="task-dialog-title"
              value={title}
              aria-label={t("tasks.dialog.title")}
              placeholder={t("tasks.untitled")}
              onChange={(e) => setTitle(e.target.value)}
              onBlur={() => title.trim() !== (task.title ?? "") && actions.update(task.id, { title: title.trim() })}
              onKeyDown={(e) => e.key === "Enter" && e.currentTarget.blur()}
              data-testid="task-dialog-title"
            />
          ) : (
            <p className="hint">{t("tasks.dialog.notFound")}</p>
          )}
          <button type="button" className="ghost tasks-icon-button" aria-label={t("tasks.dialog.close")} title={t("tasks.dialog.close")} onClick={actions.close} data-testid="task-dialog-close">
            ×
          </button>
        </div>
        {task ? (
          <>
            <div className="task-dialog-fields">
              <label>
                <span className="hint">{t("tasks.dialog.status")}</span>
                <select value={task.status} onChange={(e) => actions.update(task.id, { status: e.target.value })} data-testid="task-dialog-status">
                  {statuses.some((s) => s.id === task.status) ? null : <option value={task.status}>{task.status}</option>}
                  {statuses.map((s) => (
                    <option key={s.id} value={s.id}>
                      {s.id}
                    </option>
                  ))}
                </select>
              </label>
              <label>
                <span className="hint">{t("tasks.dialog.priority")}</span>
                <select value={task.priority ?? ""} onChange={(e) => actions.update(task.id, { priority: e.target.value || null })} data-testid="task-dialog-priority">
                  <option value="">{t("tasks.dialog.noPriority")}</option>
                  {task.priority && !PRIORITIES.includes(task.priority as (typeof PRIORITIES)[number]) ? <option value={task.priority}>{task.priority}</option> : null}
                  {PRIORITIES.map((p) => (
                    <option key={p} value={p}>
                      {t(`tasks.dialog.priorities.${p}`)}
                    </option>
                  ))}
                </select>
              </label>
              <label>
                <span className="hint">{t("tasks.dialog.dueDate")}</span>
                <input
                  type="date"
                  value={task.due_date?.slice(0, 10) ?? ""}
                  onChange={(e) => {
                    const day = e.target.value;
                    // A due time is kept when only the day changes.
                    const time = task.due_date && task.due_date.length > 10 ? task.due_date.slice(10) : "";
                    actions.update(task.id, { dueDate: day ? day + time : null });
                  }}
                  data-testid="task-dialog-due"
                />
              </label>
              <label>
                <span className="hint">{t("tasks.dialog.recurrence")}</span>
                <select
                  value={recurrenceChoice(task.recurrence)}
                  onChange={(e) => e.target.value !== "custom" && actions.update(task.id, { recurrence: e.target.value ? `FREQ=${e.target.value}` : null })}
                  data-testid="task-dialog-recurrence"
                >
                  <option value="">{t("tasks.dialog.recurrenceNone")}</option>
                  {FREQUENCIES.map((f) => (
                    <option key={f} value={f}>
                      {t(`tasks.dialog.frequencies.${f}`)}
                    </option>
                  ))}
                  {recurrenceChoice(task.recurrence) === "custom" ? <option value="custom">{t("tasks.dialog.recurrenceCustom")}</option> : null}
                </select>
              </label>
              <label>
                <span className="hint">{t("tasks.dialog.taskList")}</span>
                <select value={task.task_list_id ?? ""} onChange={(e) => actions.update(task.id, { taskListId: e.target.value || null })} data-testid="task-dialog-list">
                  <option value="">{t("tasks.dialog.noList")}</option>
                  {lists.map((l) => (
                    <option key={l.id} value={l.id}>
                      {l.name}
                    </option>
                  ))}
                </select>
              </label>
            </div>
            <label className="task-dialog-description">
              <span className="hint">{t("tasks.dialog.description")}</span>
              <textarea
                rows={4}
                value={description}
                onChange={(e) => setDescription(e.target.value)}
                onBlur={() => description !== (task.description ?? "") && actions.update(task.id, { description: description || null })}
                data-testid="task-dialog-description"
              />
            </label>
            <div className="actions tasks-dialog-actions">
              <button type="button" className="danger" onClick={() => actions.askDelete(task)} data-testid="task-dialog-delete">
                {t("tasks.dialog.delete")}
              </button>
              <Link className="button primary" to={`/object/${encodeURIComponent(task.id)}`} data-testid="task-dialog-open-page">
                {t("tasks.dialog.openPage")}
              </Link>
            </div>
          </>
        ) : null}
      </div>
    </div>
  );
}

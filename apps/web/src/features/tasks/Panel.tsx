// The task lists panel: all tasks, the unassigned ones, then the workspace's lists.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import type { TaskList, TaskStatus } from "../../bridge";
import { ICON_CHOICES, ListIcon } from "./icons";
import { LIST_PALETTE, type ListScope } from "./model";
import { Popover } from "./ui";

export interface PanelActions {
  select(scope: ListScope): void;
  create(name: string): Promise<void>;
  update(id: string, changes: Record<string, unknown>): void;
  move(id: string, by: -1 | 1): void;
  askDelete(list: TaskList): void;
}

function NameForm({ initial, label, submitLabel, onSubmit, onCancel, testId }: {
  initial: string;
  label: string;
  submitLabel: string;
  onSubmit(name: string): void;
  onCancel(): void;
  testId: string;
}) {
  const { t } = useTranslation();
  const [name, setName] = useState(initial);
  return (
    <form
      className="task-panel-form"
      onSubmit={(e) => {
        e.preventDefault();
        if (name.trim()) onSubmit(name.trim());
      }}
      data-testid={testId}
    >
      <label className="hint" htmlFor={`${testId}-input`}>
        {label}
      </label>
      <input
        id={`${testId}-input`}
        value={name}
        autoFocus
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            onCancel();
          }
        }}
        data-testid={`${testId}-input`}
      />
      <div className="actions">
        <button type="submit" className="primary" disabled={!name.trim()} data-testid={`${testId}-submit`}>
          {submitLabel}
        </button>
        <button type="button" onClick={onCancel}>
          {t("tasks.panel.cancel")}
        </button>
      </div>
    </form>
  );
}

export function TaskListsPanel({
  lists,
  statuses,
  scope,
  counts,
  actions,
}: {
  lists: readonly TaskList[];
  statuses: readonly TaskStatus[];
  scope: ListScope;
  counts: { all: number; unassigned: number; byList: ReadonlyMap<string, number> };
  actions: PanelActions;
}) {
  const { t } = useTranslation();
  const [creating, setCreating] = useState(false);
  const [renaming, setRenaming] = useState<string | null>(null);
  const isActive = (s: ListScope) => s.kind === scope.kind && (s.kind !== "list" || (scope.kind === "list" && scope.id === s.id));

  return (
    <aside className="task-panel" aria-label={t("tasks.panel.heading")} data-testid="task-panel">
      <h2 className="task-panel-heading">{t("tasks.panel.heading")}</h2>
      <ul className="task-panel-items">
        <li>
          <button type="button" className={`task-panel-item${isActive({ kind: "all" }) ? " active" : ""}`} aria-current={isActive({ kind: "all" }) || undefined} onClick={() => actions.select({ kind: "all" })} data-testid="task-panel-all">
            <span className="task-panel-name">{t("tasks.panel.all")}</span>
            <span className="task-panel-count">{counts.all}</span>
          </button>
        </li>
        <li>
          <button type="button" className={`task-panel-item${isActive({ kind: "unassigned" }) ? " active" : ""}`} aria-current={isActive({ kind: "unassigned" }) || undefined} onClick={() => actions.select({ kind: "unassigned" })} data-testid="task-panel-unassigned">
            <span className="task-panel-name">{t("tasks.panel.unassigned")}</span>
            <span className="task-panel-count">{counts.unassigned}</span>
          </button>
        </li>
        {lists.map((list, index) => {
          const active = isActive({ kind: "list", id: list.id });
          if (renaming === list.id) {
            return (
              <li key={list.id}>
                <NameForm
                  initial={list.name}
                  label={t("tasks.panel.renamePrompt")}
                  submitLabel={t("tasks.panel.save")}
                  onSubmit={(name) => {
                    setRenaming(null);
                    actions.update(list.id, { name });
                  }}
                  onCancel={() => setRenaming(null)}
                  testId="task-list-rename"
                />
              </li>
            );
          }
          return (
            <li key={list.id} className="task-panel-row" data-testid="task-panel-list" data-list-id={list.id}>
              <button type="button" className={`task-panel-item${active ? " active" : ""}`} aria-current={active || undefined} onClick={() => actions.select({ kind: "list", id: list.id })}>
                <ListIcon icon={list.effective.icon} color={list.effective.color} name={list.name} />
                <span className="task-panel-name">{list.name}</span>
                <span className="task-panel-count">{counts.byList.get(list.id) ?? 0}</span>
              </button>
              <Popover label={t("tasks.panel.actions", { name: list.name })} button="⋯" testId="task-list-menu" className="task-panel-more" align="right">
                {(close) => (
                  <>
                    <button type="button" role="menuitem" onClick={() => (close(), setRenaming(list.id))} data-testid="task-list-menu-rename">
                      {t("tasks.panel.rename")}
                    </button>
                    <div className="tasks-menu-caption">{t("tasks.panel.icon")}</div>
                    <div className="tasks-swatches">
                      {ICON_CHOICES.map((icon) => (
                        <button key={icon} type="button" className="tasks-icon-choice" aria-label={icon.split(":")[1]} aria-pressed={list.effective.icon === icon} onClick={() => actions.update(list.id, { icon })}>
                          <ListIcon icon={icon} color={list.effective.color} name={list.name} />
                        </button>
                      ))}
                    </div>
                    <div className="tasks-menu-caption">{t("tasks.panel.color")}</div>
                    <div className="tasks-swatches">
                      {LIST_PALETTE.map((color) => (
                        <button key={color} type="button" className="tasks-swatch" style={{ background: color }} aria-label={color} aria-pressed={list.effective.color === color} onClick={() => actions.update(list.id, { color })} />
                      ))}
                    </div>
                    <label className="tasks-menu-field">
                      <span>{t("tasks.panel.defaultView")}</span>
                      <select value={list.effective.defaultView} onChange={(e) => actions.update(list.id, { defaultView: e.target.value })} data-testid="task-list-menu-view">
                        <option value="board">{t("tasks.viewBoard")}</option>
                        <option value="list">{t("tasks.viewList")}</option>
                      </select>
                    </label>
                    <label className="tasks-menu-field">
                      <span>{t("tasks.panel.defaultStatus")}</span>
                      <select value={list.effective.defaultStatus} onChange={(e) => actions.update(list.id, { defaultStatus: e.target.value })} data-testid="task-list-menu-status">
                        {statuses.map((s) => (
                          <option key={s.id} value={s.id}>
                            {s.id}
                          </option>
                        ))}
                      </select>
                    </label>
                    <button type="button" role="menuitem" disabled={index === 0} onClick={() => actions.move(list.id, -1)}>
                      {t("tasks.panel.moveUp")}
                    </button>
                    <button type="button" role="menuitem" disabled={index === lists.length - 1} onClick={() => actions.move(list.id, 1)}>
                      {t("tasks.panel.moveDown")}
                    </button>
                    <button type="button" role="menuitem" className="danger-text" onClick={() => (close(), actions.askDelete(list))} data-testid="task-list-menu-delete">
                      {t("tasks.panel.delete")}
                    </button>
                  </>
                )}
              </Popover>
            </li>
          );
        })}
      </ul>
      {creating ? (
        <NameForm
          initial=""
          label={t("tasks.panel.namePrompt")}
          submitLabel={t("tasks.panel.create")}
          onSubmit={(name) => {
            setCreating(false);
            void actions.create(name);
          }}
          onCancel={() => setCreating(false)}
          testId="task-list-new"
        />
      ) : (
        <button type="button" className="ghost task-panel-new" onClick={() => setCreating(true)} data-testid="task-list-new-button">
          + {t("tasks.panel.newList")}
        </button>
      )}
    </aside>
  );
}

import { useEffect, useRef, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { useSyncTier, useWorkspaceActions, useWorkspaceMeta } from "../workspace/WorkspaceProvider";

type Mode =
  | { kind: "closed" }
  | { kind: "menu" }
  | { kind: "create" }
  | { kind: "rename"; id: string }
  | { kind: "confirm"; action: "leave" | "delete"; id: string; name: string };

// The engine's texts are English; the ones a user meets here are translated.
const ENGINE_TEXTS: Record<string, string> = {
  "Workspace name is required.": "workspace.nameRequired",
  "Owners cannot leave their workspace. Transfer ownership or delete the workspace instead.": "workspace.ownerCannotLeave",
  "Not a member of this workspace": "workspace.notMember",
  "Only the owner can delete this workspace.": "workspace.onlyOwnerDeletes",
};

/** The active workspace's name; opens the list to switch, create, rename, leave and delete. */
export function WorkspaceSwitcher() {
  const { t } = useTranslation();
  const meta = useWorkspaceMeta();
  const actions = useWorkspaceActions();
  const { tier } = useSyncTier();
  const [mode, setMode] = useState<Mode>({ kind: "closed" });
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const panel = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (mode.kind === "create" || mode.kind === "rename") input.current?.focus();
    if (mode.kind === "closed") return;
    const onDown = (event: MouseEvent) => {
      if (panel.current && !panel.current.contains(event.target as Node)) setMode({ kind: "closed" });
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setMode({ kind: "closed" });
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [mode.kind]);

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (err) {
      const message = err instanceof Error ? err.message : String(err);
      const key = ENGINE_TEXTS[message];
      setError(key ? t(key as "workspace.nameRequired") : message);
    } finally {
      setBusy(false);
    }
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    void run(async () => {
      if (mode.kind === "create") await actions.createNewWorkspace(name);
      if (mode.kind === "rename") await actions.renameWorkspace(mode.id, name);
      setMode({ kind: "closed" });
    });
  };

  const confirm = (target: Extract<Mode, { kind: "confirm" }>) =>
    void run(async () => {
      if (target.action === "leave") {
        await actions.leaveWorkspace(target.id);
        setMode({ kind: "closed" });
        return;
      }
      const failures = await actions.deleteWorkspace(target.id);
      if (failures.length) setError(t("workspace.deletePartly", { count: failures.length }));
      else setMode({ kind: "closed" });
    });

  const active = meta.activeWorkspace;
  return (
    <div className="ws-switcher" ref={panel}>
      <button
        type="button"
        className="ws-current"
        aria-haspopup="true"
        aria-expanded={mode.kind !== "closed"}
        onClick={() => setMode(mode.kind === "closed" ? { kind: "menu" } : { kind: "closed" })}
        data-testid="workspace-switcher"
      >
        <span className="ws-avatar" aria-hidden="true">
          {(active?.name ?? "?").slice(0, 1).toUpperCase()}
        </span>
        <span className="ws-name" data-testid="workspace-name">
          {active?.name ?? (meta.loading ? t("app.loading") : t("workspace.none"))}
        </span>
      </button>
      {mode.kind !== "closed" ? (
        <div className="ws-panel" role="dialog" aria-label={t("workspace.switcherLabel")} data-testid="workspace-panel">
          {mode.kind === "menu" ? (
            <>
              <ul className="ws-list">
                {meta.workspaces.map((w) => (
                  <li key={w.id}>
                    <button
                      type="button"
                      className={`ws-item${w.id === meta.workspaceId ? " active" : ""}`}
                      aria-current={w.id === meta.workspaceId ? "true" : undefined}
                      onClick={() => {
                        setMode({ kind: "closed" });
                        if (w.id !== meta.workspaceId) void actions.switchWorkspace(w.id);
                      }}
                      data-testid="workspace-item"
                    >
                      <span className="ws-item-name">{w.name}</span>
                      {w.role !== "owner" ? <span className="hint">{t("workspace.member")}</span> : null}
                    </button>
                  </li>
                ))}
              </ul>
              <div className="ws-menu-actions">
                <button type="button" onClick={() => (setName(""), setError(null), setMode({ kind: "create" }))} data-testid="workspace-create">
                  {t("workspace.create")}
                </button>
                {active ? (
                  <button
                    type="button"
                    onClick={() => (setName(active.name), setError(null), setMode({ kind: "rename", id: active.id }))}
                    data-testid="workspace-rename"
                  >
                    {t("workspace.rename")}
                  </button>
                ) : null}
                {active && tier === "cloud" ? (
                  <button
                    type="button"
                    onClick={() => (setError(null), setMode({ kind: "confirm", action: "leave", id: active.id, name: active.name }))}
                    data-testid="workspace-leave"
                  >
                    {t("workspace.leave")}
                  </button>
                ) : null}
                {active && tier !== "folder" && active.role === "owner" ? (
                  <button
                    type="button"
                    className="danger"
                    onClick={() => (setError(null), setMode({ kind: "confirm", action: "delete", id: active.id, name: active.name }))}
                    data-testid="workspace-delete"
                  >
                    {t("workspace.delete")}
                  </button>
                ) : null}
              </div>
            </>
          ) : mode.kind === "confirm" ? (
            <div className="ws-form" role="alertdialog" aria-labelledby="ws-confirm-text">
              <p id="ws-confirm-text" className="ws-confirm">
                {t(mode.action === "leave" ? "workspace.leaveConfirm" : "workspace.deleteConfirm", { name: mode.name })}
              </p>
              {error ? (
                <p className="error" role="alert" data-testid="workspace-error">
                  {error}
                </p>
              ) : null}
              <div className="ws-menu-actions">
                <button type="button" onClick={() => (setError(null), setMode({ kind: "menu" }))}>
                  {t("workspace.cancel")}
                </button>
                <button
                  type="button"
                  className="danger"
                  disabled={busy}
                  onClick={() => confirm(mode)}
                  data-testid="workspace-confirm"
                  autoFocus
                >
                  {t(mode.action === "leave" ? "workspace.leaveSubmit" : "workspace.deleteSubmit")}
                </button>
              </div>
            </div>
          ) : (
            <form onSubmit={(e) => void submit(e)} className="ws-form">
              <label htmlFor="ws-name-input">{mode.kind === "create" ? t("workspace.newName") : t("workspace.renameLabel")}</label>
              <input id="ws-name-input" ref={input} value={name} onChange={(e) => setName(e.target.value)} data-testid="workspace-name-input" />
              {error ? (
                <p className="error" role="alert" data-testid="workspace-error">
                  {error}
                </p>
              ) : null}
              <div className="ws-menu-actions">
                <button type="button" onClick={() => setMode({ kind: "menu" })}>
                  {t("workspace.cancel")}
                </button>
                <button type="submit" disabled={busy} data-testid="workspace-save">
                  {mode.kind === "create" ? t("workspace.createSubmit") : t("workspace.save")}
                </button>
              </div>
            </form>
          )}
        </div>
      ) : null}
    </div>
  );
}

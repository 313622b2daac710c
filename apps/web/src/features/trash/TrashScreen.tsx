import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, type ObjectView } from "../../bridge";
import { useWorkspaceMeta } from "../workspace/WorkspaceProvider";
import { daysLeft, isUrgent, previewText, typeLabel } from "./model";
import "./trash.css";

type Load = { state: "loading" } | { state: "failed" } | { state: "ready"; items: ObjectView[] };

/** The active workspace's trashed objects: restore, delete for good, or empty the trash. */
export function TrashScreen() {
  const { t } = useTranslation();
  const { workspaceId, loading: catalogLoading } = useWorkspaceMeta();
  const [loaded, setLoad] = useState<Load>({ state: "loading" });
  const [previews, setPreviews] = useState<ReadonlyMap<string, string>>(new Map());
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set());
  const [confirming, setConfirming] = useState(false);
  const [emptying, setEmptying] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = useRef(0);

  const read = useCallback(async () => {
    const mine = ++run.current;
    if (!workspaceId) return;
    setLoad({ state: "loading" });
    setPreviews(new Map());
    try {
      const items = await invoke("listDeletedObjects", { workspaceId });
      if (mine !== run.current) return;
      setLoad({ state: "ready", items });
      // Previews come after the list, one body at a time; one that cannot be read stays empty.
      for (const item of items) {
        try {
          const text = previewText(await invoke("loadContent", { objectId: item.id, workspaceId }));
          if (mine !== run.current) return;
          if (text) setPreviews((shown) => new Map(shown).set(item.id, text));
        } catch {
          // no preview for this row
        }
      }
    } catch {
      if (mine === run.current) setLoad({ state: "failed" });
    }
  }, [workspaceId]);

  useEffect(() => {
    void read();
    return () => {
      run.current += 1;
    };
  }, [read]);

  const drop = (ids: ReadonlySet<string>) =>
    setLoad((l) => (l.state === "ready" ? { state: "ready", items: l.items.filter((o) => !ids.has(o.id)) } : l));

  const act = async (id: string, command: "restoreObject" | "permanentlyDeleteObject") => {
    setBusy((b) => new Set(b).add(id));
    setError(null);
    try {
      await invoke(command, { id });
      drop(new Set([id]));
    } catch (err) {
      setError(t("trash.actionFailed", { error: err instanceof Error ? err.message : String(err) }));
    } finally {
      setBusy((b) => {
        const next = new Set(b);
        next.delete(id);
        return next;
      });
    }
  };

  const emptyTrash = async (items: ObjectView[]) => {
    setEmptying(true);
    setError(null);
    const gone = new Set<string>();
    let failed = 0;
    for (const item of items) {
      try {
        await invoke("permanentlyDeleteObject", { id: item.id });
        gone.add(item.id);
      } catch {
        failed += 1;
      }
    }
    // Only what was deleted leaves the list; the rest stays, and the screen says so.
    drop(gone);
    setEmptying(false);
    setConfirming(false);
    if (failed) setError(t("trash.someFailed", { count: failed }));
  };

  // Without an open workspace (a first start) there is nothing in its trash.
  const load: Load = workspaceId ? loaded : catalogLoading ? { state: "loading" } : { state: "ready", items: [] };
  const items = load.state === "ready" ? load.items : [];
  return (
    <section className="trash" data-testid="trash-view">
      <header className="view-header trash-header">
        <div className="trash-title">
          <h1>{t("trash.title")}</h1>
          {load.state === "ready" ? <span className="hint">{t("trash.count", { count: items.length })}</span> : null}
        </div>
        {items.length > 0 ? (
          <button type="button" className="danger" onClick={() => setConfirming(true)} data-testid="trash-empty">
            {t("trash.emptyTrash")}
          </button>
        ) : null}
      </header>
      <p className="hint trash-retention">{t("trash.retention")}</p>
      {error ? (
        <p className="error" role="alert" data-testid="trash-error">
          {error}
        </p>
      ) : null}
      {load.state === "loading" ? <p className="hint">{t("app.loading")}</p> : null}
      {load.state === "failed" ? (
        <div className="trash-failed" role="alert">
          <p>{t("trash.loadFailed")}</p>
          <button type="button" onClick={() => void read()}>
            {t("trash.retry")}
          </button>
        </div>
      ) : null}
      {load.state === "ready" && items.length === 0 ? (
        <p className="trash-none" data-testid="trash-none">
          {t("trash.empty")}
        </p>
      ) : null}
      {items.length > 0 ? (
        <ul className="trash-list">
          {items.map((item) => {
            const days = daysLeft(item.deleted_at);
            const label = typeLabel(item.type);
            const rowBusy = busy.has(item.id) || emptying;
            return (
              <li key={item.id} className="trash-row" data-testid="trash-row" data-object-id={item.id}>
                <span className="trash-icon" aria-hidden="true">
                  {item.icon && !item.icon.includes(":") ? item.icon : "📄"}
                </span>
                <div className="trash-main">
                  <span className="trash-name">{item.title || t("trash.untitled")}</span>
                  {previews.get(item.id) ? <span className="trash-preview">{previews.get(item.id)}</span> : null}
                  <span className="trash-meta">
                    <span>
                      {"builtIn" in label
                        ? t(`objectTypes.${label.builtIn}` as "objectTypes.page")
                        : "custom" in label
                          ? t("trash.custom")
                          : label.name}
                    </span>
                    <span className={isUrgent(days) ? "trash-days urgent" : "trash-days"} data-testid="trash-days">
                      {isUrgent(days) ? "⚠ " : ""}
                      {t("trash.daysLeft", { count: days })}
                    </span>
                  </span>
                </div>
                <div className="trash-actions">
                  <button type="button" disabled={rowBusy} onClick={() => void act(item.id, "restoreObject")} data-testid="trash-restore">
                    {t("trash.restore")}
                  </button>
                  <button
                    type="button"
                    className="danger"
                    disabled={rowBusy}
                    onClick={() => void act(item.id, "permanentlyDeleteObject")}
                    data-testid="trash-delete"
                  >
                    {t("trash.deleteForever")}
                  </button>
                </div>
              </li>
            );
          })}
        </ul>
      ) : null}
      {confirming ? (
        <div className="trash-overlay" onMouseDown={(e) => e.target === e.currentTarget && !emptying && setConfirming(false)}>
          <div
            className="trash-confirm"
            role="alertdialog"
            aria-modal="true"
            aria-labelledby="trash-confirm-title"
            onKeyDown={(e) => e.key === "Escape" && !emptying && setConfirming(false)}
          >
            <h2 id="trash-confirm-title">{t("trash.confirmTitle")}</h2>
            <p>{t("trash.confirmBody", { count: items.length })}</p>
            <div className="actions">
              <button type="button" disabled={emptying} onClick={() => setConfirming(false)}>
                {t("trash.cancel")}
              </button>
              <button type="button" className="danger" autoFocus disabled={emptying} onClick={() => void emptyTrash(items)} data-testid="trash-confirm">
                {emptying ? t("trash.deleting") : t("trash.emptyTrash")}
              </button>
            </div>
          </div>
        </div>
      ) : null}
    </section>
  );
}

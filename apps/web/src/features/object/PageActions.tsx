// The page's overflow menu and the dialogs of its actions that ask something first: moving
// the object to another workspace and changing its type.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { invoke, type MovePreflight, type ObjectTypeRecord, type WorkspaceEntry } from "../../bridge";
import type { TranslationTable } from "../../i18n/en";
import { BUILTIN_TYPES } from "../../model/builtinTypes";
import { Dialog } from "./PageDecor";

export type PageMenuItem = { id: string; label: string; onSelect: () => void; pressed?: boolean; danger?: boolean };

/** A menu button whose items are reached with the arrow keys; Escape closes it. */
export function PageMenu({ label, items }: { label: string; items: PageMenuItem[] }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement | null>(null);
  const button = useRef<HTMLButtonElement | null>(null);
  useEffect(() => {
    if (!open) return;
    box.current?.querySelector<HTMLElement>("[role=menuitem], [role=menuitemcheckbox]")?.focus();
    const onDown = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);
  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const all = [...(box.current?.querySelectorAll<HTMLElement>("[role=menuitem], [role=menuitemcheckbox]") ?? [])];
    const at = all.indexOf(document.activeElement as HTMLElement);
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      all[(at + (e.key === "ArrowDown" ? 1 : all.length - 1)) % all.length]?.focus();
    } else if (e.key === "Home" || e.key === "End") {
      e.preventDefault();
      all[e.key === "Home" ? 0 : all.length - 1]?.focus();
    } else if (e.key === "Escape") {
      e.stopPropagation();
      setOpen(false);
      button.current?.focus();
    }
  };
  return (
    <div className="page-menu" ref={box} onKeyDown={onKey}>
      <button
        ref={button}
        type="button"
        className="icon-button"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={label}
        title={label}
        onClick={() => setOpen((o) => !o)}
        data-testid="object-more"
      >
        ⋯
      </button>
      {open ? (
        <div className="page-menu-list" role="menu" aria-label={label}>
          {items.map((item) => (
            <button
              key={item.id}
              type="button"
              role={item.pressed === undefined ? "menuitem" : "menuitemcheckbox"}
              aria-checked={item.pressed}
              tabIndex={-1}
              className={item.danger ? "danger" : undefined}
              data-testid={`object-menu-${item.id}`}
              onClick={() => {
                setOpen(false);
                item.onSelect();
              }}
            >
              <span className="page-menu-check" aria-hidden="true">
                {item.pressed ? "✓" : ""}
              </span>
              {item.label}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

export function MoveDialog(props: {
  objectId: string;
  title: string;
  fromWorkspaceId: string;
  workspaces: WorkspaceEntry[];
  onMoved: (targetWorkspaceId: string) => Promise<void>;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const targets = props.workspaces.filter((w) => w.id !== props.fromWorkspaceId);
  const [target, setTarget] = useState(targets[0]?.id ?? "");
  const [preflight, setPreflight] = useState<MovePreflight | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setPreflight(null);
    if (!target) return;
    let alive = true;
    invoke("getMoveObjectToWorkspacePreflight", { id: props.objectId, targetWorkspaceId: target }).then(
      (p) => alive && setPreflight(p),
      (err: unknown) => alive && setError(err instanceof Error ? err.message : String(err)),
    );
    return () => {
      alive = false;
    };
  }, [props.objectId, target]);
  const move = async () => {
    setBusy(true);
    setError(null);
    try {
      await invoke("moveObjectToWorkspace", { id: props.objectId, targetWorkspaceId: target });
      await props.onMoved(target);
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
      setBusy(false);
    }
  };
  return (
    <Dialog label={t("pageView.move.title")} onClose={props.onClose} testId="move-dialog">
      <h2>{t("pageView.move.title")}</h2>
      {targets.length === 0 ? (
        <p className="hint">{t("pageView.move.none")}</p>
      ) : (
        <>
          <p>{t("pageView.move.intro", { title: props.title })}</p>
          <div className="page-choice-list" role="radiogroup" aria-label={t("pageView.move.title")}>
            {targets.map((w) => (
              <label key={w.id} className="page-check">
                <input type="radio" name="move-target" checked={target === w.id} onChange={() => setTarget(w.id)} />
                {w.name}
              </label>
            ))}
          </div>
          {preflight ? (
            <p className="hint" data-testid="move-counts">
              {preflight.hasEncryptedData
                ? t("pageView.move.encrypted")
                : t("pageView.move.counts", { objects: preflight.objectCount, properties: preflight.propertyCount, bodies: preflight.bodyCount })}
            </p>
          ) : null}
        </>
      )}
      {error ? (
        <p className="error" role="alert">
          {error}
        </p>
      ) : null}
      <div className="page-dialog-actions">
        <button type="button" className="button" onClick={props.onClose}>
          {t("pageView.cancel")}
        </button>
        {targets.length > 0 ? (
          <button type="button" className="button primary" disabled={busy || !preflight || preflight.hasEncryptedData} onClick={() => void move()} data-testid="move-confirm">
            {t("pageView.move.confirm")}
          </button>
        ) : null}
      </div>
    </Dialog>
  );
}

type TypeLabelKey = `objectTypes.${keyof TranslationTable["objectTypes"] & string}`;

export function ChangeTypeDialog(props: {
  current: string;
  objectTypes: ObjectTypeRecord[];
  onChange: (type: string) => Promise<void>;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const options = [
    ...BUILTIN_TYPES.filter((b) => b.type !== "task").map((b) => ({ value: b.type, label: t(b.labelKey as TypeLabelKey) })),
    ...props.objectTypes.map((r) => ({ value: `custom:${r.id}`, label: r.name })),
  ].filter((o) => o.value !== props.current);
  const [value, setValue] = useState(options[0]?.value ?? "");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const chosen = options.find((o) => o.value === value);
  const apply = async () => {
    setBusy(true);
    try {
      await props.onChange(value);
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
      setBusy(false);
    }
  };
  return (
    <Dialog label={t("pageView.type.title")} onClose={props.onClose} testId="type-dialog">
      <h2>{t("pageView.type.title")}</h2>
      <label className="page-field">
        <span>{t("pageView.type.label")}</span>
        <select value={value} onChange={(e) => setValue(e.target.value)} data-testid="type-select">
          {options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      </label>
      {chosen ? (
        <div className="page-confirm">
          <strong>{t("pageView.type.confirm", { type: chosen.label })}</strong>
          <p className="hint">{t("pageView.type.body")}</p>
          {props.current === "collection" ? <p className="hint">{t("pageView.type.collection")}</p> : null}
        </div>
      ) : null}
      {error ? (
        <p className="error" role="alert">
          {error}
        </p>
      ) : null}
      <div className="page-dialog-actions">
        <button type="button" className="button" onClick={props.onClose}>
          {t("pageView.cancel")}
        </button>
        <button type="button" className="button primary" disabled={busy || !chosen} onClick={() => void apply()} data-testid="type-confirm">
          {t("pageView.type.action")}
        </button>
      </div>
    </Dialog>
  );
}

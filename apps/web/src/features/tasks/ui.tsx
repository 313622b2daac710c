// Small pieces the tasks screen shares: the confirmation dialog, a popover that closes
// on outside clicks and Escape, and the inline task creation form.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { duePresetDate, type DuePreset } from "./model";

export function ConfirmDialog({
  title,
  body,
  confirmLabel,
  onConfirm,
  onCancel,
}: {
  title: string;
  body: string;
  confirmLabel: string;
  onConfirm(): void;
  onCancel(): void;
}) {
  const { t } = useTranslation();
  const confirmRef = useRef<HTMLButtonElement>(null);
  useEffect(() => confirmRef.current?.focus(), []);
  return (
    <div className="tasks-overlay" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div
        className="tasks-confirm"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="tasks-confirm-title"
        data-testid="tasks-confirm"
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            onCancel();
          }
        }}
      >
        <h2 id="tasks-confirm-title">{title}</h2>
        <p>{body}</p>
        <div className="actions tasks-dialog-actions">
          <button type="button" onClick={onCancel} data-testid="tasks-confirm-cancel">
            {t("tasks.cancel")}
          </button>
          <button type="button" className="danger" ref={confirmRef} onClick={onConfirm} data-testid="tasks-confirm-ok">
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}

/**
 * A menu anchored below its button; closes on a click outside it, on Escape and when the
 * page scrolls. It is placed in the window's coordinates, so a scrolling panel or board
 * never clips it.
 */
export function Popover({
  label,
  button,
  children,
  testId,
  className = "",
  align = "left",
}: {
  label: string;
  button: ReactNode;
  children: (close: () => void) => ReactNode;
  testId: string;
  className?: string;
  align?: "left" | "right";
}) {
  const [place, setPlace] = useState<{ top: number; left?: number; right?: number; maxHeight: number } | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const open = place !== null;
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (!ref.current || ref.current.contains(e.target as Node)) return;
      // A field being edited in the menu commits (on blur) before the menu goes away.
      const active = document.activeElement;
      if (active instanceof HTMLElement && ref.current.contains(active)) active.blur();
      setPlace(null);
    };
    const onScroll = (e: Event) => {
      if (!(e.target instanceof Node && ref.current?.contains(e.target))) setPlace(null);
    };
    const onResize = () => setPlace(null);
    document.addEventListener("mousedown", onDown);
    document.addEventListener("scroll", onScroll, true);
    window.addEventListener("resize", onResize);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("scroll", onScroll, true);
      window.removeEventListener("resize", onResize);
    };
  }, [open]);
  const toggle = () => {
    if (open) return setPlace(null);
    const rect = buttonRef.current?.getBoundingClientRect();
    if (!rect) return;
    const top = rect.bottom + 4;
    const maxHeight = Math.max(160, window.innerHeight - top - 8);
    setPlace(align === "right" ? { top, right: Math.max(8, window.innerWidth - rect.right), maxHeight } : { top, left: Math.max(8, rect.left), maxHeight });
  };
  return (
    <div
      className="tasks-popover-anchor"
      ref={ref}
      onKeyDown={(e) => {
        if (e.key === "Escape" && open) {
          e.stopPropagation();
          setPlace(null);
          buttonRef.current?.focus();
        }
      }}
    >
      <button
        ref={buttonRef}
        type="button"
        className={`ghost tasks-icon-button ${className}`}
        aria-label={label}
        title={label}
        aria-expanded={open}
        aria-haspopup="menu"
        onClick={toggle}
        data-testid={testId}
      >
        {button}
      </button>
      {place ? (
        <div className="tasks-popover" role="menu" style={place} data-testid={`${testId}-menu`}>
          {children(() => setPlace(null))}
        </div>
      ) : null}
    </div>
  );
}

export interface NewTaskInput {
  title: string;
  dueDate: string | null;
  open: boolean;
}

/** Inline creation: Enter creates, Escape cancels, an empty title does nothing. */
export function QuickAdd({
  today,
  withDue,
  onCreate,
  onCancel,
  testId,
  autoFocus = true,
}: {
  today: string;
  withDue: boolean;
  onCreate(input: NewTaskInput): Promise<void> | void;
  onCancel(): void;
  testId: string;
  autoFocus?: boolean;
}) {
  const { t } = useTranslation();
  const [title, setTitle] = useState("");
  const [due, setDue] = useState<DuePreset | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (open: boolean) => {
    const trimmed = title.trim();
    if (!trimmed || busy) return;
    setBusy(true);
    try {
      await onCreate({ title: trimmed, dueDate: due ? duePresetDate(due, today) : null, open });
      setTitle("");
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="tasks-quick-add" data-testid={testId}>
      <input
        value={title}
        autoFocus={autoFocus}
        placeholder={t("tasks.create.placeholder")}
        aria-label={t("tasks.create.placeholder")}
        aria-describedby={`${testId}-hint`}
        onChange={(e) => setTitle(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            void submit(e.ctrlKey || e.metaKey);
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            onCancel();
          }
        }}
        data-testid={`${testId}-input`}
      />
      {withDue ? (
        <div className="tasks-due-presets" role="group" aria-label={t("tasks.create.due")}>
          {(["today", "tomorrow", "nextWeek"] as const).map((preset) => (
            <button
              key={preset}
              type="button"
              className="tasks-chip-button"
              aria-pressed={due === preset}
              onClick={() => setDue((d) => (d === preset ? null : preset))}
              data-testid={`${testId}-due-${preset}`}
            >
              {t(`tasks.create.${preset}`)}
            </button>
          ))}
        </div>
      ) : null}
      <div className="tasks-quick-add-row">
        <span className="hint" id={`${testId}-hint`}>
          {t("tasks.create.hint")}
        </span>
        <button type="button" className="link" disabled={!title.trim() || busy} onClick={() => void submit(true)} data-testid={`${testId}-open`}>
          {t("tasks.create.createAndOpen")}
        </button>
      </div>
    </div>
  );
}

/** A due date as a short local day, with its time when it has one; unreadable text as it is. */
export function formatDue(due: string, locale: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2}))?/.exec(due);
  if (!m) return due;
  const date = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  const day = date.toLocaleDateString(locale, { day: "numeric", month: "short" });
  return m[4] ? `${day} ${m[4]}:${m[5]}` : day;
}

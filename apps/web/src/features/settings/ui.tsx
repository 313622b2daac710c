import { useId, type ReactNode } from "react";

export function SettingsPage({ title, children, testId }: { title: string; children: ReactNode; testId: string }) {
  return (
    <section className="settings-page" data-testid={testId}>
      <h1>{title}</h1>
      {children}
    </section>
  );
}

export function SettingsSection({ title, children }: { title?: string; children: ReactNode }) {
  return (
    <section className="settings-section">
      {title && <h2>{title}</h2>}
      <div className="settings-card">{children}</div>
    </section>
  );
}

/** One setting: its label and explanation on the left, the control on the right. */
export function SettingRow({
  label,
  hint,
  children,
  control,
}: {
  label: string;
  hint?: ReactNode;
  children?: ReactNode;
  control: (ids: { labelId: string; hintId: string }) => ReactNode;
}) {
  const labelId = useId();
  const hintId = useId();
  return (
    <div className="setting-row">
      <div className="setting-text">
        <span id={labelId} className="setting-label">
          {label}
        </span>
        {hint && (
          <span id={hintId} className="hint">
            {hint}
          </span>
        )}
        {children}
      </div>
      <div className="setting-control">{control({ labelId, hintId })}</div>
    </div>
  );
}

export function Switch({
  checked,
  onChange,
  disabled,
  labelledBy,
  describedBy,
  testId,
}: {
  checked: boolean;
  onChange(next: boolean): void;
  disabled?: boolean;
  labelledBy: string;
  describedBy?: string;
  testId: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      className="switch"
      aria-checked={checked}
      aria-labelledby={labelledBy}
      aria-describedby={describedBy}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      data-testid={testId}
    >
      <span className="switch-thumb" aria-hidden="true" />
    </button>
  );
}

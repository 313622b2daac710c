import { useMemo, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { invoke, type ObjectView } from "../../bridge";
import type { SchemaEntry } from "../../model/builtinTypes";
import { displayValue, EDITABLE_KINDS, NEW_PROPERTY_KINDS, propertyKeyFromLabel, propertyRows, type PropertyRow } from "./properties";

interface Props {
  object: ObjectView;
  schema: SchemaEntry[];
  readOnly: boolean;
  /** Open at first (user-defined types). */
  initiallyOpen: boolean;
  onError: (message: string) => void;
}

function save(objectId: string, key: string, valueType: string, value: unknown, onError: (m: string) => void) {
  void invoke("upsertProperty", { objectId, key, valueType, value }).catch((err: unknown) => onError(err instanceof Error ? err.message : String(err)));
}

function ValueEditor({ objectId, row, readOnly, onError }: { objectId: string; row: PropertyRow; readOnly: boolean; onError: (m: string) => void }) {
  const { t } = useTranslation();
  const kind = row.valueType;
  const value = displayValue(row.row, kind);
  const id = `prop-${row.key}`;
  if (readOnly || !(EDITABLE_KINDS as readonly string[]).includes(kind)) {
    return (
      <span className="prop-value-text" id={id}>
        {typeof value === "boolean" ? (value ? "✓" : "–") : String(value) || "–"}
      </span>
    );
  }
  if (kind === "boolean") {
    return <input id={id} type="checkbox" checked={value === true} onChange={(e) => save(objectId, row.key, kind, e.target.checked, onError)} />;
  }
  if ((kind === "select" || kind === "status") && row.options && row.options.length > 0) {
    return (
      <select id={id} value={String(value)} onChange={(e) => save(objectId, row.key, kind, e.target.value, onError)}>
        <option value="">{t("objectPage.properties.none")}</option>
        {row.options.map((o) => (
          <option key={o} value={o}>
            {o}
          </option>
        ))}
      </select>
    );
  }
  const type = kind === "number" || kind === "progress" ? "number" : kind === "date" ? "date" : kind === "url" ? "url" : kind === "email" ? "email" : "text";
  return (
    <input
      id={id}
      className="prop-input"
      type={type}
      // Remounted when the stored value changes, so an outside change shows.
      key={String(value)}
      defaultValue={String(value)}
      placeholder={t("objectPage.properties.empty")}
      onBlur={(e) => {
        const next = e.target.value;
        if (next === String(value)) return;
        save(objectId, row.key, kind, type === "number" ? (next === "" ? null : Number(next)) : next, onError);
      }}
      onKeyDown={(e) => {
        if (e.key === "Enter") e.currentTarget.blur();
      }}
    />
  );
}

/** The object's properties, each editable in place, with a form to add one. */
export function PropertiesPanel({ object, schema, readOnly, initiallyOpen, onError }: Props) {
  const { t } = useTranslation();
  const rows = useMemo(() => propertyRows(object.properties ?? [], schema), [object.properties, schema]);
  const [open, setOpen] = useState(initiallyOpen);
  const [label, setLabel] = useState("");
  const [kind, setKind] = useState<string>("text");

  const add = (e: FormEvent) => {
    e.preventDefault();
    if (label.trim() === "") return;
    const key = propertyKeyFromLabel(label, Date.now());
    save(object.id, key, kind, kind === "boolean" ? false : kind === "number" ? null : "", onError);
    setLabel("");
  };

  return (
    <section className="object-properties" data-testid="object-properties" aria-label={t("objectPage.properties.title")}>
      <button type="button" className="prop-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? "▾" : "▸"} {t("objectPage.properties.title")} <span className="hint">({rows.length})</span>
      </button>
      {open ? (
        <div className="prop-grid">
          {rows.length === 0 ? <p className="hint prop-empty">{t("objectPage.properties.none")}</p> : null}
          {rows.map((row) => (
            <div className="prop-row" key={row.key} data-testid={`property-${row.key}`}>
              <label className="prop-label" htmlFor={`prop-${row.key}`} title={row.key}>
                {row.label}
              </label>
              <div className="prop-value">
                <ValueEditor objectId={object.id} row={row} readOnly={readOnly} onError={onError} />
                {!readOnly && row.row ? (
                  <button
                    type="button"
                    className="icon-button prop-remove"
                    aria-label={t("objectPage.properties.remove", { name: row.label })}
                    title={t("objectPage.properties.remove", { name: row.label })}
                    onClick={() => void invoke("deleteProperty", { objectId: object.id, key: row.key }).catch((err: unknown) => onError(String(err)))}
                  >
                    ×
                  </button>
                ) : null}
              </div>
            </div>
          ))}
          {!readOnly ? (
            <form className="prop-add" onSubmit={add}>
              <input className="prop-input" value={label} placeholder={t("objectPage.properties.newName")} aria-label={t("objectPage.properties.newName")} onChange={(e) => setLabel(e.target.value)} />
              <select value={kind} aria-label={t("objectPage.properties.newKind")} onChange={(e) => setKind(e.target.value)}>
                {NEW_PROPERTY_KINDS.map((k) => (
                  <option key={k} value={k}>
                    {t(`objectPage.properties.kinds.${k}`)}
                  </option>
                ))}
              </select>
              <button type="submit" className="button" disabled={label.trim() === ""}>
                {t("objectPage.properties.add")}
              </button>
            </form>
          ) : null}
        </div>
      ) : null}
    </section>
  );
}

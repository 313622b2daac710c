// The property rows an object page shows: the object's own rows and its type's schema, in
// schema order, then the rest by key. Keys starting with "__" are the page's own settings.
import type { PropertyView } from "../../bridge";
import type { SchemaEntry } from "../../model/builtinTypes";

export interface PropertyRow {
  key: string;
  label: string;
  valueType: string;
  options?: string[];
  row: PropertyView | null;
}

/** Kinds edited in place; the others (references, places, computed values) are shown. */
export const EDITABLE_KINDS = ["text", "number", "progress", "boolean", "date", "select", "status", "multi_select", "url", "email", "phone"] as const;
export const NEW_PROPERTY_KINDS = ["text", "number", "boolean", "date", "select", "multi_select", "url"] as const;

export function propertyRows(rows: readonly PropertyView[], schema: readonly SchemaEntry[]): PropertyRow[] {
  const byKey = new Map(rows.filter((r) => !r.key.startsWith("__")).map((r) => [r.key, r]));
  const out: PropertyRow[] = [];
  for (const entry of schema) {
    const row = byKey.get(entry.key) ?? null;
    byKey.delete(entry.key);
    out.push({ key: entry.key, label: entry.label || entry.key, valueType: row?.value_type ?? entry.value_type, options: entry.options, row });
  }
  for (const row of [...byKey.values()].sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0))) {
    out.push({ key: row.key, label: row.key, valueType: row.value_type, row });
  }
  return out;
}

/** The value of a row as its editor shows it. */
export function displayValue(row: PropertyView | null, kind: string): string | number | boolean {
  if (!row) return kind === "boolean" ? false : "";
  switch (kind) {
    case "number":
    case "progress":
      return row.value_num ?? "";
    case "boolean":
      return row.value_bool === true;
    case "date":
      return (row.value_date ?? "").slice(0, 10);
    case "relation":
    case "person":
      return row.value_ref ?? row.value_text ?? "";
    default:
      return row.value_text ?? (row.value_num !== null ? String(row.value_num) : "") ?? "";
  }
}

/** A key typed from a label: trimmed, lower case, white-space runs as "_", only a-z, 0-9 and "_". */
export function propertyKeyFromLabel(label: string, nowMs: number): string {
  const key = label.trim().toLowerCase().replace(/\s+/g, "_").replace(/[^a-z0-9_]/g, "");
  return key === "" ? `prop_${nowMs}` : key;
}

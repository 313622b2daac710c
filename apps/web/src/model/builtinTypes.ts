// The built-in type registry. Its one source is the data file the engine compiles in,
// so the interface and the engine cannot disagree on it.
import registry from "../../../../core/model/builtin-types.json";
import type { Doc } from "./document";

export interface SchemaEntry {
  key: string;
  label: string;
  value_type: string;
  required: boolean;
  options?: string[];
  targetType?: string;
  inHeader?: boolean;
  formula?: string;
  rollup?: { relationKey: string; prop: string; fn: string };
}

export interface StarterTemplate {
  id: string;
  title: string;
  content: Doc;
}

export interface BuiltinType {
  type: string;
  labelKey: string;
  pluralKey: string;
  icon: string | null;
  color: string;
  defaultSchema: SchemaEntry[] | null;
  creationFields: string[];
  optional?: boolean;
  template?: StarterTemplate;
}

interface RegistryFile {
  types: BuiltinType[];
  defaultHiddenOnCreate: string[];
  noBodyTypes: string[];
  colors: string[];
}

const data = registry as unknown as RegistryFile;

/** The built-in types in registry order. */
export const BUILTIN_TYPES: readonly BuiltinType[] = data.types;
/** Types a workspace made by the workspace-creation operation starts with hidden. */
export const DEFAULT_HIDDEN_ON_CREATE: readonly string[] = data.defaultHiddenOnCreate;
/** Types created without a body. */
export const NO_BODY_TYPES: readonly string[] = data.noBodyTypes;
/** Colours the type editor offers; the first is the default. */
export const TYPE_COLORS: readonly string[] = data.colors;
/** The optional types a workspace may hide. */
export const OPTIONAL_TYPES: readonly string[] = data.types.filter((t) => t.optional).map((t) => t.type);

const byName = new Map(BUILTIN_TYPES.map((entry) => [entry.type, entry]));

export function isBuiltinType(type: string): boolean {
  return byName.has(type);
}

export function builtinType(type: string): BuiltinType | null {
  return byName.get(type) ?? null;
}

/** A fresh copy of the type's default schema, every entry not required; empty without one. */
export function defaultSchema(type: string): SchemaEntry[] {
  return (builtinType(type)?.defaultSchema ?? []).map((entry) => ({
    ...entry,
    required: false,
    ...(entry.options ? { options: [...entry.options] } : {}),
  }));
}

export function creationFields(type: string): string[] {
  return [...(builtinType(type)?.creationFields ?? [])];
}

/** Starter templates of the types a workspace does not hide, in registry order. */
export function starterTemplates(hiddenTypes: readonly string[] = []): StarterTemplate[] {
  const hidden = new Set(hiddenTypes);
  return BUILTIN_TYPES.filter((entry) => entry.template && !hidden.has(entry.type)).map(
    (entry) => structuredClone(entry.template) as StarterTemplate,
  );
}

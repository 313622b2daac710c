// Editor attributes made from the vocabulary: exactly its attributes, in its order, with
// its defaults, and the HTML form it names (data attributes, JSON texts, checked addresses).
import type { Attribute } from "@tiptap/core";
import type { AttrSpec } from "../../model/vocabulary";
import { safeUrl } from "./safeUrl";

type Attributes = Record<string, Partial<Attribute>>;

function readHtmlValue(raw: string | null, spec: AttrSpec): unknown {
  if (raw === null) return null;
  if (spec.json) {
    try {
      return JSON.parse(raw) as unknown;
    } catch {
      return null;
    }
  }
  if (typeof spec.default === "number") {
    const n = Number(raw);
    return Number.isFinite(n) ? n : null;
  }
  if (typeof spec.default === "boolean") return raw === "" || raw === "true";
  return raw;
}

function writeHtmlValue(value: unknown, spec: AttrSpec): string | null {
  if (value === null || value === undefined) return null;
  if (spec.url) return safeUrl(value);
  if (spec.json) return JSON.stringify(value);
  return String(value);
}

/**
 * The attributes of one node or mark. A built-in extension's own parsing and rendering of
 * an attribute is kept (`parent`); what it has beyond the vocabulary is left out.
 */
export function vocabularyAttributes(specs: Record<string, AttrSpec> | undefined, parent: Attributes = {}): Attributes {
  const out: Attributes = {};
  for (const [name, spec] of Object.entries(specs ?? {})) {
    const inherited = parent[name];
    const htmlName = spec.html ?? name;
    out[name] = {
      ...(inherited ?? {
        parseHTML: (element: HTMLElement) => readHtmlValue(element.getAttribute(htmlName), spec),
        renderHTML: (attrs: Record<string, unknown>) => {
          const value = attrs[name];
          if (spec.htmlOmitDefault && value === spec.default) return {};
          const text = writeHtmlValue(value, spec);
          return text === null ? {} : { [htmlName]: text };
        },
      }),
      default: structuredClone(spec.default),
      // A block split in two keeps its identity in the first half only.
      ...(name === "blockId" ? { keepOnSplit: false } : {}),
    };
    if (inherited && spec.url) {
      const render = inherited.renderHTML;
      out[name].renderHTML = (attrs: Record<string, unknown>) => {
        const safe = { ...attrs, [name]: safeUrl(attrs[name]) };
        return render ? render(safe) : safe[name] === null ? {} : { [htmlName]: safe[name] };
      };
    }
  }
  return out;
}

import { describe, expect, it } from "vitest";
import { en } from "./en";
import { resolveLanguage } from "./language";
import { nb } from "./nb";

function keys(table: object, prefix = ""): string[] {
  return Object.entries(table).flatMap(([key, value]) =>
    typeof value === "object" && value !== null ? keys(value, `${prefix}${key}.`) : [`${prefix}${key}`],
  );
}

function placeholders(table: object): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  const walk = (node: object, prefix: string) => {
    for (const [key, value] of Object.entries(node)) {
      if (typeof value === "string") out[prefix + key] = [...value.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1] ?? "").sort();
      else walk(value as object, `${prefix}${key}.`);
    }
  };
  walk(table, "");
  return out;
}

describe("translation tables", () => {
  it("have the same keys in English and Norwegian Bokmål", () => {
    expect(keys(nb).sort()).toEqual(keys(en).sort());
  });

  it("use the same interpolation variables and no empty texts", () => {
    expect(placeholders(nb)).toEqual(placeholders(en));
    const lookup = (key: string) => key.split(".").reduce<unknown>((node, part) => (node as Record<string, unknown>)[part], nb);
    expect(keys(en).filter((key) => lookup(key) === "")).toEqual([]);
  });
});

describe("resolveLanguage", () => {
  it.each([
    ["nb", "en-US", "nb"],
    ["en", "nb-NO", "en"],
    [null, "nb-NO", "nb"],
    [null, "no", "nb"],
    [null, "nn-NO", "nb"],
    [null, "de-DE", "en"],
    [null, undefined, "en"],
    ["fr", "nn", "nb"],
  ] as const)("stored %s, navigator %s -> %s", (stored, nav, expected) => {
    expect(resolveLanguage(stored, nav)).toBe(expected);
  });
});

// The key map the shortcuts help shows, and how keys are written on each platform.

export function isMac(): boolean {
  return typeof navigator !== "undefined" && /mac|iphone|ipad/i.test(navigator.platform || navigator.userAgent);
}

const MAC: Record<string, string> = { mod: "⌘", shift: "⇧", alt: "⌥", Backspace: "⌫" };
const PC: Record<string, string> = { mod: "Ctrl", shift: "Shift", alt: "Alt", Backspace: "Backspace" };

/** "Ctrl+Shift+O" on a PC, "⌘⇧O" on a Mac. */
export function keyLabel(keys: readonly string[], mac: boolean): string {
  const names = keys.map((k) => (mac ? MAC : PC)[k] ?? k);
  return mac ? names.join("") : names.join("+");
}

import type { paletteEn } from "../../i18n/palette/en";

export interface ShortcutItem {
  /** One or more key combinations, each a list of keys ("mod", "shift", "alt" or the key). */
  keys: string[][];
  /** The key of its description under shortcuts.keys. */
  text: Exclude<keyof (typeof paletteEn)["shortcuts"]["keys"], "click">;
}

export interface ShortcutGroup {
  key: "global" | "navigation" | "formatting" | "blocks" | "object";
  items: ShortcutItem[];
}

export const SHORTCUT_GROUPS: readonly ShortcutGroup[] = [
  {
    key: "global",
    items: [
      { keys: [["mod", "K"]], text: "palette" },
      { keys: [["mod", "shift", "O"]], text: "quickJump" },
      { keys: [["mod", "/"]], text: "help" },
      { keys: [["mod", "J"]], text: "capture" },
      { keys: [["mod", ","]], text: "settings" },
      { keys: [["mod", "\\"]], text: "sidebar" },
      { keys: [["mod", "shift", "G"]], text: "graph" },
    ],
  },
  {
    key: "navigation",
    items: [
      { keys: [["Backspace"]], text: "back" },
      { keys: [["mod", "shift", "\\"]], text: "split" },
      { keys: [["mod", "alt", "→"]], text: "focusRight" },
      { keys: [["mod", "alt", "←"]], text: "focusLeft" },
      { keys: [["Esc"]], text: "escape" },
    ],
  },
  {
    key: "formatting",
    items: [
      { keys: [["mod", "B"]], text: "bold" },
      { keys: [["mod", "I"]], text: "italic" },
      { keys: [["mod", "U"]], text: "underline" },
      { keys: [["mod", "shift", "S"]], text: "strike" },
      { keys: [["mod", "E"]], text: "code" },
      { keys: [["mod", "Z"]], text: "undo" },
      { keys: [["mod", "shift", "Z"]], text: "redo" },
    ],
  },
  {
    key: "blocks",
    items: [
      { keys: [["mod", "alt", "1"]], text: "heading1" },
      { keys: [["mod", "alt", "2"]], text: "heading2" },
      { keys: [["mod", "alt", "3"]], text: "heading3" },
      { keys: [["mod", "shift", "8"]], text: "bullet" },
      { keys: [["mod", "shift", "7"]], text: "ordered" },
      { keys: [["/"]], text: "slash" },
      { keys: [["[["]], text: "link" },
      { keys: [["Tab"]], text: "indent" },
      { keys: [["shift", "Tab"]], text: "outdent" },
    ],
  },
  {
    key: "object",
    items: [
      { keys: [["mod", "shift", "E"]], text: "readEdit" },
      { keys: [["mod", "shift", "P"]], text: "properties" },
      { keys: [["mod", "shift", "M"]], text: "comments" },
      { keys: [["mod", "shift", "F"]], text: "focus" },
      { keys: [["mod", "shift", "N"]], text: "notes" },
      { keys: [["mod", "click"]], text: "peek" },
      { keys: [["mod", "shift", "click"]], text: "splitOpen" },
    ],
  },
];

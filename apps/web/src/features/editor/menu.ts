// The floating list of the slash menu and the "[[" picker, drawn with the DOM beside the
// typed text. Arrow keys move, Enter or Tab chooses, Escape closes.
import type { SuggestionKeyDownProps, SuggestionProps } from "@tiptap/suggestion";

export interface MenuEntry {
  id: string;
  title: string;
  hint?: string;
  group?: string;
}

export function createMenu<I extends MenuEntry>(label: string, emptyText: string, testId: string) {
  let root: HTMLDivElement | null = null;
  let items: I[] = [];
  let active = 0;
  let choose: ((item: I) => void) | null = null;

  const paint = () => {
    if (!root) return;
    root.replaceChildren();
    if (items.length === 0) {
      const empty = document.createElement("div");
      empty.className = "ed-menu-empty";
      empty.textContent = emptyText;
      root.append(empty);
      return;
    }
    let lastGroup: string | undefined;
    items.forEach((item, index) => {
      if (item.group && item.group !== lastGroup && index > 0) root!.append(Object.assign(document.createElement("div"), { className: "ed-menu-sep" }));
      lastGroup = item.group;
      const row = document.createElement("div");
      row.className = "ed-menu-item";
      row.setAttribute("role", "option");
      row.id = `${testId}-${index}`;
      row.setAttribute("aria-selected", String(index === active));
      row.dataset.itemId = item.id;
      const title = document.createElement("span");
      title.className = "ed-menu-title";
      title.textContent = item.title;
      row.append(title);
      if (item.hint) {
        const hint = document.createElement("span");
        hint.className = "ed-menu-hint";
        hint.textContent = item.hint;
        row.append(hint);
      }
      row.addEventListener("mousedown", (e) => {
        e.preventDefault();
        choose?.(item);
      });
      root!.append(row);
    });
    root.setAttribute("aria-activedescendant", `${testId}-${active}`);
    root.querySelector<HTMLElement>('[aria-selected="true"]')?.scrollIntoView({ block: "nearest" });
  };

  const place = (props: SuggestionProps<I>) => {
    const rect = props.clientRect?.();
    if (!root || !rect) return;
    const below = rect.bottom + 6;
    const fitsBelow = below + 320 < window.innerHeight;
    root.style.left = `${Math.min(rect.left, window.innerWidth - 320)}px`;
    root.style.top = fitsBelow ? `${below}px` : "";
    root.style.bottom = fitsBelow ? "" : `${window.innerHeight - rect.top + 6}px`;
  };

  return {
    onStart(props: SuggestionProps<I>) {
      root = document.createElement("div");
      root.className = "ed-menu";
      root.setAttribute("role", "listbox");
      root.setAttribute("aria-label", label);
      root.dataset.testid = testId;
      document.body.append(root);
      items = props.items;
      active = 0;
      choose = (item) => props.command(item);
      paint();
      place(props);
    },
    onUpdate(props: SuggestionProps<I>) {
      items = props.items;
      active = Math.min(active, Math.max(0, items.length - 1));
      choose = (item) => props.command(item);
      if (root) root.hidden = items.length === 0 && props.query.includes(" ");
      paint();
      place(props);
    },
    onKeyDown({ event }: SuggestionKeyDownProps): boolean {
      if (event.key === "Escape") {
        root?.remove();
        root = null;
        return true;
      }
      if (!root || root.hidden || items.length === 0) return false;
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        active = (active + (event.key === "ArrowDown" ? 1 : items.length - 1)) % items.length;
        paint();
        return true;
      }
      if (event.key === "Enter" || event.key === "Tab") {
        const item = items[active];
        if (item) choose?.(item);
        return true;
      }
      return false;
    },
    onExit() {
      root?.remove();
      root = null;
    },
  };
}

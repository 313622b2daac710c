// The slash menu's items, in their groups and order. Items whose block needs a feature that
// is not built here insert that block with its defaults; it shows as a card until then.

export type SlashGroup = "basic" | "rich" | "image" | "database" | "embeds" | "objects" | "file" | "structure" | "checklist" | "tasks";

export interface SlashItem {
  id: string;
  group: SlashGroup;
  /** Translation key of the title (under "editor.slash." unless it has a dot); the description is the same key + "Hint". */
  key: string;
  /** Offered only in the rich format; `objects`: also needs workspace object commands. */
  rich?: boolean;
  objects?: boolean;
}

export const SLASH_ITEMS: SlashItem[] = [
  { id: "paragraph", group: "basic", key: "paragraph" },
  { id: "heading1", group: "basic", key: "heading1" },
  { id: "heading2", group: "basic", key: "heading2" },
  { id: "heading3", group: "basic", key: "heading3" },
  { id: "bulletList", group: "basic", key: "bulletList" },
  { id: "orderedList", group: "basic", key: "orderedList" },
  { id: "codeBlock", group: "basic", key: "code" },
  { id: "blockquote", group: "basic", key: "quote" },
  { id: "horizontalRule", group: "basic", key: "divider" },
  { id: "columns1", group: "rich", key: "columns1", rich: true },
  { id: "columns2", group: "rich", key: "columns2", rich: true },
  { id: "columns3", group: "rich", key: "columns3", rich: true },
  { id: "table", group: "rich", key: "table", rich: true },
  { id: "toggle", group: "rich", key: "toggle", rich: true },
  { id: "calloutInfo", group: "rich", key: "infoBox", rich: true },
  { id: "calloutTip", group: "rich", key: "tipBox", rich: true },
  { id: "calloutWarning", group: "rich", key: "warningBox", rich: true },
  { id: "calloutDanger", group: "rich", key: "dangerBox", rich: true },
  { id: "image", group: "image", key: "image" },
  { id: "database", group: "database", key: "database", rich: true, objects: true },
  { id: "youtube", group: "embeds", key: "youtube", rich: true },
  { id: "linkPreview", group: "embeds", key: "linkPreview", rich: true },
  { id: "webEmbed", group: "embeds", key: "webEmbed", rich: true },
  { id: "pageEmbed", group: "embeds", key: "pageEmbed", rich: true },
  { id: "canvasEmbed", group: "embeds", key: "canvasEmbed", rich: true },
  { id: "mathBlock", group: "embeds", key: "formula", rich: true },
  { id: "childObject", group: "objects", key: "childObject", objects: true },
  { id: "objectCard", group: "objects", key: "linkToObject", objects: true },
  { id: "objectTransclusion", group: "objects", key: "includeObject", objects: true },
  { id: "inlineCollection", group: "objects", key: "inlineCollection", objects: true },
  { id: "liveQuery", group: "objects", key: "liveQuery", objects: true },
  { id: "mapQuery", group: "objects", key: "mapQuery", objects: true },
  { id: "route", group: "objects", key: "route", objects: true },
  { id: "linkedDatabase", group: "objects", key: "linkedDatabase", objects: true },
  { id: "file", group: "file", key: "file" },
  { id: "outliner", group: "structure", key: "outliner", rich: true },
  { id: "mindMap", group: "structure", key: "mindMap", rich: true },
  { id: "taskList", group: "checklist", key: "checkboxList" },
  { id: "standaloneTask", group: "tasks", key: "standaloneTask", rich: true },
  { id: "linkedTask", group: "tasks", key: "editorBlocks.slash.linkedTask", rich: true },
];

export interface SlashFilter {
  markdown: boolean;
  /** Workspace object commands allowed (a workspace is open). */
  objectCommands: boolean;
}

/** The items offered for a workspace, in order. */
export function offeredItems(filter: SlashFilter): SlashItem[] {
  return SLASH_ITEMS.filter((item) => {
    if (filter.markdown && (item.rich || item.objects)) return false;
    if (item.objects && !filter.objectCommands) return false;
    return true;
  });
}

/** Items whose title or description contains the query, case-insensitively. */
export function matchItems(items: SlashItem[], query: string, text: (item: SlashItem) => { title: string; hint: string }): SlashItem[] {
  const q = query.trim().toLowerCase();
  if (q === "") return items;
  return items.filter((item) => {
    const { title, hint } = text(item);
    return title.toLowerCase().includes(q) || hint.toLowerCase().includes(q);
  });
}

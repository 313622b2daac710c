// Per-object display settings (width, cover style and position, background image), kept as
// reserved property rows and mirrored in settings so the page paints before the rows are
// read; covers and backgrounds come from synced documents and are checked before use.
import type { PropertyView } from "../../bridge";
import { safeUrl } from "../editor/safeUrl";

export type PageWidth = "centered" | "full";
export type CoverStyle = { width: "full" | "content"; fade: boolean; blur: number };
export type BackgroundImage = {
  url: string;
  opacity: number;
  blur: number;
  fade: boolean;
  scroll: "fixed" | "scroll";
  fullPage: boolean;
  extendUnderRightPanel: boolean;
};

export type DisplaySetting = "width" | "coverStyle" | "coverY" | "coverOpacity" | "bg";

/** Row key and mirror key of each setting. */
export const DISPLAY_KEYS: Record<DisplaySetting, { row: string; mirror: (id: string) => string }> = {
  width: { row: "__page_width", mirror: (id) => `page-width:${id}` },
  coverStyle: { row: "__cover_style", mirror: (id) => `cover-style:${id}` },
  coverY: { row: "__cover_y", mirror: (id) => `cover-pos:${id}` },
  coverOpacity: { row: "__cover_opacity", mirror: (id) => `cover-opacity:${id}` },
  bg: { row: "__bg_image", mirror: (id) => `quorel:bg:${id}` },
};

export const RESERVED_ROW_KEYS = new Set(Object.values(DISPLAY_KEYS).map((k) => k.row));

export type DisplayPrefs = { pageWidth?: unknown; coverWidth?: unknown; coverFade?: unknown; coverHeight?: unknown };

export type Display = {
  width: PageWidth;
  coverStyle: CoverStyle;
  coverY: number;
  coverOpacity: number;
  bg: BackgroundImage | null;
};

interface Storage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export function clampPercent(value: unknown, fallback: number): number {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  return Number.isFinite(n) ? Math.min(100, Math.max(0, n)) : fallback;
}

function parseObject(text: string | null): Record<string, unknown> | null {
  if (text === null) return null;
  try {
    const v: unknown = JSON.parse(text);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/** The row when present (refreshing the mirror), else the mirror; null when neither. */
export function readRaw(setting: DisplaySetting, objectId: string, rows: readonly PropertyView[] | null, storage: Storage): string | null {
  const keys = DISPLAY_KEYS[setting];
  const row = rows?.find((r) => r.object_id === objectId && r.key === keys.row);
  if (row && row.value_text !== null) {
    if (storage.getItem(keys.mirror(objectId)) !== row.value_text) storage.setItem(keys.mirror(objectId), row.value_text);
    return row.value_text;
  }
  return storage.getItem(keys.mirror(objectId));
}

export function readDisplay(objectId: string, rows: readonly PropertyView[] | null, storage: Storage, prefs: DisplayPrefs): Display {
  const raw = (s: DisplaySetting) => readRaw(s, objectId, rows, storage);
  const width = raw("width");
  const style = parseObject(raw("coverStyle"));
  const bg = parseObject(raw("bg"));
  return {
    width: width === "full" || width === "centered" ? width : prefs.pageWidth === "wide" ? "full" : "centered",
    coverStyle: {
      width: style?.width === "full" || style?.width === "content" ? style.width : prefs.coverWidth === "content" ? "content" : "full",
      fade: typeof style?.fade === "boolean" ? style.fade : typeof prefs.coverFade === "boolean" ? prefs.coverFade : true,
      blur: Math.min(40, Math.max(0, typeof style?.blur === "number" && Number.isFinite(style.blur) ? style.blur : 0)),
    },
    coverY: clampPercent(raw("coverY"), 50),
    coverOpacity: clampPercent(raw("coverOpacity"), 100),
    bg: backgroundOf(bg),
  };
}

/** A stored background with an address that may be shown, its numbers in range. */
export function backgroundOf(value: Record<string, unknown> | null): BackgroundImage | null {
  if (!value) return null;
  const url = safeImageUrl(value.url);
  if (!url) return null;
  return {
    url,
    opacity: clampPercent(value.opacity, 15),
    blur: Math.min(40, Math.max(0, typeof value.blur === "number" && Number.isFinite(value.blur) ? value.blur : 0)),
    fade: value.fade === true,
    scroll: value.scroll === "fixed" ? "fixed" : "scroll",
    fullPage: value.fullPage === true,
    extendUnderRightPanel: value.extendUnderRightPanel === true,
  };
}

/** An address that may be drawn as an image: http(s), in-app, `quorel:` or a non-SVG data image. */
export function safeImageUrl(value: unknown): string | null {
  const url = safeUrl(value);
  if (!url) return null;
  // safeUrl lets any data: through only as a raster image.
  return url;
}

/** A CSS url() with the address quoted and escaped, so it cannot end the declaration. */
export function cssUrl(url: string): string {
  const escaped = url.replace(/[\\"\n\r\f]/g, (c) => `\\${c.charCodeAt(0).toString(16)} `);
  return `url("${escaped}")`;
}

/** Covers drawn without an image. The stored value names them; unknown names draw nothing. */
export const COVER_COLORS: Record<string, string> = {
  slate: "#5b6777",
  sand: "#d8c6a5",
  sage: "#9bb39a",
  sky: "#8fb8de",
  rose: "#e2a3ae",
  plum: "#8e6c9e",
  ink: "#2f3542",
  amber: "#e0a84f",
};

export const COVER_GRADIENTS: Record<string, string> = {
  dawn: "linear-gradient(135deg, #f6d365 0%, #fda085 100%)",
  lagoon: "linear-gradient(135deg, #43cea2 0%, #185a9d 100%)",
  dusk: "linear-gradient(135deg, #5f2c82 0%, #49a09d 100%)",
  fjord: "linear-gradient(160deg, #1e3c72 0%, #2a5298 55%, #7db9e8 100%)",
  meadow: "linear-gradient(135deg, #d4fc79 0%, #96e6a1 100%)",
  ember: "linear-gradient(135deg, #ff512f 0%, #dd2476 100%)",
  mist: "linear-gradient(180deg, #e0eafc 0%, #cfdef3 100%)",
  night: "linear-gradient(180deg, #0f2027 0%, #203a43 50%, #2c5364 100%)",
};

export type CoverPaint = { kind: "color" | "gradient"; css: string } | { kind: "image"; url: string };

/** How a stored cover is painted, or null for none (or one that may not be shown). */
export function coverPaint(cover: string | null | undefined): CoverPaint | null {
  if (!cover) return null;
  const color = /^color:([a-z]+)$/.exec(cover);
  if (color) return COVER_COLORS[color[1]!] ? { kind: "color", css: COVER_COLORS[color[1]!]! } : null;
  const gradient = /^gradient:([a-z]+)$/.exec(cover);
  if (gradient) return COVER_GRADIENTS[gradient[1]!] ? { kind: "gradient", css: COVER_GRADIENTS[gradient[1]!]! } : null;
  const url = safeImageUrl(cover);
  return url ? { kind: "image", url } : null;
}

/** Dragging moves the image by the drag's share of the cover's height, kept within 0–100. */
export function positionAfterDrag(startY: number, dragPx: number, coverHeightPx: number): number {
  if (!(coverHeightPx > 0)) return clampPercent(startY, 50);
  // Dragging the picture down shows more of its top, which is a smaller position.
  return Math.round(clampPercent(startY - (dragPx / coverHeightPx) * 100, 50) * 10) / 10;
}

/** Height of the cover by the `coverHeight` preference. */
export function coverHeight(pref: unknown): string {
  switch (pref) {
    case "compact":
      return "140px";
    case "tall":
      return "320px";
    case "full":
      return "60vh";
    default:
      return "220px";
  }
}

// Day keys of daily notes.
const DAY_KEY = /^(\d{4})-(\d{2})-(\d{2})$/;

export function dayKeyOf(text: string | null | undefined): string | null {
  const m = DAY_KEY.exec((text ?? "").trim().slice(0, 10));
  if (!m) return null;
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return d.getUTCFullYear() === Number(m[1]) && d.getUTCMonth() === Number(m[2]) - 1 && d.getUTCDate() === Number(m[3]) ? m[0]! : null;
}

/** The day key `delta` days from `key` (calendar days, no time zone involved). */
export function shiftDay(key: string, delta: number): string {
  const [y, m, d] = key.split("-").map(Number) as [number, number, number];
  const date = new Date(Date.UTC(y, m - 1, d + delta));
  return date.toISOString().slice(0, 10);
}

/** A daily note: type "daily", or a note titled with a day key. */
export function isDailyNote(object: { type: string; title: string | null }): boolean {
  return (object.type === "daily" || object.type === "note") && dayKeyOf(object.title) !== null && (object.title ?? "").trim() === dayKeyOf(object.title);
}

/** The first local, non-trashed daily or note object titled with the key. */
export function findDailyNote<T extends { type: string; title: string | null; is_deleted: boolean }>(objects: readonly T[], key: string): T | null {
  return objects.find((o) => !o.is_deleted && (o.type === "daily" || o.type === "note") && o.title === key) ?? null;
}

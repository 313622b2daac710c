// Addresses stored in documents come from other devices, imports and shared pages: only
// these kinds are ever rendered; anything else (script, file, SVG images) is dropped.

const DATA_IMAGE = /^data:image\/(png|jpe?g|gif|webp|avif|bmp);/i;

/** The address when it is safe to render, else null. */
export function safeUrl(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const url = value.trim();
  if (url === "") return null;
  // In-app paths, but not protocol-relative addresses ("//host").
  if (url.startsWith("/") && !url.startsWith("//") && !url.startsWith("/\\")) return url;
  if (DATA_IMAGE.test(url)) return url;
  // An image pasted a moment ago is shown from memory until it is kept; such an address
  // only ever names this page's own data.
  if (typeof location !== "undefined" && url.startsWith(`blob:${location.origin}/`)) return url;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if (parsed.protocol === "http:" || parsed.protocol === "https:" || parsed.protocol === "quorel:") return url;
  return null;
}

export const OPEN_OBJECT_EVENT = "quorel:openObject";

/** Only in-app routes may be opened; anything else (other origins, schemes) is ignored. */
export function inAppPath(detail: unknown): string | null {
  if (!detail || typeof detail !== "object") return null;
  const path = (detail as { path?: unknown }).path;
  if (typeof path !== "string" || !path.startsWith("/") || path.startsWith("//") || path.includes("\\")) return null;
  return path;
}

// The trusted providers whose embed pages may be framed. The host's content policy names
// exactly these origins in `frame-src` (apps/desktop/hostcore/serving/assets.cpp); an embed
// address anywhere else is shown as a link card, never framed.

export const TRUSTED_FRAME_ORIGINS = [
  "https://www.youtube.com",
  "https://www.youtube-nocookie.com",
  "https://www.figma.com",
  "https://www.loom.com",
  "https://gist.github.com",
  "https://codesandbox.io",
  "https://codepen.io",
  "https://observablehq.com",
] as const;

/** The address when it may be framed: https, on a trusted origin, without user info. */
export function frameableUrl(value: unknown): string | null {
  if (typeof value !== "string" || value.trim() === "") return null;
  let url: URL;
  try {
    url = new URL(value.trim());
  } catch {
    return null;
  }
  if (url.protocol !== "https:" || url.username || url.password) return null;
  return (TRUSTED_FRAME_ORIGINS as readonly string[]).includes(url.origin) ? url.href : null;
}

const VIDEO_PATH = /^\/embed\/[A-Za-z0-9_-]{11}$/;

/** A YouTube player address: the embed page of one 11-character video id. */
export function youtubeEmbedUrl(value: unknown): string | null {
  const url = frameableUrl(value);
  if (!url) return null;
  const parsed = new URL(url);
  if (parsed.origin !== "https://www.youtube.com" && parsed.origin !== "https://www.youtube-nocookie.com") return null;
  return VIDEO_PATH.test(parsed.pathname) ? url : null;
}

// Trusted frames run their own scripts in their own origin; nothing may navigate this window.
export const FRAME_SANDBOX = "allow-scripts allow-same-origin allow-popups allow-popups-to-escape-sandbox allow-presentation allow-forms";

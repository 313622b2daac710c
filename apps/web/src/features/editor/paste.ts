// What a pasted address becomes: a video player, a live embed of a trusted provider, or a
// link preview. Only http and https addresses (or bare host names) are converted.

export type PastedAddress =
  | { kind: "youtube"; src: string }
  | { kind: "webEmbed"; url: string; embedUrl: string; host: string; provider: string; label: string }
  | { kind: "linkPreview"; url: string };

const VIDEO_ID = /^[A-Za-z0-9_-]{11}$/;
const BARE_HOST = /^(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,}(?::\d+)?(?:[/?#]\S*)?$/i;

function youtubeId(url: URL): string | null {
  const host = url.hostname.replace(/^www\.|^m\./, "");
  let id: string | null = null;
  if (host === "youtu.be") id = url.pathname.split("/")[1] ?? null;
  else if (host === "youtube.com" || host === "youtube-nocookie.com") {
    const parts = url.pathname.split("/").filter(Boolean);
    if (url.pathname === "/watch") id = url.searchParams.get("v");
    else if ((parts[0] === "embed" || parts[0] === "shorts" || parts[0] === "live") && parts[1]) id = parts[1];
  }
  return id && VIDEO_ID.test(id) ? id : null;
}

function embedOf(url: URL, appHost: string): { embedUrl: string; provider: string } | null {
  const host = url.hostname.replace(/^www\./, "");
  const parts = url.pathname.split("/").filter(Boolean);
  if (host === "figma.com" && ["file", "design", "proto", "board"].includes(parts[0] ?? "")) {
    return {
      provider: "figma",
      embedUrl: `https://www.figma.com/embed?embed_host=${encodeURIComponent(appHost)}&url=${encodeURIComponent(url.href)}`,
    };
  }
  if (host === "loom.com" && (parts[0] === "share" || parts[0] === "embed") && parts[1]) {
    return { provider: "loom", embedUrl: `https://www.loom.com/embed/${encodeURIComponent(parts[1])}` };
  }
  if (host === "gist.github.com" && parts.length >= 2) {
    return { provider: "gist", embedUrl: `https://gist.github.com/${parts[0]}/${parts[1]!.replace(/\.js$/, "")}.pibb` };
  }
  if (host === "codesandbox.io") {
    const id = parts[0] === "s" ? parts[1] : parts[0] === "p" && parts[1] === "sandbox" ? parts[2] : undefined;
    if (id) return { provider: "codesandbox", embedUrl: `https://codesandbox.io/embed/${encodeURIComponent(id)}${url.search}` };
  }
  if (host === "codepen.io" && parts[1] === "pen" && parts[0] && parts[2]) {
    return { provider: "codepen", embedUrl: `https://codepen.io/${parts[0]}/embed/${parts[2]}?default-tab=result` };
  }
  if (host === "observablehq.com" && parts[0]?.startsWith("@")) {
    return { provider: "observable", embedUrl: `https://observablehq.com/embed/${parts.join("/")}?cells=*` };
  }
  return null;
}

/** The conversion of pasted plain text, or null when it is not an address to convert. */
export function convertPastedText(text: string, appHost = "quorel.app"): PastedAddress | null {
  const trimmed = text.trim();
  if (trimmed === "" || /\s/.test(trimmed)) return null;
  let candidate = trimmed;
  if (!/^[a-z][a-z0-9+.-]*:/i.test(trimmed)) {
    if (!BARE_HOST.test(trimmed)) return null;
    candidate = `https://${trimmed}`;
  }
  let url: URL;
  try {
    url = new URL(candidate);
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  const video = youtubeId(url);
  if (video) return { kind: "youtube", src: `https://www.youtube.com/embed/${video}` };
  const embed = embedOf(url, appHost);
  if (embed) {
    return { kind: "webEmbed", url: url.href, embedUrl: embed.embedUrl, host: url.hostname, provider: embed.provider, label: url.hostname };
  }
  return { kind: "linkPreview", url: url.href };
}

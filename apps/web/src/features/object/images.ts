// Images the page stores itself (covers, backgrounds): kept in the attachment cache under a
// "quorel:" address and shown from there; the uploaded ones are listed in the cover gallery.
import { useEffect, useState } from "react";
import { invoke } from "../../bridge";
import { settingsStorage } from "../../platform/storage";
import { safeImageUrl } from "./display";

export const COVER_GALLERY_KEY = "quorel:coverGallery";
const GALLERY_LIMIT = 500;
const RASTER = /^image\/(png|jpe?g|gif|webp|avif|bmp)$/i;
const MAX_BYTES = 64 * 1024 * 1024;

export type GalleryEntry = { url: string; type: "uploaded"; createdAt: number };

export function readGallery(): GalleryEntry[] {
  try {
    const parsed: unknown = JSON.parse(settingsStorage().getItem(COVER_GALLERY_KEY) ?? "[]");
    if (!Array.isArray(parsed)) return [];
    return parsed.filter(
      (e): e is GalleryEntry => !!e && typeof e === "object" && typeof (e as GalleryEntry).url === "string" && safeImageUrl((e as GalleryEntry).url) !== null,
    );
  } catch {
    return [];
  }
}

function addToGallery(url: string): void {
  const next = [{ url, type: "uploaded" as const, createdAt: Date.now() }, ...readGallery().filter((e) => e.url !== url)].slice(0, GALLERY_LIMIT);
  settingsStorage().setItem(COVER_GALLERY_KEY, JSON.stringify(next));
}

function base64Of(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const text = String(reader.result);
      resolve(text.slice(text.indexOf(",") + 1));
    };
    reader.onerror = () => reject(reader.error ?? new Error("read failed"));
    reader.readAsDataURL(file);
  });
}

export class NotAnImageError extends Error {}

/** Stores an image file in the attachment cache and answers its address. */
export async function storeImage(file: File, workspaceId: string | null, kind: "cover" | "background"): Promise<string> {
  if (!RASTER.test(file.type) || file.size > MAX_BYTES) throw new NotAnImageError(file.type);
  const id = crypto.randomUUID();
  const url = `quorel://upload/${id}/${encodeURIComponent(file.name || "image")}`;
  await invoke("putCachedAttachment", { url, base64: await base64Of(file), contentType: file.type, workspaceId, kind, pinned: true });
  if (kind === "cover") addToGallery(url);
  return url;
}

/** What an <img> or a CSS background can show for an address: cached bytes for "quorel:" ones. */
export function useImageSource(url: string | null): string | null {
  const [resolved, setResolved] = useState<{ url: string; src: string | null } | null>(null);
  const local = url?.startsWith("quorel:") ?? false;
  useEffect(() => {
    if (!url || !local) return;
    let alive = true;
    let objectUrl: string | null = null;
    invoke("getCachedAttachment", { url }).then(
      (hit) => {
        if (!alive) return;
        if (!hit || !RASTER.test(hit.contentType)) {
          setResolved({ url, src: null });
          return;
        }
        const bytes = Uint8Array.from(atob(hit.base64), (c) => c.charCodeAt(0));
        objectUrl = URL.createObjectURL(new Blob([bytes], { type: hit.contentType }));
        setResolved({ url, src: objectUrl });
      },
      () => alive && setResolved({ url, src: null }),
    );
    return () => {
      alive = false;
      if (objectUrl) URL.revokeObjectURL(objectUrl);
    };
  }, [url, local]);
  if (!url) return null;
  if (!local) return url;
  return resolved?.url === url ? resolved.src : null;
}

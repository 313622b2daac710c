// The cover above the title (with its reposition drag), the cover chooser, the background
// image behind the page and its settings, and the small dialog frame they share.
import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import {
  COVER_COLORS,
  COVER_GRADIENTS,
  coverPaint,
  cssUrl,
  positionAfterDrag,
  safeImageUrl,
  type BackgroundImage,
  type CoverStyle,
} from "./display";
import { NotAnImageError, readGallery, storeImage, useImageSource } from "./images";

export function Dialog(props: { label: string; onClose: () => void; children: ReactNode; testId: string; wide?: boolean }) {
  const ref = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    const first = ref.current?.querySelector<HTMLElement>("[autofocus], button, input, select, [tabindex='0']");
    first?.focus();
  }, []);
  return (
    <div className="page-overlay" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div
        ref={ref}
        className={`page-dialog${props.wide ? " page-dialog-wide" : ""}`}
        role="dialog"
        aria-modal="true"
        aria-label={props.label}
        data-testid={props.testId}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            props.onClose();
          }
        }}
      >
        {props.children}
      </div>
    </div>
  );
}

export function Cover(props: {
  cover: string;
  style: CoverStyle;
  y: number;
  opacity: number;
  height: string;
  readOnly: boolean;
  onChange: () => void;
  onPosition: (y: number) => void;
}) {
  const { t } = useTranslation();
  const paint = coverPaint(props.cover);
  const src = useImageSource(paint?.kind === "image" ? paint.url : null);
  const [repositioning, setRepositioning] = useState(false);
  const [y, setY] = useState(props.y);
  const box = useRef<HTMLDivElement | null>(null);
  const drag = useRef<{ startY: number; startPos: number } | null>(null);
  useEffect(() => setY(props.y), [props.y]);
  if (!paint) return null;

  const layer: CSSProperties = { opacity: props.opacity / 100, filter: props.style.blur > 0 ? `blur(${props.style.blur}px)` : undefined };
  if (paint.kind === "image") {
    if (src) layer.backgroundImage = cssUrl(src);
    layer.backgroundPosition = `center ${y}%`;
  } else {
    layer.background = paint.css;
  }
  const move = (clientY: number) => {
    const d = drag.current;
    const height = box.current?.clientHeight ?? 0;
    if (!d) return;
    const next = positionAfterDrag(d.startPos, clientY - d.startY, height);
    setY(next);
    props.onPosition(next);
  };
  return (
    <div
      ref={box}
      className={`page-cover${props.style.width === "content" ? " page-cover-content" : ""}${props.style.fade ? " page-cover-fade" : ""}${repositioning ? " repositioning" : ""}`}
      style={{ height: props.height }}
      data-testid="object-cover"
      data-cover-kind={paint.kind}
      onPointerDown={(e) => {
        if (!repositioning || (e.target as HTMLElement).closest(".page-cover-actions")) return;
        drag.current = { startY: e.clientY, startPos: y };
        e.currentTarget.setPointerCapture(e.pointerId);
      }}
      onPointerMove={(e) => repositioning && drag.current && move(e.clientY)}
      onPointerUp={() => {
        drag.current = null;
      }}
    >
      <div className="page-cover-image" style={layer} role="img" aria-label={t("pageView.cover.coverAlt")} />
      {repositioning ? <span className="page-cover-hint">{t("pageView.repositionHint")}</span> : null}
      {!props.readOnly ? (
        <div className="page-cover-actions">
          {repositioning ? (
            <button type="button" className="button" data-testid="cover-reposition-done" onClick={() => setRepositioning(false)}>
              {t("pageView.done")}
            </button>
          ) : (
            <>
              <button type="button" className="button" data-testid="cover-change" onClick={props.onChange}>
                {t("pageView.changeCover")}
              </button>
              {paint.kind === "image" ? (
                <button type="button" className="button" data-testid="cover-reposition" onClick={() => setRepositioning(true)}>
                  {t("pageView.reposition")}
                </button>
              ) : null}
            </>
          )}
        </div>
      ) : null}
    </div>
  );
}

function GalleryImage({ url, label, onPick }: { url: string; label: string; onPick: () => void }) {
  const src = useImageSource(url);
  return (
    <button type="button" className="cover-choice" aria-label={label} title={label} onClick={onPick} style={src ? { backgroundImage: cssUrl(src) } : undefined} />
  );
}

export function CoverChooser(props: {
  workspaceId: string | null;
  hasCover: boolean;
  style: CoverStyle;
  opacity: number;
  onPick: (cover: string) => void;
  onRemove: () => void;
  onStyle: (style: CoverStyle) => void;
  onOpacity: (opacity: number) => void;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const [tab, setTab] = useState<"gallery" | "url">("gallery");
  const [address, setAddress] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [uploading, setUploading] = useState(false);
  const uploaded = readGallery();
  const applyAddress = () => {
    const url = safeImageUrl(address.trim());
    if (!url || url.startsWith("data:")) {
      setError(t("pageView.cover.invalidUrl"));
      return;
    }
    props.onPick(url);
  };
  const upload = async (file: File | undefined) => {
    if (!file) return;
    setUploading(true);
    setError(null);
    try {
      props.onPick(await storeImage(file, props.workspaceId, "cover"));
    } catch (err) {
      setError(err instanceof NotAnImageError ? t("pageView.cover.notImage") : t("pageView.cover.uploadFailed", { message: err instanceof Error ? err.message : String(err) }));
    } finally {
      setUploading(false);
    }
  };
  return (
    <Dialog label={t("pageView.cover.dialog")} onClose={props.onClose} testId="cover-chooser" wide>
      <div className="page-dialog-head">
        <div className="page-tabs" role="tablist" aria-label={t("pageView.cover.dialog")}>
          <button type="button" role="tab" aria-selected={tab === "gallery"} onClick={() => setTab("gallery")} data-testid="cover-tab-gallery">
            {t("pageView.cover.gallery")}
          </button>
          <button type="button" role="tab" aria-selected={tab === "url"} onClick={() => setTab("url")} data-testid="cover-tab-url">
            {t("pageView.cover.urlUpload")}
          </button>
        </div>
        {props.hasCover ? (
          <button type="button" className="button button-quiet" onClick={props.onRemove} data-testid="cover-remove">
            {t("pageView.cover.remove")}
          </button>
        ) : null}
        <button type="button" className="icon-button" aria-label={t("pageView.close")} title={t("pageView.close")} onClick={props.onClose}>
          ×
        </button>
      </div>
      {tab === "gallery" ? (
        <div className="cover-sections" role="tabpanel">
          <h3>{t("pageView.cover.defaults")}</h3>
          <div className="cover-grid">
            {Object.entries(COVER_COLORS).map(([name, css]) => (
              <button key={name} type="button" className="cover-choice" style={{ background: css }} aria-label={t("pageView.cover.choice", { name })} title={name} onClick={() => props.onPick(`color:${name}`)} data-testid={`cover-color-${name}`} />
            ))}
          </div>
          <h3>{t("pageView.cover.gradients")}</h3>
          <div className="cover-grid">
            {Object.entries(COVER_GRADIENTS).map(([name, css]) => (
              <button key={name} type="button" className="cover-choice" style={{ background: css }} aria-label={t("pageView.cover.choice", { name })} title={name} onClick={() => props.onPick(`gradient:${name}`)} data-testid={`cover-gradient-${name}`} />
            ))}
          </div>
          <h3>{t("pageView.cover.uploaded")}</h3>
          {uploaded.length === 0 ? (
            <p className="hint">{t("pageView.cover.noUploads")}</p>
          ) : (
            <div className="cover-grid">
              {uploaded.map((entry, i) => (
                <GalleryImage key={entry.url} url={entry.url} label={t("pageView.cover.choice", { name: i + 1 })} onPick={() => props.onPick(entry.url)} />
              ))}
            </div>
          )}
        </div>
      ) : (
        <div className="cover-sections" role="tabpanel">
          <label className="page-field">
            <span>{t("pageView.cover.urlLabel")}</span>
            <span className="page-field-row">
              <input
                type="url"
                value={address}
                placeholder={t("pageView.cover.urlPlaceholder")}
                onChange={(e) => setAddress(e.target.value)}
                onKeyDown={(e) => e.key === "Enter" && applyAddress()}
                data-testid="cover-url"
              />
              <button type="button" className="button primary" onClick={applyAddress} data-testid="cover-url-apply">
                {t("pageView.cover.apply")}
              </button>
            </span>
          </label>
          <label className="button page-upload">
            {uploading ? t("pageView.cover.uploading") : t("pageView.cover.upload")}
            <input type="file" accept="image/png,image/jpeg,image/gif,image/webp,image/avif" disabled={uploading} onChange={(e) => void upload(e.target.files?.[0])} data-testid="cover-upload" />
          </label>
        </div>
      )}
      {error ? (
        <p className="error" role="alert">
          {error}
        </p>
      ) : null}
      {props.hasCover ? (
        <div className="page-settings-row">
          <label className="page-range">
            <span>{t("pageView.cover.opacity")}</span>
            <input type="range" min={0} max={100} value={props.opacity} onChange={(e) => props.onOpacity(Number(e.target.value))} />
          </label>
          <label className="page-range">
            <span>{t("pageView.cover.blur")}</span>
            <input type="range" min={0} max={20} value={props.style.blur} onChange={(e) => props.onStyle({ ...props.style, blur: Number(e.target.value) })} />
          </label>
          <label className="page-check">
            <input type="checkbox" checked={props.style.fade} onChange={(e) => props.onStyle({ ...props.style, fade: e.target.checked })} />
            {t("pageView.cover.fade")}
          </label>
          <label className="page-check">
            <input type="checkbox" checked={props.style.width === "content"} onChange={(e) => props.onStyle({ ...props.style, width: e.target.checked ? "content" : "full" })} />
            {t("pageView.cover.widthContent")}
          </label>
        </div>
      ) : null}
    </Dialog>
  );
}

/** The page's background picture, drawn behind everything of the page. */
export function Background({ bg }: { bg: BackgroundImage }) {
  const src = useImageSource(bg.url);
  if (!src) return null;
  const style: CSSProperties = {
    backgroundImage: cssUrl(src),
    opacity: bg.opacity / 100,
    filter: bg.blur > 0 ? `blur(${bg.blur}px)` : undefined,
    position: bg.scroll === "fixed" ? "fixed" : "absolute",
  };
  return (
    <div
      className={`page-background${bg.fade ? " page-background-fade" : ""}${bg.fullPage ? " page-background-full" : ""}${bg.extendUnderRightPanel ? " page-background-extend" : ""}`}
      style={style}
      aria-hidden="true"
      data-testid="object-background"
    />
  );
}

export function BackgroundDialog(props: {
  workspaceId: string | null;
  bg: BackgroundImage | null;
  onChange: (bg: BackgroundImage | null) => void;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const [error, setError] = useState<string | null>(null);
  const [uploading, setUploading] = useState(false);
  const upload = async (file: File | undefined) => {
    if (!file) return;
    setUploading(true);
    setError(null);
    try {
      const url = await storeImage(file, props.workspaceId, "background");
      props.onChange(
        props.bg ? { ...props.bg, url } : { url, opacity: 15, blur: 0, fade: false, scroll: "scroll", fullPage: false, extendUnderRightPanel: false },
      );
    } catch (err) {
      setError(err instanceof NotAnImageError ? t("pageView.cover.notImage") : t("pageView.cover.uploadFailed", { message: err instanceof Error ? err.message : String(err) }));
    } finally {
      setUploading(false);
    }
  };
  const bg = props.bg;
  return (
    <Dialog label={t("pageView.bg.dialog")} onClose={props.onClose} testId="background-dialog">
      <div className="page-dialog-head">
        <h2>{t("pageView.bg.dialog")}</h2>
        <button type="button" className="icon-button" aria-label={t("pageView.close")} title={t("pageView.close")} onClick={props.onClose}>
          ×
        </button>
      </div>
      {!bg ? <p className="hint">{t("pageView.bg.none")}</p> : null}
      <label className="button page-upload">
        {uploading ? t("pageView.cover.uploading") : bg ? t("pageView.bg.change") : t("pageView.bg.choose")}
        <input type="file" accept="image/png,image/jpeg,image/gif,image/webp,image/avif" disabled={uploading} onChange={(e) => void upload(e.target.files?.[0])} data-testid="background-upload" />
      </label>
      {error ? (
        <p className="error" role="alert">
          {error}
        </p>
      ) : null}
      {bg ? (
        <div className="page-settings">
          <label className="page-range">
            <span>{t("pageView.bg.opacity")}</span>
            <input type="range" min={0} max={100} value={bg.opacity} onChange={(e) => props.onChange({ ...bg, opacity: Number(e.target.value) })} />
          </label>
          <label className="page-range">
            <span>{t("pageView.bg.blur")}</span>
            <input type="range" min={0} max={20} value={bg.blur} onChange={(e) => props.onChange({ ...bg, blur: Number(e.target.value) })} />
          </label>
          <label className="page-check">
            <input type="checkbox" checked={bg.fade} onChange={(e) => props.onChange({ ...bg, fade: e.target.checked })} />
            {t("pageView.bg.fade")}
          </label>
          <label className="page-check">
            <input type="checkbox" checked={bg.scroll === "fixed"} onChange={(e) => props.onChange({ ...bg, scroll: e.target.checked ? "fixed" : "scroll" })} />
            {t("pageView.bg.fixed")}
          </label>
          <label className="page-check">
            <input type="checkbox" checked={bg.fullPage} onChange={(e) => props.onChange({ ...bg, fullPage: e.target.checked })} />
            {t("pageView.bg.fullPage")}
          </label>
          <label className="page-check">
            <input type="checkbox" checked={bg.extendUnderRightPanel} onChange={(e) => props.onChange({ ...bg, extendUnderRightPanel: e.target.checked })} />
            {t("pageView.bg.extend")}
          </label>
          <button type="button" className="button button-quiet button-danger" onClick={() => props.onChange(null)} data-testid="background-remove">
            {t("pageView.bg.remove")}
          </button>
        </div>
      ) : null}
    </Dialog>
  );
}

import { useEffect, useId, useState, type MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { useSearchParams } from "react-router";
import { emit, windowAction } from "../../bridge";
import { closeCapture, isEscape, startsWindowDrag } from "./closeCapture";

export const DEFAULT_CAPTURE_TYPE = "inbox-note";
const KNOWN_TYPES = ["inbox-note", "note", "page", "task"] as const;
type KnownType = (typeof KNOWN_TYPES)[number];

function isKnownType(type: string): type is KnownType {
  return (KNOWN_TYPES as readonly string[]).includes(type);
}

function closeThisCapture(): Promise<unknown> {
  return closeCapture({
    closeWindow: () => windowAction("close"),
    emitClose: () => emit("quorel-close-capture", null),
    closePage: () => window.close(),
  });
}

export function CapturePage() {
  const { t } = useTranslation();
  const [params] = useSearchParams();
  const type = params.get("type") || DEFAULT_CAPTURE_TYPE;
  const [title, setTitle] = useState("");
  const [body, setBody] = useState("");
  const titleId = useId();
  const bodyId = useId();
  const hintId = useId();

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (!isEscape(event)) return;
      event.preventDefault();
      void closeThisCapture();
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);

  const onMouseDown = (event: MouseEvent<HTMLDivElement>) => {
    if (!startsWindowDrag(event)) return;
    windowAction("startDragging").catch((err: unknown) => console.warn("window drag unavailable:", err));
  };

  return (
    <div id="capture-drag-region" className="capture" data-testid="capture-page" data-capture-type={type} onMouseDown={onMouseDown}>
      <header className="capture-header">
        <h1>{t("capture.heading")}</h1>
        <span className="capture-type" data-testid="capture-type">
          {isKnownType(type) ? t(`capture.type.${type}`) : t("capture.type.other")}
        </span>
      </header>
      <form className="capture-form" onSubmit={(event) => event.preventDefault()}>
        <label htmlFor={titleId}>{t("capture.titleLabel")}</label>
        <input
          id={titleId}
          type="text"
          value={title}
          autoFocus
          placeholder={t("capture.titlePlaceholder")}
          onChange={(event) => setTitle(event.target.value)}
          data-testid="capture-title"
        />
        <label htmlFor={bodyId}>{t("capture.bodyLabel")}</label>
        <textarea
          id={bodyId}
          value={body}
          placeholder={t("capture.bodyPlaceholder")}
          onChange={(event) => setBody(event.target.value)}
          data-testid="capture-body"
        />
        <footer className="capture-actions">
          <p id={hintId} className="hint" data-testid="capture-save-hint">
            {t("capture.saveUnavailable")}
          </p>
          <button type="button" onClick={() => void closeThisCapture()} data-testid="capture-close">
            {t("capture.close")}
          </button>
          <button type="submit" disabled aria-describedby={hintId} data-testid="capture-save">
            {t("capture.save")}
          </button>
        </footer>
      </form>
    </div>
  );
}

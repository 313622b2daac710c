import { useEffect, useId, useRef, useState, type FormEvent, type MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate, useSearchParams } from "react-router";
import { emit, invoke, MISSING_BRIDGE_ERROR, windowAction } from "../../bridge";
import { webkitHandler } from "../../bridge/webkit";
import { currentWorkspaceId } from "../../model/workspace";
import { flushSettings } from "../../platform/settings";
import { OPEN_OBJECT_EVENT } from "../../routes/openObject";
import { closeCapture, isEscape, startsWindowDrag } from "./closeCapture";
import { CLOSE_AFTER_SAVE_MS, DEFAULT_CAPTURE_TYPE, saveCapture, type CaptureDeps } from "./saveCapture";

const KNOWN_TYPES = ["inbox-note", "note", "page", "task"] as const;
type KnownType = (typeof KNOWN_TYPES)[number];

function isKnownType(type: string): type is KnownType {
  return (KNOWN_TYPES as readonly string[]).includes(type);
}

/** The capture window of the desktop host; in a browser tab the capture form is a page of the app. */
function inCaptureWindow(): boolean {
  return webkitHandler() !== null;
}

function closeThisCapture(): Promise<unknown> {
  return closeCapture({
    closeWindow: () => windowAction("close"),
    emitClose: () => emit("quorel-close-capture", null),
    closePage: () => window.close(),
  });
}

const bridgeDeps: Omit<CaptureDeps, "emitOpen" | "dispatchOpen"> = {
  workspaceId: () => currentWorkspaceId(),
  createObject: (args) => invoke("createObject", args),
  putInInbox: (objectId) => invoke("upsertProperty", { objectId, key: "inbox", valueType: "boolean", value: true }),
  saveContent: (objectId, document) => invoke("saveContent", { objectId, document: { ...document } }),
};

type SaveState = { status: "idle" } | { status: "saving" } | { status: "saved"; objectId: string } | { status: "failed"; message: string };

export function CapturePage() {
  const { t } = useTranslation();
  const [params] = useSearchParams();
  const type = params.get("type") || DEFAULT_CAPTURE_TYPE;
  const [title, setTitle] = useState("");
  const [body, setBody] = useState("");
  const titleId = useId();
  const bodyId = useId();
  const statusId = useId();
  const [save, setSave] = useState<SaveState>({ status: "idle" });
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const navigate = useNavigate();
  const inWindow = inCaptureWindow();

  // In a browser tab there is no main window to hand the object to: this tab becomes
  // the main tab and opens it, and closing goes back to the app (or closes a tab the app
  // opened itself).
  const deps: CaptureDeps = {
    ...bridgeDeps,
    emitOpen: inWindow ? (payload) => emit("quorel-open-object", payload) : () => Promise.reject(new Error("no capture window")),
    dispatchOpen: inWindow
      ? (payload) => window.dispatchEvent(new CustomEvent(OPEN_OBJECT_EVENT, { detail: payload }))
      : (payload) => void navigate(payload.path),
  };
  const close = () => {
    if (inWindow) return closeThisCapture();
    if (window.opener) window.close();
    else void navigate("/");
    return Promise.resolve();
  };

  useEffect(
    () => () => {
      if (closeTimer.current) clearTimeout(closeTimer.current);
    },
    [],
  );

  const onSubmit = async (event: FormEvent) => {
    event.preventDefault();
    if (save.status === "saving" || save.status === "saved") return;
    setSave({ status: "saving" });
    try {
      const { object } = await saveCapture({ type, title, body }, deps);
      setSave({ status: "saved", objectId: object.id });
      if (!inWindow) return;
      closeTimer.current = setTimeout(() => {
        // A first capture may have just chosen the default workspace; let that land first.
        void flushSettings().then(closeThisCapture);
      }, CLOSE_AFTER_SAVE_MS);
    } catch (err) {
      const message = err instanceof Error ? err.message : String(err);
      setSave({ status: "failed", message: message === MISSING_BRIDGE_ERROR ? t("errors.noHost") : message });
    }
  };

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (!isEscape(event)) return;
      event.preventDefault();
      void close();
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
      <form className="capture-form" onSubmit={(event) => void onSubmit(event)}>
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
          <p
            id={statusId}
            className={save.status === "failed" ? "hint error" : "hint"}
            role="status"
            data-testid="capture-status"
            data-status={save.status}
            data-object-id={save.status === "saved" ? save.objectId : undefined}
          >
            {save.status === "saving" && t("capture.saving")}
            {save.status === "saved" && t("capture.saved")}
            {save.status === "failed" && t("capture.saveFailed", { message: save.message })}
          </p>
          <button type="button" onClick={() => void close()} data-testid="capture-close">
            {t("capture.close")}
          </button>
          <button
            type="submit"
            disabled={save.status === "saving" || save.status === "saved"}
            aria-describedby={statusId}
            data-testid="capture-save"
          >
            {t("capture.save")}
          </button>
        </footer>
      </form>
    </div>
  );
}

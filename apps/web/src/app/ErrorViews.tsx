import { Component, useState, type ErrorInfo, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useRouteError } from "react-router";
import { sessionStore } from "../platform/storage";
import { handleViewFailure, type ViewFailure } from "./chunkReload";
import { LoadingScreen } from "./LoadingScreen";

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && "statusText" in error) return String((error as { statusText: unknown }).statusText);
  return String(error);
}

function useFailureKind(error: unknown): ViewFailure {
  // Decided once per failure: the reload must not repeat on every render.
  const [kind] = useState(() =>
    handleViewFailure(error, { session: sessionStore(), reload: () => window.location.reload() }),
  );
  return kind;
}

/** What a screen shows when its code failed to load or it threw while drawing. */
export function ViewError({ error }: { error: unknown }) {
  const { t } = useTranslation();
  const kind = useFailureKind(error);
  if (kind === "reloading") return <LoadingScreen />;
  const chunk = kind === "chunk";
  return (
    <section className="error-view" role="alert" data-testid="error-view" data-kind={kind}>
      <div className="error-card">
        <h1>{chunk ? t("errors.viewLoadTitle") : t("errors.problemTitle")}</h1>
        <p className={chunk ? undefined : "error-message"} data-testid="error-view-message">
          {chunk ? t("errors.viewLoadBody") : messageOf(error)}
        </p>
        <div className="actions">
          <button type="button" className="primary" onClick={() => window.location.reload()} data-testid="error-view-reload">
            {t("errors.reload")}
          </button>
          <a className="button" href="/">
            {t("errors.home")}
          </a>
        </div>
      </div>
    </section>
  );
}

/** The router's error element: failures of a route's screen. */
export function RouteErrorView() {
  return <ViewError error={useRouteError()} />;
}

interface BoundaryState {
  error: unknown;
  failed: boolean;
}

/** The outermost net, for failures outside any route (providers, the router itself). */
export class AppErrorBoundary extends Component<{ children: ReactNode }, BoundaryState> {
  override state: BoundaryState = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): BoundaryState {
    return { error, failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("[app] view failed:", error, info.componentStack);
  }

  override render(): ReactNode {
    return this.state.failed ? <ViewError error={this.state.error} /> : this.props.children;
  }
}

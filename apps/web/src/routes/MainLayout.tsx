import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { Link, Outlet, useLocation, useNavigate } from "react-router";
import { settingsStorage } from "../platform/storage";
import { useCurrentUserId } from "../features/workspace/currentUser";
import { GlobalOverlays } from "../features/palette/Overlays";
import { recordVisit } from "../features/sidebar/lists";
import { Sidebar } from "../features/sidebar/Sidebar";
import { SyncTierProvider, useSyncTier, useWorkspaceMeta, useWorkspaceObjects, WorkspaceProvider } from "../features/workspace/WorkspaceProvider";
import { inAppPath, OPEN_OBJECT_EVENT } from "./openObject";

/** Signed out in the cloud tier: sign in, or keep the workspaces on this device. */
function StartChoice() {
  const { t } = useTranslation();
  const { setTier } = useSyncTier();
  return (
    <section className="start-choice" data-testid="start-choice">
      <h2>{t("start.title")}</h2>
      <p className="hint">{t("start.intro")}</p>
      <div className="start-actions">
        <button type="button" className="primary" onClick={() => void setTier("local")} data-testid="start-local">
          {t("start.local")}
        </button>
        <Link to="/login?returnTo=/" className="button-link" data-testid="start-sign-in">
          {t("start.signIn")}
        </Link>
      </div>
    </section>
  );
}

/** Records object pages in the recently visited list once their object is known. */
function VisitRecorder() {
  const location = useLocation();
  const userId = useCurrentUserId();
  const { objectsById } = useWorkspaceObjects();
  const match = /^\/object\/([^/]+)$/.exec(location.pathname);
  const object = match?.[1] ? objectsById.get(decodeURIComponent(match[1])) : undefined;
  useEffect(() => {
    if (object) recordVisit(settingsStorage(), userId, object);
  }, [object, userId]);
  return null;
}

function Frame() {
  const meta = useWorkspaceMeta();
  // The settings stay clear of the first-start question: a user may set the language first.
  const onSettings = useLocation().pathname.startsWith("/settings");
  return (
    <div className="shell" data-testid="app-shell">
      <Sidebar />
      <main className="shell-main" aria-busy={meta.loading}>
        {meta.needsSignIn && !onSettings ? <StartChoice /> : null}
        <VisitRecorder />
        <Outlet />
      </main>
      <GlobalOverlays />
    </div>
  );
}

export function MainLayout() {
  const navigate = useNavigate();

  useEffect(() => {
    // Objects are opened everywhere through one page event, also when the host
    // forwards it from the capture window.
    const onOpenObject = (event: Event) => {
      const path = inAppPath((event as CustomEvent<unknown>).detail);
      if (path) void navigate(path);
    };
    window.addEventListener(OPEN_OBJECT_EVENT, onOpenObject);
    return () => window.removeEventListener(OPEN_OBJECT_EVENT, onOpenObject);
  }, [navigate]);

  return (
    <SyncTierProvider>
      <WorkspaceProvider>
        <Frame />
      </WorkspaceProvider>
    </SyncTierProvider>
  );
}

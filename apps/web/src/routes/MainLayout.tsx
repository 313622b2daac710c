import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { NavLink, Outlet, useNavigate } from "react-router";
import { inAppPath, OPEN_OBJECT_EVENT } from "./openObject";

export function MainLayout() {
  const { t } = useTranslation();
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
    <div className="shell" data-testid="app-shell">
      <nav className="shell-nav" aria-label={t("nav.label")} data-testid="main-nav">
        <span className="shell-brand">{t("app.name")}</span>
        <NavLink to="/" end data-testid="nav-home">
          {t("nav.home")}
        </NavLink>
        <NavLink to="/diagnostics" data-testid="nav-diagnostics">
          {t("nav.diagnostics")}
        </NavLink>
      </nav>
      <main className="shell-main">
        <Outlet />
      </main>
    </div>
  );
}

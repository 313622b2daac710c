import { useTranslation } from "react-i18next";
import { NavLink, Outlet } from "react-router";

const SECTIONS = ["general", "desktop", "sync", "account", "diagnostics"] as const;

export function SettingsLayout() {
  const { t } = useTranslation();
  return (
    <div className="settings" data-testid="settings">
      <nav className="settings-nav" aria-label={t("settings.navLabel")}>
        <span className="settings-nav-title">{t("settings.title")}</span>
        {SECTIONS.map((section) => (
          <NavLink key={section} to={`/settings/${section}`} data-testid={`settings-nav-${section}`}>
            {t(`settings.sections.${section}`)}
          </NavLink>
        ))}
      </nav>
      <div className="settings-body">
        <Outlet />
      </div>
    </div>
  );
}

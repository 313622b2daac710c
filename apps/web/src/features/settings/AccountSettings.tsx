import { useTranslation } from "react-i18next";
import { Link } from "react-router";
import { useSetting } from "../../platform/preferences";
import { useAuth } from "../auth/AuthProvider";
import { SettingRow, SettingsPage, SettingsSection } from "./ui";

const STORAGE_STATES = ["session-only", "secure", "unavailable", "failed"] as const;

function storageState(raw: string | null): (typeof STORAGE_STATES)[number] | null {
  try {
    const status = (JSON.parse(raw ?? "null") as { status?: unknown } | null)?.status;
    return (STORAGE_STATES as readonly unknown[]).includes(status) ? (status as (typeof STORAGE_STATES)[number]) : null;
  } catch {
    return null;
  }
}

export function AccountSettings() {
  const { t } = useTranslation();
  const auth = useAuth();
  const stored = storageState(useSetting("quorel:desktopAuthStorageState"));

  if (!auth.user) {
    return (
      <SettingsPage title={t("settings.sections.account")} testId="settings-account">
        <SettingsSection>
          <div className="setting-row">
            <div className="setting-text">
              <span className="setting-label" data-testid="account-signed-out">
                {t("settings.account.signedOut")}
              </span>
              <span className="hint">{t("settings.account.signedOutHint")}</span>
            </div>
            <div className="setting-control actions">
              <Link className="button primary" to="/login?returnTo=/settings/account" data-testid="account-sign-in">
                {t("auth.signIn")}
              </Link>
              <Link className="button" to="/signup?returnTo=/settings/account">
                {t("auth.signUp")}
              </Link>
            </div>
          </div>
        </SettingsSection>
      </SettingsPage>
    );
  }

  return (
    <SettingsPage title={t("settings.sections.account")} testId="settings-account">
      <SettingsSection>
        <SettingRow label={t("settings.account.name")} control={() => <span data-testid="account-name">{auth.user?.name || "—"}</span>} />
        <SettingRow label={t("settings.account.email")} control={() => <span data-testid="account-email">{auth.user?.email}</span>} />
        <SettingRow label={t("settings.account.server")} control={() => <code className="path">{auth.state?.baseUrl}</code>} />
        {stored && <SettingRow label={t("settings.account.remembered")} control={() => <span>{t(`settings.account.storage.${stored}`)}</span>} />}
      </SettingsSection>
      <SettingsSection>
        <SettingRow
          label={t("auth.lock")}
          hint={t("auth.lockHint")}
          control={() => (
            <button type="button" onClick={() => void auth.signOut({ scope: "lock" })} data-testid="account-lock">
              {t("auth.lock")}
            </button>
          )}
        />
        <SettingRow
          label={t("auth.signOut")}
          hint={t("auth.signOutHint")}
          control={() => (
            <button type="button" className="danger" onClick={() => void auth.signOut({ scope: "full" })} data-testid="account-sign-out">
              {t("auth.signOut")}
            </button>
          )}
        />
      </SettingsSection>
    </SettingsPage>
  );
}

import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, isDesktopHost, tryInvoke, type BrowserRecord } from "../../bridge";
import { useToast } from "../../app/toast";
import { updatePreferences, usePreferences } from "../../platform/preferences";
import { SettingRow, SettingsPage, SettingsSection, Switch } from "./ui";

interface Paths {
  dataFolder: string | null;
  logFile: string | null;
}

function parentFolder(path: string): string | null {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut > 0 ? path.slice(0, cut) : null;
}

export function DesktopSettings() {
  const { t } = useTranslation();
  const toast = useToast();
  const desktop = isDesktopHost();
  const prefs = usePreferences();
  const [browsers, setBrowsers] = useState<BrowserRecord[]>([]);
  const [paths, setPaths] = useState<Paths>({ dataFolder: null, logFile: null });

  useEffect(() => {
    if (!desktop) return;
    let live = true;
    void tryInvoke("host_list_installed_browsers", {}, [] as BrowserRecord[]).then((list) => live && setBrowsers(list));
    void Promise.all([
      tryInvoke("host_get_desktop_config", {}, null),
      tryInvoke("host_get_desktop_native_logs", {}, null),
    ]).then(([config, logs]) => {
      if (live) setPaths({ dataFolder: config ? parentFolder(config.path) : null, logFile: logs?.logPath ?? null });
    });
    return () => {
      live = false;
    };
  }, [desktop]);

  const reveal = async (path: string) => {
    try {
      await invoke("host_open_path_in_file_manager", { path });
    } catch (err) {
      toast.show(t("settings.desktop.revealFailed", { message: err instanceof Error ? err.message : String(err) }), "error");
    }
  };

  if (!desktop) {
    return (
      <SettingsPage title={t("settings.sections.desktop")} testId="settings-desktop">
        <p className="hint" data-testid="settings-desktop-unavailable">
          {t("settings.desktop.notDesktop")}
        </p>
      </SettingsPage>
    );
  }

  const override = prefs.browserOverrideApp ?? "";
  const pathRow = (label: string, path: string | null, testId: string) => (
    <SettingRow
      label={label}
      hint={<code className="path" data-testid={`${testId}-path`}>{path ?? t("settings.desktop.unknownPath")}</code>}
      control={() => (
        <button type="button" disabled={!path} onClick={() => path && void reveal(path)} data-testid={`${testId}-reveal`}>
          {t("settings.desktop.reveal")}
        </button>
      )}
    />
  );

  return (
    <SettingsPage title={t("settings.sections.desktop")} testId="settings-desktop">
      <SettingsSection title={t("settings.desktop.links")}>
        <SettingRow
          label={t("settings.desktop.openLinksInBrowser")}
          hint={t("settings.desktop.openLinksInBrowserHint")}
          control={({ labelId, hintId }) => (
            <Switch
              checked={prefs.openLinksInBrowser}
              onChange={(next) => updatePreferences({ openLinksInBrowser: next })}
              labelledBy={labelId}
              describedBy={hintId}
              testId="settings-open-links"
            />
          )}
        />
        <SettingRow
          label={t("settings.desktop.browser")}
          control={({ labelId }) => (
            <select
              aria-labelledby={labelId}
              value={browsers.some((b) => b.open_with === override) ? override : ""}
              disabled={!prefs.openLinksInBrowser}
              onChange={(event) => updatePreferences({ browserOverrideApp: event.target.value || undefined })}
              data-testid="settings-browser"
            >
              <option value="">{t("settings.desktop.systemDefault")}</option>
              {browsers.map((browser) => (
                <option key={browser.id} value={browser.open_with}>
                  {browser.label}
                </option>
              ))}
            </select>
          )}
        />
      </SettingsSection>
      <SettingsSection title={t("settings.desktop.files")}>
        {pathRow(t("settings.desktop.dataFolder"), paths.dataFolder, "settings-data-folder")}
        {pathRow(t("settings.desktop.logFile"), paths.logFile, "settings-log-file")}
      </SettingsSection>
    </SettingsPage>
  );
}

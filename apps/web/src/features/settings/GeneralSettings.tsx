import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, isDesktopHost, tryInvoke } from "../../bridge";
import { COLOR_SCHEME_KEY, DARK_THEMES, resolveTheme, THEME_IDS, THEME_KEY, type ThemeId } from "../../app/themes";
import { setVibrancy } from "../../app/vibrancy";
import type { Language } from "../../i18n/language";
import { usePreferences, useSetting } from "../../platform/preferences";
import { settingsStorage } from "../../platform/storage";
import { switchLanguage } from "./language";
import { SettingRow, SettingsPage, SettingsSection, Switch } from "./ui";

type Autostart = { status: "reading" } | { status: "ready"; on: boolean; busy: boolean; error: string | null };

function prefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches;
}

function useAutostart() {
  const [state, setState] = useState<Autostart>({ status: "reading" });
  useEffect(() => {
    let live = true;
    // A failed read shows "off"; the switch stays disabled until the read is done.
    void tryInvoke("host_get_autostart", {}, false).then((on) => {
      if (live) setState({ status: "ready", on, busy: false, error: null });
    });
    return () => {
      live = false;
    };
  }, []);

  const toggle = async (next: boolean) => {
    if (state.status !== "ready") return;
    setState({ ...state, busy: true, error: null });
    try {
      await invoke("host_set_autostart", { enable: next });
      setState({ status: "ready", on: next, busy: false, error: null });
    } catch (err) {
      console.error("autostart toggle failed", err);
      setState({ status: "ready", on: state.on, busy: false, error: err instanceof Error ? err.message : String(err) });
    }
  };
  return { state, toggle };
}

export function GeneralSettings() {
  const { t, i18n } = useTranslation();
  const desktop = isDesktopHost();
  const storedTheme = useSetting(THEME_KEY);
  const storedScheme = useSetting(COLOR_SCHEME_KEY);
  const theme = resolveTheme(storedTheme, storedScheme, prefersDark()).theme;
  const prefs = usePreferences();
  const autostart = useAutostart();
  const language: Language = i18n.language === "nb" ? "nb" : "en";
  const lightThemes = THEME_IDS.filter((id) => id !== "system" && !DARK_THEMES.has(id));
  const darkThemes = THEME_IDS.filter((id) => DARK_THEMES.has(id));

  return (
    <SettingsPage title={t("settings.sections.general")} testId="settings-general">
      <SettingsSection title={t("settings.general.appearance")}>
        <SettingRow
          label={t("settings.general.language")}
          hint={t("settings.general.languageHint")}
          control={({ labelId, hintId }) => (
            <select
              aria-labelledby={labelId}
              aria-describedby={hintId}
              value={language}
              onChange={(event) => void switchLanguage(event.target.value as Language)}
              data-testid="settings-language"
            >
              <option value="en" lang="en">
                {t("settings.general.languages.en")}
              </option>
              <option value="nb" lang="nb">
                {t("settings.general.languages.nb")}
              </option>
            </select>
          )}
        />
        <SettingRow
          label={t("settings.general.theme")}
          hint={t("settings.general.themeHint")}
          control={({ labelId, hintId }) => (
            <select
              aria-labelledby={labelId}
              aria-describedby={hintId}
              value={theme}
              onChange={(event) => settingsStorage().setItem(THEME_KEY, event.target.value as ThemeId)}
              data-testid="settings-theme"
            >
              <option value="system">{t("themes.system")}</option>
              <optgroup label={t("themes.groupLight")}>
                {lightThemes.map((id) => (
                  <option key={id} value={id}>
                    {t(`themes.${id}`)}
                  </option>
                ))}
              </optgroup>
              <optgroup label={t("themes.groupDark")}>
                {darkThemes.map((id) => (
                  <option key={id} value={id}>
                    {t(`themes.${id}`)}
                  </option>
                ))}
              </optgroup>
            </select>
          )}
        />
        {desktop && (
          <SettingRow
            label={t("settings.general.vibrancy")}
            hint={t("settings.general.vibrancyHint")}
            control={({ labelId, hintId }) => (
              <Switch
                checked={prefs.sidebarVibrancy}
                onChange={setVibrancy}
                labelledBy={labelId}
                describedBy={hintId}
                testId="settings-vibrancy"
              />
            )}
          />
        )}
      </SettingsSection>
      {desktop && (
        <SettingsSection title={t("settings.general.startup")}>
          <SettingRow
            label={t("settings.general.autostart")}
            hint={t("settings.general.autostartHint")}
            control={({ labelId, hintId }) => (
              <Switch
                checked={autostart.state.status === "ready" && autostart.state.on}
                disabled={autostart.state.status !== "ready" || autostart.state.busy}
                onChange={(next) => void autostart.toggle(next)}
                labelledBy={labelId}
                describedBy={hintId}
                testId="settings-autostart"
              />
            )}
          >
            {autostart.state.status === "ready" && autostart.state.error && (
              <span className="hint error" role="alert" data-testid="settings-autostart-error">
                {t("settings.general.autostartFailed", { message: autostart.state.error })}
              </span>
            )}
          </SettingRow>
        </SettingsSection>
      )}
    </SettingsPage>
  );
}

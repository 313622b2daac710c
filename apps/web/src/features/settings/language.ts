import i18next from "i18next";
import { LANGUAGE_KEY, resolveLanguage, type Language } from "../../i18n/language";
import { readSetting, settingsStorage } from "../../platform/storage";

/** Switches the interface at once and keeps the choice for the next start. */
export async function switchLanguage(language: Language): Promise<void> {
  settingsStorage().setItem(LANGUAGE_KEY, language);
  await applyStoredLanguage();
}

/** Follows the stored choice, also when another window changed it. */
export async function applyStoredLanguage(): Promise<void> {
  const language = resolveLanguage(readSetting(LANGUAGE_KEY), navigator.language);
  if (i18next.language !== language) await i18next.changeLanguage(language);
  document.documentElement.lang = language;
}

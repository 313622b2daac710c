import i18next from "i18next";
import { initReactI18next } from "react-i18next";
import { readSetting } from "../platform/storage";
import { en } from "./en";
import { LANGUAGE_KEY, resolveLanguage } from "./language";
import { nb } from "./nb";

export const resources = {
  en: { translation: en },
  nb: { translation: nb },
} as const;

export async function initI18n(): Promise<typeof i18next> {
  const lng = resolveLanguage(readSetting(LANGUAGE_KEY), navigator.language);
  await i18next.use(initReactI18next).init({
    resources,
    lng,
    fallbackLng: "en",
    interpolation: { escapeValue: false },
    returnNull: false,
  });
  document.documentElement.lang = lng;
  return i18next;
}

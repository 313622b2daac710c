import { useTranslation } from "react-i18next";

export function HomeRoute() {
  const { t } = useTranslation();
  return (
    <section data-testid="home-view">
      <h1>{t("home.title")}</h1>
      <p>{t("home.intro")}</p>
    </section>
  );
}

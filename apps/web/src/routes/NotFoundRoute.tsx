import { useTranslation } from "react-i18next";
import { Link, useLocation } from "react-router";

export function NotFoundRoute() {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  return (
    <section data-testid="not-found-view">
      <h1>{t("notFound.title")}</h1>
      <p>{t("notFound.body", { path: pathname })}</p>
      <Link to="/" data-testid="not-found-home">
        {t("notFound.home")}
      </Link>
    </section>
  );
}

import { useTranslation } from "react-i18next";

export function LoadingScreen({ label }: { label?: string }) {
  const { t } = useTranslation();
  return (
    <div className="loading-screen" role="status" aria-live="polite" data-testid="loading-screen">
      <span className="spinner" aria-hidden="true" />
      <span>{label ?? t("boot.loading")}</span>
    </div>
  );
}

import { useEffect, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { recordBootStage } from "../../boot/trace";

/** The frame of the sign-in and registration screens. */
export function AuthScreen({ children, testId }: { children: ReactNode; testId: string }) {
  const { t } = useTranslation();
  useEffect(() => recordBootStage("login/mounted"), []);
  return (
    <main className="auth-screen" data-testid={testId}>
      <div className="auth-card">
        <div className="auth-brand" aria-hidden="true">
          {t("app.name")}
        </div>
        {children}
      </div>
    </main>
  );
}

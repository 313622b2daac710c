import { useId, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { Link, Navigate, useNavigate, useSearchParams } from "react-router";
import type { CloudMfaChallenge } from "../../bridge";
import { useAuth } from "./AuthProvider";
import { AuthScreen } from "./AuthScreen";
import { authErrorText, returnPath } from "./errors";
import { MfaStep } from "./MfaStep";

export function SignUpScreen() {
  const { t } = useTranslation();
  const auth = useAuth();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const returnTo = params.get("returnTo");
  const [form, setForm] = useState({ name: "", email: "", password: "", acceptTerms: false, acceptPrivacy: false, receiveProductUpdates: false });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [challenge, setChallenge] = useState<CloudMfaChallenge | null>(null);
  const ids = { name: useId(), email: useId(), password: useId(), hint: useId() };

  if (auth.user && !challenge) return <Navigate to={returnPath(returnTo)} replace />;
  const finish = () => void navigate(returnPath(returnTo), { replace: true });

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!form.acceptTerms || !form.acceptPrivacy) {
      setError(t("auth.consentsRequired"));
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const result = await auth.signUp({ ...form, email: form.email.trim(), name: form.name.trim() });
      if (result.status === "mfa" && result.challenge) setChallenge(result.challenge);
      else finish();
    } catch (err) {
      setError(authErrorText(err, t));
    } finally {
      setBusy(false);
    }
  };

  if (challenge) {
    return (
      <AuthScreen testId="signup-screen">
        <MfaStep challenge={challenge} onDone={finish} onBack={() => setChallenge(null)} />
      </AuthScreen>
    );
  }

  const field = (key: "name" | "email" | "password") => (event: { target: { value: string } }) => setForm({ ...form, [key]: event.target.value });
  const check = (key: "acceptTerms" | "acceptPrivacy" | "receiveProductUpdates", label: string) => (
    <label className="check">
      <input type="checkbox" checked={form[key]} onChange={(event) => setForm({ ...form, [key]: event.target.checked })} data-testid={`signup-${key}`} />
      <span>{label}</span>
    </label>
  );

  return (
    <AuthScreen testId="signup-screen">
      <form className="auth-form" onSubmit={(event) => void submit(event)}>
        <h1>{t("auth.signUpTitle")}</h1>
        <label htmlFor={ids.name}>{t("auth.name")}</label>
        <input id={ids.name} autoComplete="name" value={form.name} onChange={field("name")} required data-testid="signup-name" />
        <label htmlFor={ids.email}>{t("auth.email")}</label>
        <input id={ids.email} type="email" autoComplete="email" value={form.email} onChange={field("email")} required data-testid="signup-email" />
        <label htmlFor={ids.password}>{t("auth.password")}</label>
        <input
          id={ids.password}
          type="password"
          autoComplete="new-password"
          minLength={8}
          value={form.password}
          onChange={field("password")}
          aria-describedby={ids.hint}
          required
          data-testid="signup-password"
        />
        <span id={ids.hint} className="hint">
          {t("auth.passwordHint")}
        </span>
        <div className="consents">
          {check("acceptTerms", t("auth.acceptTerms"))}
          {check("acceptPrivacy", t("auth.acceptPrivacy"))}
          {check("receiveProductUpdates", t("auth.productUpdates"))}
        </div>
        {error && (
          <p className="form-error" role="alert" data-testid="auth-error">
            {error}
          </p>
        )}
        <button type="submit" className="primary" disabled={busy} data-testid="signup-submit">
          {busy ? t("auth.signingUp") : t("auth.signUp")}
        </button>
        <p className="auth-switch">
          {t("auth.haveAccount")}{" "}
          <Link to={`/login${returnTo ? `?returnTo=${encodeURIComponent(returnTo)}` : ""}`} data-testid="signup-to-signin">
            {t("auth.toSignIn")}
          </Link>
        </p>
      </form>
    </AuthScreen>
  );
}

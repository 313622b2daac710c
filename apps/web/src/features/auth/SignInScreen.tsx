import { useEffect, useId, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { Link, Navigate, useNavigate, useSearchParams } from "react-router";
import { isDesktopHost, type CloudMfaChallenge, type CloudOAuthProvider } from "../../bridge";
import { useAuth } from "./AuthProvider";
import { AuthScreen } from "./AuthScreen";
import { authErrorText, returnPath } from "./errors";
import { MfaStep } from "./MfaStep";

const PROVIDER_LABELS: Record<string, string> = { apple: "Apple", github: "GitHub", google: "Google", microsoft: "Microsoft" };

export function SignInScreen() {
  const { t } = useTranslation();
  const auth = useAuth();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const returnTo = params.get("returnTo");
  const remembered = auth.rememberedUser;
  const [email, setEmail] = useState(remembered?.email ?? "");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState<"password" | "provider" | "switch" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [challenge, setChallenge] = useState<CloudMfaChallenge | null>(null);
  const [providers, setProviders] = useState<CloudOAuthProvider[]>([]);
  const emailId = useId();
  const passwordId = useId();

  // The remembered account may arrive after the first paint (restored by the gate).
  useEffect(() => {
    if (remembered?.email) setEmail(remembered.email);
  }, [remembered?.email]);

  useEffect(() => {
    if (!isDesktopHost()) return;
    let live = true;
    auth
      .listOAuthProviders()
      .then((list) => live && setProviders(list.filter((p) => p.configured)))
      .catch(() => live && setProviders([]));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  if (auth.user && !challenge) return <Navigate to={returnPath(returnTo)} replace />;

  const finish = () => void navigate(returnPath(returnTo), { replace: true });

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setBusy("password");
    setError(null);
    try {
      const result = await auth.signIn(email.trim(), password);
      if (result.status === "mfa" && result.challenge) setChallenge(result.challenge);
      else finish();
    } catch (err) {
      setError(authErrorText(err, t, "password"));
    } finally {
      setBusy(null);
    }
  };

  const withProvider = async (provider: string) => {
    setBusy("provider");
    setError(null);
    try {
      const result = await auth.signInWithOAuth(provider, returnTo);
      if (result.status === "mfa" && result.challenge) setChallenge(result.challenge);
      else finish();
    } catch (err) {
      setError(authErrorText(err, t));
    } finally {
      setBusy(null);
    }
  };

  const otherAccount = async () => {
    setBusy("switch");
    try {
      await auth.signOut({ scope: "full" });
    } catch (err) {
      setError(authErrorText(err, t));
    } finally {
      setEmail("");
      setPassword("");
      setBusy(null);
    }
  };

  if (challenge) {
    return (
      <AuthScreen testId="signin-screen">
        <MfaStep challenge={challenge} onDone={finish} onBack={() => setChallenge(null)} />
      </AuthScreen>
    );
  }

  return (
    <AuthScreen testId="signin-screen">
      <form className="auth-form" onSubmit={(event) => void submit(event)} noValidate={false}>
        <h1>{remembered ? t("auth.rememberedTitle") : t("auth.signInTitle")}</h1>
        {remembered && (
          <p className="hint" data-testid="signin-remembered">
            {t("auth.rememberedHint", { email: remembered.email })}
          </p>
        )}
        <label htmlFor={emailId}>{t("auth.email")}</label>
        <input
          id={emailId}
          type="email"
          autoComplete="username"
          value={email}
          readOnly={!!remembered}
          onChange={(event) => setEmail(event.target.value)}
          required
          data-testid="signin-email"
        />
        <label htmlFor={passwordId}>{t("auth.password")}</label>
        <input
          id={passwordId}
          type="password"
          autoComplete="current-password"
          value={password}
          autoFocus={!!remembered}
          onChange={(event) => setPassword(event.target.value)}
          required
          data-testid="signin-password"
        />
        {error && (
          <p className="form-error" role="alert" data-testid="auth-error">
            {error}
          </p>
        )}
        <button type="submit" className="primary" disabled={busy !== null} data-testid="signin-submit">
          {busy === "password" ? t("auth.signingIn") : t("auth.signIn")}
        </button>
        {remembered && (
          <button type="button" className="link" disabled={busy !== null} onClick={() => void otherAccount()} data-testid="signin-other-account">
            {t("auth.otherAccount")}
          </button>
        )}
        {isDesktopHost() ? (
          providers.length > 0 && (
            <div className="auth-providers">
              <span className="divider">{t("auth.or")}</span>
              {busy === "provider" ? (
                <>
                  <p className="hint" role="status">
                    {t("auth.waitingForBrowser")}
                  </p>
                  <button type="button" onClick={() => void auth.cancelOAuthSignIn()}>
                    {t("auth.cancel")}
                  </button>
                </>
              ) : (
                providers.map((p) => (
                  <button key={p.name} type="button" disabled={busy !== null} onClick={() => void withProvider(p.name)} data-testid={`signin-provider-${p.name}`}>
                    {t("auth.continueWith", { provider: PROVIDER_LABELS[p.name] ?? p.name })}
                  </button>
                ))
              )}
            </div>
          )
        ) : (
          <p className="hint">{t("auth.providerDesktopOnly")}</p>
        )}
        <p className="auth-switch">
          {t("auth.noAccount")}{" "}
          <Link to={`/signup${returnTo ? `?returnTo=${encodeURIComponent(returnTo)}` : ""}`} data-testid="signin-to-signup">
            {t("auth.toSignUp")}
          </Link>
        </p>
      </form>
    </AuthScreen>
  );
}

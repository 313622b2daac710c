import { useId, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import type { CloudMfaChallenge } from "../../bridge";
import { useAuth } from "./AuthProvider";
import { authErrorText } from "./errors";

export function MfaStep({ challenge: initial, onDone, onBack }: { challenge: CloudMfaChallenge; onDone(): void; onBack(): void }) {
  const { t } = useTranslation();
  const auth = useAuth();
  const [challenge, setChallenge] = useState(initial);
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const codeId = useId();
  const email = challenge.method === "email_otp";
  const other = email ? "totp" : "email_otp";

  const verify = async (event: FormEvent) => {
    event.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const result = await auth.verifyMfa(challenge, code.trim());
      if (result.status === "signedIn") onDone();
      else if (result.challenge) setChallenge(result.challenge);
    } catch (err) {
      setError(authErrorText(err, t, "code"));
    } finally {
      setBusy(false);
    }
  };

  const run = async (action: () => Promise<CloudMfaChallenge>, done: string | null) => {
    setBusy(true);
    setError(null);
    setNotice(null);
    try {
      setChallenge(await action());
      setCode("");
      setNotice(done);
    } catch (err) {
      setError(authErrorText(err, t));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form className="auth-form" onSubmit={(event) => void verify(event)} data-testid="mfa-step" data-method={challenge.method}>
      <h1>{t("auth.mfaTitle")}</h1>
      <p className="hint" data-testid="mfa-hint">
        {email ? t("auth.mfaEmailHint", { email: challenge.email }) : t("auth.mfaTotpHint")}
      </p>
      <label htmlFor={codeId}>{t("auth.code")}</label>
      <input
        id={codeId}
        value={code}
        onChange={(event) => setCode(event.target.value)}
        inputMode="numeric"
        autoComplete="one-time-code"
        autoFocus
        required
        data-testid="mfa-code"
      />
      {error && (
        <p className="form-error" role="alert" data-testid="auth-error">
          {error}
        </p>
      )}
      {notice && (
        <p className="hint" role="status">
          {notice}
        </p>
      )}
      <button type="submit" className="primary" disabled={busy || code.trim() === ""} data-testid="mfa-verify">
        {busy ? t("auth.verifying") : t("auth.verify")}
      </button>
      <div className="auth-links">
        {email && (
          <button type="button" className="link" disabled={busy} onClick={() => void run(() => auth.resendMfaCode(challenge), t("auth.resent"))} data-testid="mfa-resend">
            {t("auth.resend")}
          </button>
        )}
        {challenge.methods.includes(other) && (
          <button
            type="button"
            className="link"
            disabled={busy}
            onClick={() => void run(() => auth.switchMfaMethod(challenge, other), null)}
            data-testid="mfa-switch"
          >
            {email ? t("auth.useTotp") : t("auth.useEmail")}
          </button>
        )}
        <button type="button" className="link" onClick={onBack}>
          {t("auth.back")}
        </button>
      </div>
    </form>
  );
}

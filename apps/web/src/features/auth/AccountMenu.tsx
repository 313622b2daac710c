import { useEffect, useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Link, useNavigate } from "react-router";
import { useAuth } from "./AuthProvider";

/** The account button of the sidebar: who is signed in, lock, sign out, settings. */
export function AccountMenu() {
  const { t } = useTranslation();
  const auth = useAuth();
  const navigate = useNavigate();
  const [open, setOpen] = useState(false);
  const menuId = useId();
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onDown = (event: MouseEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  if (!auth.user) {
    return (
      <Link className="account-button" to="/login" data-testid="account-menu-sign-in">
        <span className="avatar" aria-hidden="true">
          ?
        </span>
        <span className="account-name">{t("auth.signInAction")}</span>
      </Link>
    );
  }

  const user = auth.user;
  const label = user.name || user.email;
  const act = async (scope: "lock" | "full") => {
    setOpen(false);
    await auth.signOut({ scope });
    void navigate("/login");
  };

  return (
    <div className="account-menu" ref={root}>
      <button
        type="button"
        className="account-button"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={menuId}
        onClick={() => setOpen(!open)}
        data-testid="account-menu"
      >
        <span className="avatar" aria-hidden="true">
          {label.slice(0, 1).toUpperCase()}
        </span>
        <span className="account-name">{label}</span>
      </button>
      {open && (
        <div id={menuId} className="menu" role="menu" aria-label={t("auth.accountMenu")}>
          <p className="menu-caption">{t("auth.signedInAs", { email: user.email })}</p>
          <Link role="menuitem" to="/settings/account" onClick={() => setOpen(false)}>
            {t("settings.open")}
          </Link>
          <button type="button" role="menuitem" onClick={() => void act("lock")} data-testid="account-menu-lock">
            {t("auth.lock")}
          </button>
          <button type="button" role="menuitem" onClick={() => void act("full")} data-testid="account-menu-sign-out">
            {t("auth.signOut")}
          </button>
        </div>
      )}
    </div>
  );
}

import { createContext, useCallback, useContext, useEffect, useMemo, type ReactNode } from "react";
import {
  invoke,
  type CloudAuthState,
  type CloudMfaChallenge,
  type CloudOAuthProvider,
  type CloudSignInResult,
} from "../../bridge";
import { recordBootStage } from "../../boot/trace";
import { useSetting } from "../../platform/preferences";
import { useAuthSnapshot } from "../workspace/currentUser";
import { refreshAuthState } from "./authState";
import { readRememberedUser, type RememberedUser } from "./remembered";

export interface AuthUser {
  id: string;
  email: string;
  name: string;
  /** The IANA zone of the user's record, when it has one: the user's days are counted there. */
  timezone: string | null;
}

export function userOf(record: Record<string, unknown> | null | undefined): AuthUser | null {
  if (!record || typeof record.id !== "string") return null;
  const text = (value: unknown) => (typeof value === "string" ? value : "");
  return {
    id: record.id,
    email: text(record.email),
    name: text(record.name) || text(record.displayName),
    timezone: text(record.timezone) || null,
  };
}

export interface SignUpInput {
  email: string;
  password: string;
  name: string;
  acceptTerms: boolean;
  acceptPrivacy: boolean;
  receiveProductUpdates: boolean;
}

export interface AuthApi {
  user: AuthUser | null;
  loading: boolean;
  state: CloudAuthState | null;
  /** The last account signed in on this computer, also after locking. */
  rememberedUser: RememberedUser | null;
  signIn(email: string, password: string): Promise<CloudSignInResult>;
  signUp(input: SignUpInput): Promise<CloudSignInResult>;
  verifyMfa(challenge: CloudMfaChallenge, code: string): Promise<CloudSignInResult>;
  resendMfaCode(challenge: CloudMfaChallenge): Promise<CloudMfaChallenge>;
  switchMfaMethod(challenge: CloudMfaChallenge, method: "email_otp" | "totp"): Promise<CloudMfaChallenge>;
  listOAuthProviders(): Promise<CloudOAuthProvider[]>;
  signInWithOAuth(provider: string, returnTo: string | null): Promise<CloudSignInResult>;
  cancelOAuthSignIn(): Promise<void>;
  signOut(options: { scope: "lock" | "full" }): Promise<void>;
}

const AuthContext = createContext<AuthApi | null>(null);

export function AuthProvider({ children }: { children: ReactNode }) {
  const { state, known } = useAuthSnapshot();
  const loading = !known;
  const rememberedRaw = useSetting("quorel:rememberedDesktopUser");
  const rememberedUser = useMemo(() => readRememberedUser(rememberedRaw), [rememberedRaw]);

  useEffect(() => recordBootStage("auth/effect-start"), []);

  const afterSignIn = useCallback(async (result: CloudSignInResult) => {
    // The engine announces the new session too; reading it here saves a round of waiting.
    if (result.status === "signedIn") await refreshAuthState();
    return result;
  }, []);

  const api = useMemo<AuthApi>(
    () => ({
      user: state?.valid ? userOf(state.user) : null,
      loading,
      state,
      rememberedUser,
      signIn: async (email, password) => afterSignIn(await invoke("signIn", { email, password })),
      signUp: async (input) => afterSignIn(await invoke("signUp", { ...input })),
      verifyMfa: async (challenge, code) => afterSignIn(await invoke("verifyMfa", { challenge: { ...challenge }, code })),
      resendMfaCode: (challenge) => invoke("resendMfaCode", { challenge: { ...challenge } }),
      switchMfaMethod: (challenge, method) => invoke("switchMfaMethod", { challenge: { ...challenge }, method }),
      listOAuthProviders: () => invoke("listOAuthProviders"),
      signInWithOAuth: async (provider, returnTo) => afterSignIn(await invoke("signInWithOAuth", { provider, returnTo })),
      cancelOAuthSignIn: async () => {
        await invoke("cancelOAuthSignIn");
      },
      signOut: async ({ scope }) => {
        await invoke("signOut", { scope });
        await refreshAuthState();
      },
    }),
    [afterSignIn, loading, rememberedUser, state],
  );

  return <AuthContext.Provider value={api}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthApi {
  const api = useContext(AuthContext);
  if (!api) throw new Error("useAuth must be used inside AuthProvider");
  return api;
}

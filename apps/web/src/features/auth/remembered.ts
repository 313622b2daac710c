export interface RememberedUser {
  userId: string;
  email: string;
  displayName: string;
}

/** The non-secret profile the engine keeps for the last desktop sign-in. */
export function readRememberedUser(raw: string | null): RememberedUser | null {
  if (!raw) return null;
  try {
    const value = JSON.parse(raw) as Record<string, unknown>;
    if (typeof value.email !== "string" || value.email.trim() === "") return null;
    return {
      userId: typeof value.userId === "string" ? value.userId : "",
      email: value.email,
      displayName: typeof value.displayName === "string" ? value.displayName : "",
    };
  } catch {
    return null;
  }
}

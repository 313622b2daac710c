import { describe, expect, it } from "vitest";
import type { CloudAuthState } from "../../bridge";
import { watchSignOut } from "./signOutCleanup";

const state = (user: Record<string, unknown> | null, valid = user !== null): CloudAuthState => ({
  baseUrl: "http://127.0.0.1:1", valid, user, superuser: false, expiresAt: null, hasRefreshToken: valid, loading: false,
});

describe("sign-out clean-up", () => {
  it("runs for the user who signed out in the cloud tier, never for an expired session or another tier", async () => {
    const cases: Array<{ name: string; tier: string; events: CloudAuthState[]; cleaned: string[] }> = [
      { name: "sign-out", tier: "cloud", events: [state(null)], cleaned: ["u1"] },
      { name: "expired session keeps its record", tier: "cloud", events: [state({ id: "u1" }, false)], cleaned: [] },
      { name: "local tier", tier: "local", events: [state(null)], cleaned: [] },
      { name: "switching user", tier: "cloud", events: [state({ id: "u2" }), state(null)], cleaned: ["u2"] },
    ];
    for (const c of cases) {
      const cleaned: string[] = [];
      let emit: (s: CloudAuthState) => void = () => undefined;
      watchSignOut(state({ id: "u1" }), {
        listen: (handler) => ((emit = handler), () => undefined),
        cleanUp: async (id) => void cleaned.push(id),
        tier: () => c.tier,
      });
      for (const e of c.events) emit(e);
      await Promise.resolve();
      expect(cleaned, c.name).toEqual(c.cleaned);
    }
  });
});

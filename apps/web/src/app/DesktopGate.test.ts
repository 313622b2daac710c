import { describe, expect, it } from "vitest";
import { rememberedSignInExpected } from "./DesktopGate";

describe("desktop gate", () => {
  it("holds the window only for a sign-in stored in the keyring", () => {
    const cases: Array<[string | null, boolean]> = [
      [null, false],
      ["", false],
      ['{"status":"secure","message":null}', true],
      ['{"status":"session-only","message":null}', false],
      ['{"status":"failed","message":"x"}', false],
      ["not json", false],
      ["null", false],
    ];
    for (const [raw, held] of cases) expect(rememberedSignInExpected(raw), String(raw)).toBe(held);
  });
});

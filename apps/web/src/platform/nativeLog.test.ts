import { describe, expect, it } from "vitest";
import { cleanDiagnosticMessage, performanceLogLevel, syncLogLevel } from "./nativeLog";

describe("cleanDiagnosticMessage", () => {
  const jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  it.each([
    [`refresh failed for ${jwt} now`, "refresh failed for [jwt-redacted] now"],
    ["GET /x?token=abc123&y=1 failed", "GET /x?token=[redacted] failed"],
    ["refreshToken=r1 accessToken=a1 password=hunter2 secret=s Authorization=Bearer", "refreshToken=[redacted] accessToken=[redacted] password=[redacted] secret=[redacted] Authorization=[redacted]"],
    ["  line one\n\n\tline two  ", "line one line two"],
    ["keep a.b.c short dotted words", "keep a.b.c short dotted words"],
  ])("%s", (input, expected) => {
    expect(cleanDiagnosticMessage(input)).toBe(expected);
  });

  it("cuts at 280 characters", () => {
    const out = cleanDiagnosticMessage("x".repeat(400));
    expect(out).toHaveLength(280);
    expect(out.endsWith("...")).toBe(true);
  });
});

describe("log levels", () => {
  it.each([
    [{ status: "ok", elapsedMs: 10, budgetMs: 50 }, "info"],
    [{ status: "ok", elapsedMs: 80, budgetMs: 50 }, "warn"],
    [{ status: "error" }, "warn"],
    [{}, "info"],
  ])("performance %o -> %s", (measure, level) => {
    expect(performanceLogLevel(measure)).toBe(level);
  });

  it.each([
    ["push-succeeded", "info"],
    ["push-failed", "error"],
    ["dead-letter", "error"],
    ["retry-scheduled", "warn"],
  ])("sync %s -> %s", (event, level) => {
    expect(syncLogLevel(event)).toBe(level);
  });
});

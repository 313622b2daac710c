import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { startCloudService, type CloudService } from "./cloudService";
import { expect, test as base } from "./fixtures";
import { startHost, type RunningHost } from "./host";

// The program in browser mode, configured for a real quorel-cloud of this test.
const test = base.extend<{ cloud: CloudService; app: RunningHost & { open(page: Page, path: string): Promise<unknown> } }>({
  // eslint-disable-next-line no-empty-pattern
  cloud: async ({}, use) => {
    const folder = mkdtempSync(join(tmpdir(), "quorel-e2e-cloud-"));
    const cloud = await startCloudService(folder);
    try {
      await use(cloud);
    } finally {
      await cloud.stop();
      rmSync(folder, { recursive: true, force: true });
    }
  },
  app: async ({ cloud }, use) => {
    const scratch = mkdtempSync(join(tmpdir(), "quorel-e2e-signin-"));
    const dataDir = join(scratch, "data");
    mkdirSync(dataDir, { recursive: true });
    writeFileSync(join(dataDir, "config.json"), JSON.stringify({ apiUrl: cloud.url }, null, 2));
    const running = await startHost(scratch, dataDir);
    try {
      await use({ ...running, open: (page, path) => page.goto(`${running.origin}${path}#token=${encodeURIComponent(running.token)}`) });
    } finally {
      await running.stop();
      rmSync(scratch, { recursive: true, force: true });
    }
  },
});

const PASSWORD = "correct horse battery";

async function signUp(page: Page, email: string) {
  await page.getByTestId("signup-name").fill("Åse Nordmann");
  await page.getByTestId("signup-email").fill(email);
  await page.getByTestId("signup-password").fill(PASSWORD);
  await page.getByTestId("signup-acceptTerms").check();
  await page.getByTestId("signup-acceptPrivacy").check();
  await page.getByTestId("signup-submit").click();
}

test("sign up, lock, sign in again with the remembered e-mail, wrong password, sign out", async ({ page, app }) => {
  const email = `ase-${Date.now()}@example.test`;
  await app.open(page, "/signup?returnTo=/settings/account");
  await page.getByTestId("signup-name").fill("Åse Nordmann");
  await page.getByTestId("signup-email").fill(email);
  await page.getByTestId("signup-password").fill(PASSWORD);
  await page.getByTestId("signup-submit").click();
  await expect(page.getByTestId("auth-error")).toHaveText("Accept the terms of service and the privacy policy to create an account.");

  await signUp(page, email);
  await expect(page).toHaveURL(/\/settings\/account$/);
  await expect(page.getByTestId("account-email")).toHaveText(email);
  await expect(page.getByTestId("account-name")).toHaveText("Åse Nordmann");
  // The sidebar's account button names who is signed in.
  await expect(page.getByTestId("account-menu")).toContainText("Åse Nordmann");

  // Locking keeps the account on this computer: the sign-in screen asks only for the password.
  await page.getByTestId("account-lock").click();
  await expect(page.getByTestId("account-signed-out")).toBeVisible();
  await page.getByTestId("account-sign-in").click();
  await expect(page.getByTestId("signin-remembered")).toContainText(email);
  await expect(page.getByTestId("signin-email")).toHaveValue(email);

  await page.getByTestId("signin-password").fill("not the password");
  await page.getByTestId("signin-submit").click();
  await expect(page.getByTestId("auth-error")).toHaveText("Invalid email or password.");

  await page.getByTestId("signin-password").fill(PASSWORD);
  await page.getByTestId("signin-submit").click();
  await expect(page).toHaveURL(/\/settings\/account$/);
  await expect(page.getByTestId("account-email")).toHaveText(email);

  // A full sign-out forgets the account: an empty form next time.
  await page.getByTestId("account-sign-out").click();
  await expect(page.getByTestId("account-signed-out")).toBeVisible();
  await app.open(page, "/login");
  await expect(page.getByTestId("signin-email")).toHaveValue("");
  await expect(page.getByTestId("signin-remembered")).toHaveCount(0);
});

test("the second factor: a wrong code, a new code, then the right one", async ({ page, app, cloud }) => {
  const email = `mfa-${Date.now()}@example.test`;
  await app.open(page, "/signup?returnTo=/settings/account");
  await signUp(page, email);
  await expect(page.getByTestId("account-email")).toHaveText(email);

  // Switch the e-mailed second factor on with the account's own token.
  const login = await fetch(`${cloud.url}/auth/login`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ email, password: PASSWORD }),
  });
  const { accessToken } = (await login.json()) as { accessToken: string };
  const on = await fetch(`${cloud.url}/auth/mfa/email`, {
    method: "POST",
    headers: { "content-type": "application/json", authorization: `Bearer ${accessToken}` },
    body: JSON.stringify({ enabled: true }),
  });
  expect(on.status).toBe(204);

  await page.getByTestId("account-sign-out").click();
  await app.open(page, "/login?returnTo=/settings/account");
  await page.getByTestId("signin-email").fill(email);
  await page.getByTestId("signin-password").fill(PASSWORD);
  await page.getByTestId("signin-submit").click();
  await expect(page.getByTestId("mfa-step")).toHaveAttribute("data-method", "email_otp");
  await expect(page.getByTestId("mfa-hint")).toContainText(email);

  const codes = () => cloud.outbox().filter((mail) => mail.to === email && mail.kind === "mfa").map((mail) => String(mail.code));
  await expect.poll(() => codes().length).toBeGreaterThan(0);
  const first = codes().at(-1) as string;
  await page.getByTestId("mfa-code").fill(first === "000000" ? "111111" : "000000");
  await page.getByTestId("mfa-verify").click();
  await expect(page.getByTestId("auth-error")).toHaveText("Invalid code. Try again.");

  const before = codes().length;
  await page.getByTestId("mfa-resend").click();
  await expect.poll(() => codes().length).toBe(before + 1);
  await page.getByTestId("mfa-code").fill(codes().at(-1) as string);
  await page.getByTestId("mfa-verify").click();
  await expect(page).toHaveURL(/\/settings\/account$/);
  await expect(page.getByTestId("account-email")).toHaveText(email);
});

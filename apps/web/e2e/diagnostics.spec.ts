import { expect, test } from "./fixtures";

test("diagnostics show the host's runtime record and native log through the bridge", async ({ page, host }) => {
  await host.open(page, "/diagnostics");
  // The older address leads to the settings page; the token leaves the address bar as soon as the page has it.
  await expect(page).toHaveURL(`${host.origin}/settings/diagnostics`);

  await expect(page.getByTestId("diag-app-version")).toHaveText("0.9.1");
  await expect(page.getByTestId("diag-platform")).toHaveText(/^\S+ \/ \S+$/);
  await expect(page.getByTestId("diag-log-entries")).toContainText("Desktop runtime initialized");
  await expect(page.getByTestId("diag-log-path")).toContainText("desktop-runtime.jsonl");

  // Refresh reads the log again through the same commands.
  await page.getByTestId("diag-refresh").click();
  await expect(page.getByTestId("diag-refresh")).toBeEnabled();
  await expect(page.getByTestId("diag-log-message").filter({ hasText: "Desktop runtime initialized" })).not.toHaveCount(0);
  await expect(page.getByTestId("diag-error")).toHaveCount(0);
});

test("in-app navigation keeps the bridge after the token left the address", async ({ page, host }) => {
  await host.open(page, "/");
  await expect(page.getByTestId("home-view")).toBeVisible();
  await page.getByRole("navigation", { name: "Main navigation" }).getByText("Settings", { exact: true }).click();
  await page.getByTestId("settings-nav-diagnostics").click();
  await expect(page.getByTestId("diag-app-version")).toHaveText("0.9.1");
});

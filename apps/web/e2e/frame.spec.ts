import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { expect, test } from "./fixtures";

test.describe("settings", () => {
  test("language and theme switch at once and stay after a restart", async ({ page, ownHost }) => {
    await ownHost.open(page, "/settings/general");
    await expect(page.getByRole("heading", { name: "General", level: 1 })).toBeVisible();

    await page.getByTestId("settings-language").selectOption("nb");
    await expect(page.getByRole("heading", { name: "Generelt", level: 1 })).toBeVisible();
    await expect(page.locator("html")).toHaveAttribute("lang", "nb");
    await page.getByTestId("settings-theme").selectOption("nord");
    await expect(page.locator("html")).toHaveAttribute("data-theme", "nord");
    await expect(page.locator("html")).toHaveClass(/\bdark\b/);
    // The page writes settings behind the screen: the restart waits until the host has them.
    await expect.poll(() => ownHost.invoke("getSetting", { key: "quorel:language" })).toBe("nb");
    await expect.poll(() => ownHost.invoke("getSetting", { key: "quorel-theme" })).toBe("nord");

    await ownHost.restart();
    await ownHost.open(page, "/settings/general");
    await expect(page.getByRole("heading", { name: "Generelt", level: 1 })).toBeVisible();
    await expect(page.locator("html")).toHaveAttribute("data-theme", "nord");
    await expect(page.getByTestId("settings-theme")).toHaveValue("nord");

    await page.getByTestId("settings-language").selectOption("en");
    await page.getByTestId("settings-theme").selectOption("sepia");
    await expect(page.locator("html")).not.toHaveClass(/\bdark\b/);
    await expect.poll(() => ownHost.invoke("getSetting", { key: "quorel:language" })).toBe("en");
    await expect.poll(() => ownHost.invoke("getSetting", { key: "quorel-theme" })).toBe("sepia");
    await ownHost.restart();
    await ownHost.open(page, "/settings/general");
    await expect(page.getByRole("heading", { name: "General", level: 1 })).toBeVisible();
    await expect(page.locator("html")).toHaveAttribute("data-theme", "sepia");
  });

  test("launch at login goes through the host's autostart entry", async ({ page, ownHost }) => {
    const entry = join(dirname(ownHost.dataDir), "xdg-config", "autostart", "com.quorel.docs.desktop");
    await ownHost.open(page, "/settings/general");
    const toggle = page.getByTestId("settings-autostart");
    await expect(toggle).toBeEnabled();
    await expect(toggle).toHaveAttribute("aria-checked", "false");

    await toggle.click();
    await expect(toggle).toHaveAttribute("aria-checked", "true");
    expect(existsSync(entry)).toBe(true);
    expect(await ownHost.invoke("host_get_autostart")).toBe(true);

    // The screen reads the host's state when it opens.
    await page.reload();
    await expect(page.getByTestId("settings-autostart")).toHaveAttribute("aria-checked", "true");
    await page.getByTestId("settings-autostart").click();
    await expect(page.getByTestId("settings-autostart")).toHaveAttribute("aria-checked", "false");
    expect(existsSync(entry)).toBe(false);
  });

  test("the diagnostics export is a file with the runtime and the native log", async ({ page, ownHost }) => {
    await ownHost.invoke("host_append_desktop_native_log", { level: "warn", area: "web-e2e", message: "export check token=abc", detail: null });
    await ownHost.open(page, "/settings/diagnostics");
    await expect(page.getByTestId("diag-log-count")).not.toHaveText("");
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByTestId("diagnostics-export").click()]);
    expect(download.suggestedFilename()).toMatch(/^quorel-desktop-diagnostics-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}-\d{3}Z\.json$/);
    const doc = JSON.parse(readFileSync((await download.path()) as string, "utf8")) as Record<string, unknown>;
    expect(Object.keys(doc).slice(0, 4)).toEqual(["exportedAt", "workspace", "runtime", "paths"]);
    expect(Object.keys(doc).at(-1)).toBe("browser");
    expect((doc.runtime as { appVersion: string }).appVersion).toBe("0.9.1");
    const messages = (doc.nativeLogs as { entries: Array<{ message: string }> }).entries.map((e) => e.message);
    expect(messages).toContain("Desktop runtime initialized");
    expect(messages).toContain("export check [redacted]");
    await expect(page.getByTestId("toast")).toContainText("quorel-desktop-diagnostics-");
  });

  test("every settings page renders in both languages", async ({ page, host }) => {
    for (const language of ["en", "nb"]) {
      await host.open(page, "/settings/general");
      await page.getByTestId("settings-language").selectOption(language);
      for (const section of ["general", "desktop", "sync", "account", "diagnostics"]) {
        await page.getByTestId(`settings-nav-${section}`).click();
        await expect(page.getByTestId(`settings-${section}`)).toBeVisible();
        await expect(page.getByTestId("error-view")).toHaveCount(0);
      }
    }
    await page.getByTestId("settings-nav-general").click();
    await page.getByTestId("settings-language").selectOption("en");
  });
});

test.describe("links", () => {
  test("in-app links stay in the window, web links open outside it, other schemes nowhere", async ({ page, context, host }) => {
    await context.route("https://example.invalid/**", (route) => route.fulfill({ contentType: "text/plain", body: "outside" }));
    await host.open(page, "/settings/general");
    await expect(page.getByTestId("settings-general")).toBeVisible();
    await page.evaluate(() => {
      const add = (id: string, href: string) => {
        const a = document.createElement("a");
        a.id = id;
        a.href = href;
        a.textContent = id;
        document.body.prepend(a);
      };
      add("to-sync", "/settings/sync");
      add("to-web", "https://example.invalid/page?q=1");
      add("to-file", "file:///etc/hostname");
    });
    await page.locator("#to-sync").click();
    await expect(page).toHaveURL(/\/settings\/sync$/);
    await expect(page.getByTestId("settings-sync")).toBeVisible();

    const [popup] = await Promise.all([page.waitForEvent("popup"), page.locator("#to-web").click()]);
    expect(popup.url()).toBe("https://example.invalid/page?q=1");
    await popup.close();

    await page.locator("#to-file").click();
    await expect(page).toHaveURL(/\/settings\/sync$/);
  });
});

test.describe("capture in a browser tab", () => {
  test("a saved capture opens in this tab with the translated placeholder, and Close returns to the app", async ({ page, ownHost }) => {
    await ownHost.open(page, "/settings/general");
    await page.getByTestId("settings-language").selectOption("nb");
    await ownHost.open(page, "/capture?type=page");
    await page.getByTestId("capture-body").fill("Bare tekst");
    await page.getByTestId("capture-save").click();
    await expect(page).toHaveURL(/\/object\/[a-z0-9]{15}$/);
    await expect(page.getByTestId("object-title")).toHaveAttribute("placeholder", "Uten tittel");
    await expect(page.getByTestId("object-title")).toHaveValue("");
    const id = page.url().split("/").at(-1) as string;
    expect(((await ownHost.invoke("getObject", { id })) as { title: string }).title).toBe("");

    await ownHost.open(page, "/capture");
    await page.getByTestId("capture-close").click();
    await expect(page).toHaveURL(/\/$/);
  });
});

test("a title of 5,000 letters without a space wraps instead of widening the window", async ({ page, host }) => {
  const workspaceId = "wraptest0000001";
  const title = "W".repeat(5000);
  const object = (await host.invoke("createObject", { workspaceId, type: "page", title })) as { id: string };
  await page.setViewportSize({ width: 1000, height: 700 });
  await host.open(page, `/object/${object.id}`);
  await expect(page.getByTestId("object-title")).toHaveValue(title);
  const widths = await page.evaluate(() => ({ page: document.documentElement.scrollWidth, window: window.innerWidth }));
  expect(widths.page).toBeLessThanOrEqual(widths.window);
});

test("a screen whose code cannot be fetched reloads once, then shows the error view", async ({ page, host }) => {
  await host.open(page, "/settings/general");
  await expect(page.getByTestId("settings-general")).toBeVisible();
  let refused = 0;
  await page.route(/\/assets\/SyncSettings-[^/]+\.js$/, (route) => {
    refused += 1;
    return route.abort();
  });
  let loads = 0;
  page.on("load", () => (loads += 1));
  await page.getByTestId("settings-nav-sync").click();
  await expect(page.getByTestId("error-view")).toHaveAttribute("data-kind", "chunk");
  await expect(page.getByRole("heading", { name: "Quorel couldn't load this view" })).toBeVisible();
  expect(loads).toBe(1);
  expect(refused).toBe(2);
  expect(await page.evaluate(() => sessionStorage.getItem("quorel:chunk-reload-attempted"))).toBe("1");

  // With the code reachable again, Reload brings the screen back.
  await page.unroute(/\/assets\/SyncSettings-[^/]+\.js$/);
  await page.getByTestId("error-view-reload").click();
  await expect(page.getByTestId("settings-sync")).toBeVisible();
});

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { Page } from "@playwright/test";
import { startCloudService, type CloudService } from "./cloudService";
import { expect, test as base } from "./fixtures";
import { invokeOn, startHost, type RunningHost } from "./host";

const SHOTS = resolve(process.env.QUOREL_SCREENSHOT_DIR ?? "test-results/screens");

type App = RunningHost & { open(page: Page, path: string): Promise<unknown>; invoke(command: string, args?: Record<string, unknown>): Promise<unknown> };

// The program in browser mode against a real quorel-cloud (with fault injection) of this test.
const test = base.extend<{ cloud: CloudService; app: App }>({
  // eslint-disable-next-line no-empty-pattern
  cloud: async ({}, use) => {
    const folder = mkdtempSync(join(tmpdir(), "quorel-e2e-cloud-"));
    const cloud = await startCloudService(folder, { faults: true });
    try {
      await use(cloud);
    } finally {
      await cloud.stop();
      rmSync(folder, { recursive: true, force: true });
    }
  },
  app: async ({ cloud }, use) => {
    const scratch = mkdtempSync(join(tmpdir(), "quorel-e2e-hydration-"));
    const dataDir = join(scratch, "data");
    mkdirSync(dataDir, { recursive: true });
    writeFileSync(join(dataDir, "config.json"), JSON.stringify({ apiUrl: cloud.url }, null, 2));
    const running = await startHost(scratch, dataDir);
    try {
      await use({
        ...running,
        open: (page, path) => page.goto(`${running.origin}${path}#token=${encodeURIComponent(running.token)}`),
        invoke: (command, args = {}) => invokeOn(running, command, args),
      });
    } finally {
      await running.stop();
      rmSync(scratch, { recursive: true, force: true });
    }
  },
});

let accounts = 0;

/** Signs this device up and makes cloud workspaces; answers their ids. */
async function signedInWith(page: Page, app: App, names: string[]): Promise<string[]> {
  // The page's start applies config.json's service address.
  await app.open(page, "/settings/sync");
  await expect.poll(() => app.invoke("getSetting", { key: "quorel:apiUrlOverride" })).not.toBeNull();
  await app.invoke("signUp", {
    email: `hydrate-${process.pid}-${Date.now()}-${accounts++}@example.test`,
    password: "correct horse battery",
    name: "Hydra",
    acceptTerms: true,
    acceptPrivacy: true,
    receiveProductUpdates: false,
  });
  const ids: string[] = [];
  for (const name of names) ids.push(((await app.invoke("createWorkspace", { name, skipExamples: true, activate: false })) as { id: string }).id);
  await app.invoke("switchWorkspace", { id: ids[0] });
  return ids;
}

/** Another device's page: written to the service only, never to this device's store. */
async function remotePage(app: App, workspaceId: string, title: string) {
  const at = new Date().toISOString();
  await app.invoke("cloudCreate", { collection: "objects", body: { workspace_id: workspaceId, type: "page", title, created_at: at, updated_at: at } });
}

async function paletteFor(page: Page, query: string) {
  await page.getByTestId("main-nav").click({ position: { x: 5, y: 5 } });
  await page.keyboard.press("Control+k");
  await page.getByTestId("palette-input").fill(query);
  return page.getByTestId("palette-list");
}

async function hydrationLog(app: App) {
  const raw = (await app.invoke("getSetting", { key: "quorel:debug:workspaceHydration" })) as string | null;
  return JSON.parse(raw ?? "[]") as Array<{ at: string; workspaceId: string; stage: string }>;
}

async function localTitles(app: App, workspaceId: string): Promise<string[]> {
  const snapshot = (await app.invoke("getWorkspaceSnapshot", { workspaceId })) as { objects: Array<{ title: string | null }> };
  return snapshot.objects.map((o) => o.title ?? "").sort();
}

test("a cloud workspace is read from the service, stored and shown, with every step in the sync settings' log", async ({ page, app }) => {
  const [ws] = await signedInWith(page, app, ["Team"]);
  await remotePage(app, ws, "Written on another device");
  await remotePage(app, ws, "Also from elsewhere");
  expect(await localTitles(app, ws)).toEqual([]);

  await app.open(page, "/");
  // The palette finds titles among the objects the workspace provider shows.
  const list = await paletteFor(page, "elsewhere");
  await expect(list).toContainText("Also from elsewhere");
  await page.keyboard.press("Escape");
  await expect(await paletteFor(page, "another device")).toContainText("Written on another device");
  await page.keyboard.press("Escape");
  expect(await localTitles(app, ws)).toEqual(["Also from elsewhere", "Written on another device"]);

  await app.open(page, "/settings/sync");
  const log = page.getByTestId("hydration-log");
  for (const stage of ["cache-outline", "cache-snapshot", "role", "cloud-objects", "cloud-object-types", "cloud-store", "format-version"])
    await expect(log.locator("code").getByText(stage, { exact: true }).first()).toBeVisible();
  await page.screenshot({ path: `${SHOTS}/hydration-log-en.png`, fullPage: true });
});

test("a slow cloud read of a workspace left behind is dropped", async ({ page, app, cloud }) => {
  const [first, second] = await signedInWith(page, app, ["First", "Second"]);
  await remotePage(app, first, "Only in the first workspace");
  await remotePage(app, second, "Only in the second workspace");
  // The first workspace's listing answers after the switch below.
  await cloud.setFaults([{ method: "GET", path: "/api/collections/objects", latencyMs: 2500, times: 1 }]);

  const opened = new Date().toISOString();
  await app.open(page, "/");
  await expect(page.getByTestId("workspace-name")).toHaveText("First");
  // Switched once the first workspace's cloud read is under way (its role step is logged).
  await expect
    .poll(async () => (await hydrationLog(app)).some((r) => r.workspaceId === first && r.stage === "role" && r.at >= opened))
    .toBe(true);
  await page.getByTestId("workspace-switcher").click();
  await page.getByTestId("workspace-item").filter({ hasText: "Second" }).click();
  await expect(await paletteFor(page, "Only in")).toContainText("Only in the second workspace");
  await page.keyboard.press("Escape");
  // The first read still ends (and stores what it read), but never reaches this screen.
  await expect.poll(() => localTitles(app, first), { timeout: 15_000 }).toEqual(["Only in the first workspace"]);
  await page.waitForTimeout(500);
  const list = await paletteFor(page, "Only in");
  await expect(list).toContainText("Only in the second workspace");
  await expect(list).not.toContainText("Only in the first workspace");

  const records = await hydrationLog(app);
  const ofFirst = records.filter((r) => r.workspaceId === first).map((r) => r.stage);
  expect(ofFirst).toContain("stale-refresh-aborted");
  expect(ofFirst).toContain("cloud-objects");
});

test("a device whose identifier migration has not run gets it from the workspace provider", async ({ page, ownHost }) => {
  await ownHost.invoke("removeSetting", { key: "quorel:id15migrated_v3" });
  expect(await ownHost.invoke("getSetting", { key: "quorel:id15migrated_v3" })).toBeNull();
  await ownHost.open(page, "/");
  await expect(page.getByTestId("workspace-name")).not.toHaveText(/^$/);
  await expect.poll(() => ownHost.invoke("getSetting", { key: "quorel:id15migrated_v3" })).toBe("1");
});

import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import { expect, test } from "./fixtures";

const SHOTS = resolve(process.env.QUOREL_SCREENSHOT_DIR ?? "test-results/screens");

test("first start: keep data here, make a space and a page from the sidebar, rename the workspace, restart", async ({ page, ownHost }) => {
  mkdirSync(SHOTS, { recursive: true });
  await page.setViewportSize({ width: 1200, height: 760 });
  await ownHost.open(page, "/");
  // A new device without a cloud session offers to keep the workspaces on this computer.
  await expect(page.getByTestId("start-choice")).toBeVisible();
  await page.screenshot({ path: `${SHOTS}/first-start-en.png` });
  await page.getByTestId("start-local").click();
  await expect(page.getByTestId("start-choice")).toHaveCount(0);
  await expect(page.getByTestId("workspace-name")).toHaveText("My workspace");
  await expect(page.getByTestId("sidebar-empty-spaces")).toBeVisible();

  await page.getByTestId("sidebar-new-space").click();
  await expect(page).toHaveURL(/\/object\/[a-z0-9]{15}$/);
  const spaceId = page.url().split("/").pop()!;
  const space = page.locator(`[data-testid=sidebar-node][data-object-id="${spaceId}"]`);
  await expect(space).toHaveAttribute("data-depth", "0");
  await space.hover();
  await space.getByTestId("sidebar-node-add").click();
  await expect(page).not.toHaveURL(new RegExp(`${spaceId}$`));
  const pageId = page.url().split("/").pop()!;
  const child = page.locator(`[data-testid=sidebar-node][data-object-id="${pageId}"][data-section=spaces]`);
  await expect(child).toHaveAttribute("data-depth", "1");
  await expect(child).toContainText("Untitled");

  // The node menu puts the page into the favourites, where it shows at the top level.
  await child.hover();
  await child.getByTestId("sidebar-node-menu").click();
  await page.getByTestId("sidebar-menu-favorites").click();
  await expect(page.locator(`[data-testid=sidebar-node][data-object-id="${pageId}"][data-section=favorites]`)).toHaveAttribute("data-depth", "0");
  await expect(page.getByTestId("sidebar-empty-favorites")).toHaveCount(0);

  // Keyboard: the Spaces header moves up with Alt+ArrowUp and the order is stored.
  const spacesToggle = page.getByTestId("sidebar-section-spaces").locator("button[aria-expanded]");
  const before = await ownHost.invoke("getSetting", { key: "quorel:sectionOrder" });
  await spacesToggle.focus();
  await page.keyboard.press("Alt+ArrowUp");
  await expect.poll(async () => JSON.parse(String(await ownHost.invoke("getSetting", { key: "quorel:sectionOrder" })) ?? "[]").indexOf("spaces")).toBe(6);
  expect(before).toBeNull();

  await page.getByTestId("workspace-switcher").click();
  await page.getByTestId("workspace-rename").click();
  await page.getByTestId("workspace-name-input").fill("   ");
  await page.getByTestId("workspace-save").click();
  await expect(page.getByTestId("workspace-error")).toHaveText("Workspace name is required.");
  await page.getByTestId("workspace-name-input").fill("Research");
  await page.getByTestId("workspace-save").click();
  await expect(page.getByTestId("workspace-name")).toHaveText("Research");

  // A title of 5,000 letters without spaces never widens the window.
  await ownHost.invoke("createObject", { workspaceId: await ownHost.invoke("getSetting", { key: "quorel:lastWorkspace" }), type: "page", title: "W".repeat(5000), parentId: spaceId });
  await expect(page.locator("[data-testid=sidebar-node][data-section=spaces]")).toHaveCount(3);
  expect(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth)).toBe(true);
  await page.screenshot({ path: `${SHOTS}/frame-en.png` });

  await ownHost.restart();
  await ownHost.open(page, `/object/${pageId}`);
  await expect(page.getByTestId("workspace-name")).toHaveText("Research");
  await expect(page.locator(`[data-testid=sidebar-node][data-object-id="${pageId}"][data-section=spaces]`)).toHaveAttribute("data-depth", "1");
  await expect(page.locator(`[data-testid=sidebar-node][data-object-id="${pageId}"][data-section=favorites]`)).toBeVisible();
  await expect(page.getByTestId("start-choice")).toHaveCount(0);
  // The language switch lives in the settings; here it is set as the setting itself.
  await ownHost.invoke("setSetting", { key: "quorel:language", value: "nb" });
  await page.reload();
  await expect(page.getByTestId("sidebar-section-spaces")).toContainText("Områder");
  await page.screenshot({ path: `${SHOTS}/frame-nb.png` });
});

test("a second workspace is created, asked about and deleted with its objects; the first stays", async ({ page, ownHost }) => {
  await ownHost.open(page, "/");
  await page.getByTestId("start-local").click();
  await expect(page.getByTestId("workspace-name")).toHaveText("My workspace");
  const first = await ownHost.invoke("getSetting", { key: "quorel:lastWorkspace" });

  await page.getByTestId("workspace-switcher").click();
  await page.getByTestId("workspace-create").click();
  await page.getByTestId("workspace-name-input").fill("Scratch");
  await page.getByTestId("workspace-save").click();
  await expect(page.getByTestId("workspace-name")).toHaveText("Scratch");
  const second = String(await ownHost.invoke("getSetting", { key: "quorel:lastWorkspace" }));
  expect(second).not.toBe(first);
  await ownHost.invoke("createObject", { workspaceId: second, type: "page", title: "Draft", parentId: null });

  await page.getByTestId("workspace-switcher").click();
  // A local workspace cannot be left, only deleted, and only after the question.
  await expect(page.getByTestId("workspace-leave")).toHaveCount(0);
  await page.getByTestId("workspace-delete").click();
  await expect(page.getByRole("alertdialog")).toContainText("Delete “Scratch” and everything in it?");
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: `${SHOTS}/workspace-delete-en.png` });
  await page.getByRole("button", { name: "Cancel" }).click();
  await page.getByTestId("workspace-delete").click();
  await page.getByTestId("workspace-confirm").click();

  await expect(page.getByTestId("workspace-panel")).toHaveCount(0);
  const catalog = (await ownHost.invoke("loadWorkspaceCatalog", {})) as { workspaces: { id: string }[] };
  expect(catalog.workspaces.map((w) => w.id)).toEqual([first]);
  expect(((await ownHost.invoke("listObjects", { workspaceId: second })) as unknown[]).length).toBe(0);
  await page.getByTestId("workspace-switcher").click();
  await expect(page.getByTestId("workspace-item")).toHaveCount(1);
});

test("the sync settings page changes where workspaces live, and the choice stays after a reload", async ({ page, ownHost }) => {
  await ownHost.open(page, "/");
  await page.getByTestId("start-local").click();
  await expect(page.getByTestId("workspace-name")).toHaveText("My workspace");
  await ownHost.open(page, "/settings/sync");
  const tier = page.getByTestId("settings-sync-tier");
  await expect(tier).toHaveAttribute("data-tier", "local");
  await tier.selectOption("folder");
  await expect(tier).toHaveAttribute("data-tier", "folder");
  expect(await ownHost.invoke("getSyncTier")).toBe("folder");
  await page.reload();
  await expect(page.getByTestId("settings-sync-tier")).toHaveAttribute("data-tier", "folder");
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: `${SHOTS}/settings-sync-en.png` });
  await page.getByTestId("settings-sync-tier").selectOption("local");
  await expect(page.getByTestId("settings-sync-tier")).toHaveAttribute("data-tier", "local");
  expect(await ownHost.invoke("getSyncTier")).toBe("local");
});

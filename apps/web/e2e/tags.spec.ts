import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import { expect, test } from "./fixtures";

const SHOTS = resolve(process.env.QUOREL_SCREENSHOT_DIR ?? "test-results/screens");

test("tags: counts and order, a tag's objects as list and gallery, its sort and view kept, live re-reads", async ({ page, ownHost }) => {
  await ownHost.invoke("setSyncTier", { tier: "local" });
  const catalog = (await ownHost.invoke("loadWorkspaceCatalog", {})) as { activeWorkspaceId: string };
  const workspaceId = catalog.activeWorkspaceId;
  const make = async (type: string, title: string, rows: Record<string, string>) => {
    const o = (await ownHost.invoke("createObject", { workspaceId, type, title, parentId: null })) as { id: string };
    for (const [key, value] of Object.entries(rows)) await ownHost.invoke("upsertProperty", { objectId: o.id, key, valueType: "text", value });
    return o.id;
  };
  const report10 = await make("page", "Report 10", { tags: "alpha, Beta" });
  const report2 = await make("note", "report 2", { tags: "alpha" });
  // A task's older labels join its tags, each counted once.
  const task = await make("task", "Fix the build", { tags: "alpha", labels: "alpha,gamma" });
  const emile = await make("page", "Émile", { tags: "beta, to do/2" });
  const trashed = await make("page", "Trashed", { tags: "alpha,zeta" });
  await ownHost.invoke("deleteObject", { id: trashed });

  await ownHost.open(page, "/tags");
  await expect(page.getByRole("heading", { name: "Tags", level: 1 })).toBeVisible();
  await expect(page.getByTestId("tags-intro")).toHaveText("Browse 5 tags across your workspace.");
  const entries = page.getByTestId("tags-entry");
  await expect(entries).toHaveCount(5);
  // Most used first, then by name without regard to case; "Beta" and "beta" are two tags.
  expect(await entries.evaluateAll((links) => links.map((l) => l.getAttribute("data-tag")))).toEqual(["alpha", "Beta", "beta", "gamma", "to do/2"]);
  await expect(entries.first()).toContainText("3 objects");
  await expect(page.locator('[data-testid=tags-entry][data-tag="gamma"]')).toContainText("1 object");
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: `${SHOTS}/tags-en.png` });

  // The tag travels URL-encoded.
  await page.locator('[data-testid=tags-entry][data-tag="to do/2"]').click();
  await expect(page).toHaveURL(/\/tags\/to%20do%2F2$/);
  await expect(page.getByTestId("tag-intro")).toHaveText("Browse 1 tagged object connected to #to do/2.");
  await page.getByTestId("tag-all-tags").click();

  await page.locator('[data-testid=tags-entry][data-tag="alpha"]').click();
  await expect(page).toHaveURL(/\/tags\/alpha$/);
  await expect(page.getByTestId("tag-intro")).toHaveText("Browse 3 tagged objects connected to #alpha.");
  await expect(page.getByTestId("tag-list")).toBeVisible();
  await expect(page.getByTestId("tag-sort")).toHaveText(/Created, ascending/);
  const order = () => page.getByTestId("tag-object").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-object-id")));

  // Title order reads digit runs as numbers: 2 before 10.
  await page.getByTestId("tag-sort").click();
  await page.getByTestId("tag-sort-title-asc").click();
  await expect.poll(order).toEqual([task, report2, report10]);
  await expect(page.locator(`[data-testid=tag-object][data-object-id="${task}"]`)).toContainText("Task");
  await expect(page.locator(`[data-testid=tag-object][data-object-id="${task}"]`)).toContainText("Updated: ");
  await page.screenshot({ path: `${SHOTS}/tag-en-list.png` });
  await page.getByTestId("tag-sort").click();
  await page.getByTestId("tag-sort-title-desc").click();
  await expect.poll(order).toEqual([report10, report2, task]);
  await page.getByTestId("tag-view-gallery").click();
  await expect(page.getByTestId("tag-gallery")).toBeVisible();
  await expect(page.getByTestId("tag-open")).toHaveCount(3);

  // Both choices are kept for this tag and come back after a reload.
  expect(await ownHost.invoke("getSetting", { key: "quorel:tagView:alpha" })).toBe("gallery");
  expect(JSON.parse((await ownHost.invoke("getSetting", { key: "quorel:tagSort:alpha" })) as string)).toEqual({ key: "title", dir: "desc" });
  await page.reload();
  await expect(page.getByTestId("tag-gallery")).toBeVisible();
  await expect(page.getByTestId("tag-sort")).toHaveText(/Title, descending/);
  await expect.poll(order).toEqual([report10, report2, task]);

  // The sort menu by keyboard: it opens on the current choice, arrows walk, Escape leaves it as it was.
  await page.getByTestId("tag-sort").focus();
  await page.keyboard.press("Enter");
  await expect(page.getByTestId("tag-sort-title-desc")).toBeFocused();
  await page.keyboard.press("ArrowDown");
  await expect(page.getByTestId("tag-sort-created_at-asc")).toBeFocused();
  await page.screenshot({ path: `${SHOTS}/tag-en-sort-menu.png` });
  await page.keyboard.press("Escape");
  await expect(page.getByRole("menu")).toHaveCount(0);
  await expect(page.getByTestId("tag-sort")).toBeFocused();
  await expect(page.getByTestId("tag-sort")).toHaveText(/Title, descending/);

  // A tag added elsewhere shows up without a reload.
  await ownHost.invoke("upsertProperty", { objectId: emile, key: "tags", valueType: "text", value: "beta, to do/2, alpha" });
  await expect(page.getByTestId("tag-object")).toHaveCount(4);
  await expect(page.getByTestId("tag-intro")).toHaveText("Browse 4 tagged objects connected to #alpha.");
  await page.screenshot({ path: `${SHOTS}/tag-en-gallery.png` });

  // Another tag keeps its own defaults.
  await page.goto(page.url().replace("/tags/alpha", "/tags/gamma"));
  await expect(page.getByTestId("tag-list")).toBeVisible();
  await expect(page.getByTestId("tag-sort")).toHaveText(/Created, ascending/);
  await page.goBack();

  // Opening an object goes through the open-object event to its page.
  await page.locator(`[data-testid=tag-object][data-object-id="${report2}"]`).getByTestId("tag-open").click();
  await expect(page).toHaveURL(new RegExp(`/object/${report2}$`));

  await ownHost.invoke("setSetting", { key: "quorel:language", value: "nb" });
  await ownHost.open(page, "/tags");
  await expect(page.getByRole("heading", { name: "Tagger", level: 1 })).toBeVisible();
  await expect(page.getByTestId("tags-intro")).toHaveText("Bla gjennom 5 tagger i arbeidsområdet.");
  await page.screenshot({ path: `${SHOTS}/tags-nb.png` });
  await page.locator('[data-testid=tags-entry][data-tag="alpha"]').click();
  await expect(page.getByTestId("tag-intro")).toHaveText("Bla gjennom 4 taggede objekter knyttet til #alpha.");
  await page.screenshot({ path: `${SHOTS}/tag-nb.png` });
});

test("tags: an empty workspace says so on both screens", async ({ page, ownHost }) => {
  await ownHost.invoke("setSyncTier", { tier: "local" });
  await ownHost.open(page, "/tags");
  await expect(page.getByTestId("tags-intro")).toHaveText("No tags yet. Add tags from a page.");
  await page.screenshot({ path: `${SHOTS}/tags-empty-en.png` });
  await ownHost.open(page, "/tags/nothing%20here");
  await expect(page.getByTestId("tag-none")).toHaveText("No objects with this tag yet.");
  await expect(page.getByRole("heading", { level: 1 })).toHaveText("#nothing here");
});

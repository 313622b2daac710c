import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import type { Page } from "@playwright/test";
import { expect, test } from "./fixtures";

const SHOTS = resolve(process.env.QUOREL_SCREENSHOT_DIR ?? "test-results/screens");

async function shot(page: Page, name: string) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: `${SHOTS}/explorer-${name}.png` });
}

const LONG = "A very long title that keeps going well past the width of its column so that it has to be cut off somewhere";

test("explorer: create, search, filter, sort, switch views, folders, board drag, trash and restore, all kept after a restart", async ({ page, ownHost }) => {
  test.setTimeout(120_000);
  await ownHost.invoke("setSyncTier", { tier: "local" });
  const catalog = (await ownHost.invoke("loadWorkspaceCatalog", {})) as { activeWorkspaceId: string };
  const workspaceId = catalog.activeWorkspaceId;
  const make = async (type: string, title: string, rows: Record<string, [string, unknown]> = {}) => {
    const o = (await ownHost.invoke("createObject", { workspaceId, type, title, parentId: null })) as { id: string };
    for (const [key, [valueType, value]] of Object.entries(rows)) await ownHost.invoke("upsertProperty", { objectId: o.id, key, valueType, value });
    return o.id;
  };
  const report10 = await make("note", "Report 10", { rating: ["number", 4] });
  const report2 = await make("note", "report 2", { rating: ["number", 2.5] });
  const beta = await make("note", "Beta notes", { mood: ["text", "calm"] });
  const long = await make("note", LONG);

  const rows = page.getByTestId("explorer-row");
  const rowIds = () => rows.evaluateAll((list) => list.map((r) => r.getAttribute("data-object-id")));

  await ownHost.open(page, "/objects/note");
  await expect(page.getByTestId("explorer")).toHaveAttribute("data-view", "table");
  // Newest change first, in windows from the engine.
  await expect(page.getByTestId("explorer")).toHaveAttribute("data-mode", "windowed");
  await expect(page.getByTestId("explorer-count")).toHaveText("4 objects");
  await expect.poll(rowIds).toEqual([long, beta, report2, report10]);
  // Found property columns appear; created_at starts hidden.
  await expect(page.locator('[data-testid=explorer-column][data-key="rating"]')).toBeVisible();
  await expect(page.locator('[data-testid=explorer-column][data-key="created_at"]')).toHaveCount(0);
  await shot(page, "table-en");

  // "/" focuses the search, Escape clears it.
  await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
  await page.keyboard.press("/");
  await expect(page.getByTestId("explorer-search")).toBeFocused();
  await page.keyboard.type("REPORT");
  await expect.poll(rowIds).toEqual([report2, report10]);
  await page.keyboard.press("Escape");
  await expect(page.getByTestId("explorer-search")).toHaveValue("");
  await expect(rows).toHaveCount(4);

  // Sorting by title: numeric-aware and case-blind, still a window at a time from the engine.
  await page.locator('[data-testid=explorer-column][data-key="title"] button').first().click();
  await expect(page.getByTestId("explorer")).toHaveAttribute("data-mode", "windowed");
  await expect.poll(rowIds).toEqual([long, beta, report2, report10]);
  await page.locator('[data-testid=explorer-column][data-key="title"] button').first().click();
  await expect.poll(rowIds).toEqual([report10, report2, beta, long]);
  expect(JSON.parse((await ownHost.invoke("getSetting", { key: "quorel:sort:note" })) as string)).toEqual({ key: "title", dir: "desc" });

  // A filter on a found property; its chip removes it again.
  await page.getByTestId("explorer-filters").click();
  await page.getByTestId("explorer-filter-field").selectOption("rating");
  await expect(page.getByTestId("explorer-filter-op")).toHaveValue("contains");
  await page.getByTestId("explorer-filter-op").selectOption("after");
  await page.getByTestId("explorer-filter-value").fill("3");
  await page.getByTestId("explorer-filter-add").click();
  await expect.poll(rowIds).toEqual([report10]);
  await expect(page.getByTestId("explorer-filter-chip")).toContainText("rating > “3”");
  // The count is the engine's count of the filtered set, not of the loaded rows.
  await expect(page.getByTestId("explorer-count")).toHaveText(/^1 /);

  // The summary row over the shown objects.
  await page.getByTestId("explorer-columns").click();
  await page.getByTestId("explorer-summary-toggle").check();
  await page.keyboard.press("Escape");
  await page.getByTestId("explorer-summary-rating").selectOption("sum");
  await expect(page.getByTestId("explorer-summary-value-rating")).toHaveText("4");
  await page.getByTestId("explorer-filter-chip").getByRole("button").click();
  await expect(page.getByTestId("explorer-summary-value-rating")).toHaveText("6.5");
  await page.getByTestId("explorer-summary-title").selectOption("count");
  await expect(page.getByTestId("explorer-summary-value-title")).toHaveText("4");
  await shot(page, "table-summary-en");

  // Delete asks first, then goes to the trash.
  await page.locator(`[data-testid=explorer-row][data-object-id="${beta}"]`).hover();
  await page.locator(`[data-testid=explorer-row][data-object-id="${beta}"] [data-testid=explorer-delete]`).click();
  await expect(page.getByTestId("tasks-confirm")).toContainText("Delete «Beta notes»? This cannot be undone.");
  await shot(page, "delete-en");
  await page.getByTestId("tasks-confirm-ok").click();
  await expect(page.getByTestId("toast").filter({ hasText: "Deleted" })).toBeVisible();
  await expect.poll(rowIds).toEqual([report10, report2, long]);

  // Restored from the trash, it is listed again.
  await ownHost.open(page, "/trash");
  await page.locator(`[data-testid=trash-row][data-object-id="${beta}"] [data-testid=trash-restore]`).click();
  await expect(page.getByTestId("trash-row")).toHaveCount(0);
  await ownHost.open(page, "/objects/note");
  await expect.poll(rowIds).toEqual([report10, report2, beta, long]);

  // Folders: a dragged row leaves the top level for its folder.
  await page.getByTestId("explorer-folder-new").click();
  await page.getByTestId("explorer-folder-name").fill("Work");
  await page.getByTestId("explorer-folder-name").press("Enter");
  const folder = page.getByTestId("explorer-folder");
  await expect(folder).toHaveText(/Work/);
  await page.locator(`[data-testid=explorer-row][data-object-id="${report2}"]`).dragTo(folder);
  await expect.poll(rowIds).toEqual([report10, beta, long]);
  await folder.locator(".ex-folder-open").click();
  await expect.poll(rowIds).toEqual([report2]);
  await page.getByTestId("explorer-folder-root").click();
  await expect(rows).toHaveCount(3);

  // The other views of a note.
  for (const view of ["gallery", "list", "hierarchy"] as const) {
    await page.getByTestId(`explorer-view-${view}`).click();
    await expect(page.getByTestId("explorer")).toHaveAttribute("data-view", view);
    await shot(page, `${view}-en`);
  }
  await expect(page.getByTestId("explorer-list-row").or(page.getByTestId("explorer-tree-node")).first()).toBeVisible();
  await page.getByTestId("explorer-view-list").click();
  await expect(page.getByTestId("explorer-list-row")).toHaveCount(3);
  expect(await ownHost.invoke("getSetting", { key: "quorel:viewMode:note" })).toBe("list");

  // Creating opens the new object's page.
  await page.getByTestId("explorer-new").click();
  await expect(page).toHaveURL(/\/object\/[a-z0-9]{15}$/);

  // Tasks: the board, a card dragged to the next column through the engine's order rule.
  const a = (await ownHost.invoke("createTask", { workspaceId, title: "Write the draft", status: "Todo" })) as { id: string };
  const b = (await ownHost.invoke("createTask", { workspaceId, title: "Review the draft", status: "Todo" })) as { id: string };
  await ownHost.open(page, "/objects/task");
  await expect(page.getByTestId("explorer")).toHaveAttribute("data-view", "kanban");
  const card = (id: string) => page.locator(`[data-testid=task-card][data-task-id="${id}"]`);
  await expect(card(a.id)).toBeVisible();
  await shot(page, "board-en");
  const inProgress = page.locator('[data-testid=task-column][data-status="In Progress"]');
  await card(a.id).dragTo(inProgress);
  await expect(card(a.id)).toHaveAttribute("data-status", "In Progress");
  await expect
    .poll(async () => ((await ownHost.invoke("listTasks", { workspaceId })) as { id: string; status: string }[]).find((x) => x.id === a.id)?.status)
    .toBe("In Progress");
  await expect(card(b.id)).toHaveAttribute("data-status", "Todo");

  // Places on the map, drawn without tiles (no network here), near ones clustered.
  await make("site", "Oslo Opera", { location: ["location", '{"lat":59.9075,"lng":10.7531}'] });
  await make("site", "Oslo Castle", { location: ["location", '{"lat":59.9170,"lng":10.7276}'] });
  await make("site", "Bergen Wharf", { location: ["location", "60.3975, 5.3245"] });
  await make("site", "Nowhere yet");
  await ownHost.open(page, "/objects/site");
  await expect(page.getByTestId("explorer")).toHaveAttribute("data-view", "map");
  await expect(page.getByTestId("explorer-map")).toHaveAttribute("data-places", "3");
  await expect(page.getByTestId("explorer-marker").or(page.getByTestId("explorer-cluster")).first()).toBeVisible();
  await expect(page.getByTestId("explorer-map-missing")).toHaveText("1 place has no location");
  await shot(page, "map-en");

  // A type that does not exist.
  await ownHost.open(page, "/objects/widgets");
  await expect(page.getByRole("heading", { name: "Object type not found" })).toBeVisible();
  await expect(page.getByTestId("explorer-not-found")).toContainText('There is no object type called "widgets".');
  await shot(page, "not-found-en");
  await page.getByTestId("explorer-go-home").click();
  await expect(page).toHaveURL(/\/$/);

  // After a restart every choice and the folder are still there.
  await ownHost.restart();
  await ownHost.open(page, "/objects/note");
  await expect(page.getByTestId("explorer")).toHaveAttribute("data-view", "list");
  await expect(page.getByTestId("explorer-sort")).toHaveText(/Title descending/);
  await expect(page.getByTestId("explorer-folder")).toHaveText(/Work/);
  await expect(page.locator(`[data-testid=explorer-list-row][data-object-id="${beta}"]`)).toBeVisible();
  await expect(page.locator(`[data-testid=explorer-list-row][data-object-id="${report2}"]`)).toHaveCount(0);

  // Reset returns the type to its defaults.
  await page.getByTestId("explorer-settings").click();
  await page.getByTestId("explorer-reset").click();
  await expect(page.getByTestId("explorer")).toHaveAttribute("data-view", "table");
  expect(await ownHost.invoke("getSetting", { key: "quorel:sort:note" })).toBeNull();

  // A space scope shows only the space's objects until it is cleared.
  const garden = await make("space", "Garden");
  const tomatoes = await make("note", "Tomatoes", { space_id: ["text", garden] });
  await ownHost.open(page, "/objects/note");
  await page.getByTestId("explorer-space").selectOption(garden);
  await expect(page.getByTestId("explorer-scope")).toContainText("In Garden");
  await expect.poll(rowIds).toEqual([tomatoes]);
  await expect(page.locator(`[data-testid=explorer-row][data-object-id="${tomatoes}"]`)).toContainText("Garden");
  await shot(page, "scope-en");
  await page.getByTestId("explorer-scope-clear").click();
  await expect(page.getByTestId("explorer-scope")).toHaveCount(0);
  // Outside the folder: the three notes, the one made with New and the tomatoes.
  await expect(rows).toHaveCount(5);

  // Norwegian, and an empty type.
  await ownHost.invoke("setSetting", { key: "quorel:language", value: "nb" });
  await ownHost.open(page, "/objects/note");
  await expect(page.getByTestId("explorer-view-table")).toHaveText("Tabell");
  await shot(page, "table-nb");
  await page.getByTestId("explorer-view-gallery").click();
  await shot(page, "gallery-nb");
  await ownHost.open(page, "/objects/task");
  await expect(page.getByTestId("explorer-view-kanban")).toHaveText("Tavle");
  await shot(page, "board-nb");
  await ownHost.open(page, "/objects/site");
  await expect(page.getByTestId("explorer-map")).toBeVisible();
  await shot(page, "map-nb");
  await ownHost.open(page, "/objects/quotes");
  await expect(page.getByTestId("explorer-empty")).toContainText("Ingen objekter her ennå.");
  await shot(page, "empty-nb");
  await ownHost.open(page, "/objects/nope");
  await expect(page.getByTestId("explorer-not-found")).toContainText("Fant ikke objekttypen");
});

test("explorer: a long type loads 160 at a time and draws only the rows in view", async ({ page, ownHost }) => {
  test.setTimeout(120_000);
  await ownHost.invoke("setSyncTier", { tier: "local" });
  const catalog = (await ownHost.invoke("loadWorkspaceCatalog", {})) as { activeWorkspaceId: string };
  const workspaceId = catalog.activeWorkspaceId;
  for (let i = 0; i < 400; i++) await ownHost.invoke("createObject", { workspaceId, type: "page", title: `Page ${i}`, parentId: null });
  await ownHost.open(page, "/objects/page");
  await expect(page.getByTestId("explorer")).toHaveAttribute("data-mode", "windowed");
  const table = page.getByTestId("explorer-table");
  // The first start's example pages are in the count too.
  await expect.poll(async () => Number(await table.getAttribute("data-row-count"))).toBeGreaterThanOrEqual(160);
  const drawn = await page.getByTestId("explorer-row").count();
  expect(drawn).toBeLessThan(80);
  const count = Number((await page.getByTestId("explorer-count").textContent())?.replace(/\D/g, ""));
  expect(count).toBeGreaterThanOrEqual(400);
  // Scrolling towards the end appends the next windows until all are in.
  await expect
    .poll(async () => {
      await page.getByTestId("explorer-table-scroll").evaluate((el) => el.scrollTo(0, el.scrollHeight));
      return Number(await table.getAttribute("data-row-count"));
    })
    .toBe(count);
  expect(await page.getByTestId("explorer-row").count()).toBeLessThan(80);
  await shot(page, "table-long-en");
});

import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import type { Page } from "@playwright/test";
import { expect, test } from "./fixtures";

const SHOTS = resolve(process.env.QUOREL_SCREENSHOT_DIR ?? "test-results/screens");

interface TaskRecord {
  id: string;
  title: string | null;
  status: string;
  due_date: string | null;
  recurrence: string | null;
  task_list_id: string | null;
  sort_order: number | null;
}

function localDay(offset = 0): string {
  const d = new Date();
  d.setDate(d.getDate() + offset);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

const column = (page: Page, status: string) => page.locator(`[data-testid=task-column][data-status="${status}"]`);
const card = (page: Page, status: string, title: string) => column(page, status).locator("[data-testid=task-card]", { hasText: title });

test("plan and complete tasks on the board and the list, and find them after a reload and a restart", async ({ page, ownHost }) => {
  mkdirSync(SHOTS, { recursive: true });
  await page.setViewportSize({ width: 1280, height: 800 });
  await ownHost.open(page, "/");
  await page.getByTestId("start-local").click();
  await page.getByTestId("sidebar-nav-oppgaver").click();
  await expect(page).toHaveURL(/\/tasks$/);
  await expect(page.getByTestId("tasks-empty")).toBeVisible();
  await expect(page.locator("[data-testid=task-column]")).toHaveCount(4);
  await page.screenshot({ path: `${SHOTS}/tasks-empty-en.png` });
  const workspaceId = String(await ownHost.invoke("getSetting", { key: "quorel:lastWorkspace" }));
  const tasks = async () => (await ownHost.invoke("listTasks", { workspaceId })) as TaskRecord[];

  // A new list opens at once.
  await page.getByTestId("task-list-new-button").click();
  await page.getByTestId("task-list-new-input").fill("Launch");
  await page.getByTestId("task-list-new-submit").click();
  await expect(page).toHaveURL(/\/tasks\/lists\/[^/?]+$/);
  const listId = decodeURIComponent(page.url().split("/").pop()!);
  await expect(page.getByTestId("tasks-heading")).toHaveText("Launch");

  // Quick add in the Todo column: an empty title does nothing, Enter creates.
  await column(page, "Todo").getByTestId("task-column-add").click();
  const input = page.getByTestId("task-quick-add-input");
  await input.press("Enter");
  await input.fill("Draft plan");
  await input.press("Enter");
  await input.fill("Water the plants");
  await page.getByTestId("task-quick-add-due-today").click();
  await input.press("Enter");
  await input.press("Escape");
  await expect(column(page, "Todo").locator("[data-testid=task-card]")).toHaveText([/Draft plan/, /Water the plants/]);
  expect((await tasks()).map((t) => [t.title, t.status, t.task_list_id]).sort()).toEqual([
    ["Draft plan", "Todo", listId],
    ["Water the plants", "Todo", listId],
  ]);

  // Dragging a card onto another column moves it there; the engine has the status.
  await card(page, "Todo", "Draft plan").dragTo(column(page, "In Progress"));
  await expect(card(page, "In Progress", "Draft plan")).toBeVisible();
  await expect.poll(async () => (await tasks()).find((t) => t.title === "Draft plan")?.status).toBe("In Progress");
  // Dropped on a card, a card goes before it.
  await card(page, "Todo", "Water the plants").dragTo(card(page, "In Progress", "Draft plan"));
  await expect(column(page, "In Progress").locator("[data-testid=task-card]")).toHaveText([/Water the plants/, /Draft plan/]);
  await expect
    .poll(async () => {
      const all = await tasks();
      const water = all.find((t) => t.title === "Water the plants")!;
      const draft = all.find((t) => t.title === "Draft plan")!;
      return water.status === "In Progress" && water.sort_order !== null && draft.sort_order !== null && water.sort_order < draft.sort_order;
    })
    .toBe(true);

  // The keyboard: M moves the focused card to the next column.
  await card(page, "In Progress", "Water the plants").focus();
  await page.keyboard.press("m");
  await expect(card(page, "Done", "Water the plants")).toBeVisible();
  await card(page, "Done", "Water the plants").locator("[data-testid=task-card-done]").click();
  await expect(card(page, "Backlog", "Water the plants")).toBeVisible();

  // Opened, the task is the query parameter; it gets a daily rule there.
  await card(page, "Backlog", "Water the plants").click();
  await expect(page).toHaveURL(/[?&]task=/);
  const waterId = new URL(page.url()).searchParams.get("task")!;
  await expect(page.getByTestId("task-dialog")).toBeVisible();
  await page.getByTestId("task-dialog-recurrence").selectOption("DAILY");
  await expect.poll(async () => (await tasks()).find((t) => t.id === waterId)?.recurrence).toBe("FREQ=DAILY");
  await expect(page.getByTestId("task-dialog-open-page")).toHaveAttribute("href", `/object/${waterId}`);
  await page.getByTestId("task-dialog-close").click();
  await expect(page).not.toHaveURL(/[?&]task=/);

  // Completing the recurring task leaves it done and brings its follow-up, due tomorrow.
  await card(page, "Backlog", "Water the plants").locator("[data-testid=task-card-done]").click();
  await expect(card(page, "Done", "Water the plants")).toBeVisible();
  await expect(card(page, "Todo", "Water the plants")).toBeVisible();
  const waters = (await tasks()).filter((t) => t.title === "Water the plants");
  expect(waters.map((t) => [t.status, t.recurrence, t.due_date?.slice(0, 10)]).sort()).toEqual([
    ["Done", null, localDay(0)],
    ["Todo", "FREQ=DAILY", localDay(1)],
  ]);

  // Column settings: a WIP limit entered as 2.7 is 2, 0 keeps it; the empty Backlog hides.
  await column(page, "Todo").getByTestId("task-column-menu").click();
  const wip = column(page, "Todo").getByTestId("task-column-wip");
  await wip.fill("2.7");
  await wip.press("Enter");
  await expect(column(page, "Todo").getByTestId("task-column-count")).toHaveText("1 / 2");
  await wip.fill("0");
  await wip.press("Enter");
  await expect(wip).toHaveValue("2");
  await wip.press("Escape");
  await column(page, "Backlog").getByTestId("task-column-menu").click();
  // The column goes away with the click, so the box is clicked rather than checked.
  await column(page, "Backlog").getByTestId("task-column-hide-empty").click();
  await expect(column(page, "Backlog")).toHaveCount(0);
  await page.screenshot({ path: `${SHOTS}/tasks-board-en.png` });

  // The list view groups by due day; choosing it with a list selected makes it that list's view.
  await page.getByTestId("tasks-view-list").click();
  await expect(page.locator("[data-testid=task-bucket][data-bucket=tomorrow] [data-testid=task-row]")).toHaveText([/Water the plants/]);
  await expect(page.locator("[data-testid=task-bucket][data-bucket=today] [data-testid=task-row]")).toHaveText([/Water the plants/]);
  await expect(page.locator("[data-testid=task-bucket][data-bucket=noDate] [data-testid=task-row]")).toHaveText([/Draft plan/]);
  await expect
    .poll(async () => ((await ownHost.invoke("getTaskLists", { workspaceId })) as { id: string; defaultView: string }[]).find((l) => l.id === listId)?.defaultView)
    .toBe("list");
  await page.screenshot({ path: `${SHOTS}/tasks-list-en.png` });

  await page.reload();
  await expect(page.getByTestId("tasks-heading")).toHaveText("Launch");
  await expect(page.locator("[data-testid=task-row]")).toHaveCount(3);
  await page.getByTestId("task-panel-all").click();
  await expect(page).toHaveURL(/\/tasks$/);
  await expect(page.getByTestId("tasks-screen")).toHaveAttribute("data-view", "board");
  await expect(column(page, "Todo").locator("[data-testid=task-card]")).toHaveText([/Water the plants/]);
  await expect(column(page, "Todo").getByTestId("task-column-count")).toHaveText("1 / 2");
  await expect(column(page, "Backlog")).toHaveCount(0);

  await ownHost.restart();
  await ownHost.invoke("setSetting", { key: "quorel:language", value: "nb" });
  await ownHost.open(page, `/tasks/lists/${encodeURIComponent(listId)}`);
  await expect(page.getByTestId("task-panel")).toContainText("Oppgavelister");
  await expect(page.locator("[data-testid=task-bucket][data-bucket=tomorrow]")).toContainText("I morgen");
  await expect(page.locator("[data-testid=task-row]")).toHaveCount(3);
  await page.getByTestId("tasks-view-board").click();
  await expect(card(page, "Done", "Water the plants")).toBeVisible();
  await page.screenshot({ path: `${SHOTS}/tasks-board-nb.png` });

  // A list that does not exist goes back to all tasks.
  await ownHost.open(page, "/tasks/lists/nope");
  await expect(page).toHaveURL(/\/tasks$/);
});

import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import type { Page } from "@playwright/test";
import { expect, test } from "./fixtures";

// Screens of the page and the panel for people to look at, when asked for.
const shots = process.env.QUOREL_SHOT_DIR ? resolve(process.env.QUOREL_SHOT_DIR) : null;
async function shot(page: Page, name: string) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: resolve(shots, `${name}.png`) });
}

type Open = (page: Page, path: string) => Promise<unknown>;

/** Opens the page, runs the edit, and leaves it (a left page saves what is pending at once). */
async function edit(page: Page, open: Open, id: string, work: () => Promise<void>) {
  await open(page, `/object/${id}`);
  await expect(page.getByTestId("object-editor")).toBeVisible();
  await work();
  await page.goto("about:blank");
}

test("versions of a page: differences, comparison, time machine, and a restore that stays after a reload", async ({ page, ownHost }) => {
  page.on("dialog", (d) => void d.accept());
  const created = (await ownHost.invoke("createObject", { workspaceId: "ws-history", type: "page", title: "Trip notes" })) as { id: string };
  const open: Open = (p, path) => ownHost.open(p, path);
  const editor = page.getByTestId("object-editor");

  // A new, unedited page has no versions yet.
  await open(page, `/object/${created.id}`);
  await page.getByTestId("object-history").click();
  await expect(page.getByTestId("history-empty")).toHaveText("No changes recorded yet");
  await shot(page, "history-empty-en");
  await page.getByTestId("history-close").click();
  await expect(page.getByTestId("history-panel")).toHaveCount(0);

  // Three editing sessions, each leaving one version.
  await edit(page, open, created.id, async () => {
    await editor.click();
    await page.keyboard.type("Alpha line");
  });
  await edit(page, open, created.id, async () => {
    await editor.locator("p").last().click();
    await page.keyboard.press("End");
    await page.keyboard.press("Enter");
    await page.keyboard.type("Beta line");
  });
  await edit(page, open, created.id, async () => {
    await editor.locator("p").first().click();
    await page.keyboard.press("ControlOrMeta+a");
    await page.keyboard.type("Gamma only");
  });

  await open(page, `/object/${created.id}`);
  await expect(editor.locator("p")).toHaveText(["Gamma only"]);
  await page.getByTestId("object-history").click();
  const entries = page.getByTestId("history-entry");
  await expect(entries).toHaveCount(3);
  await expect(entries.locator(".history-badge")).toHaveText(["Edited", "Edited", "Edited"]);
  await expect(entries.first().locator(".history-author")).toHaveText("You");
  await expect(entries.first().locator(".history-time")).toContainText("Just now");

  // The newest against the one before; the oldest has nothing to compare with.
  await entries.nth(0).getByTestId("history-entry-toggle").click();
  await expect(entries.nth(0).getByTestId("diff-removed")).toHaveText("- Alpha line\n\nBeta line");
  await expect(entries.nth(0).getByTestId("diff-added")).toHaveText("+ Gamma only");
  await entries.nth(1).getByTestId("history-entry-toggle").click();
  await expect(entries.nth(0).getByTestId("history-diff")).toHaveCount(0);
  await expect(entries.nth(1).getByTestId("diff-added")).toHaveText("+ \nBeta line");
  await expect(entries.nth(2).getByTestId("history-entry-toggle")).toHaveAttribute("aria-disabled", "true");
  await entries.nth(2).getByTestId("history-entry-toggle").click({ force: true });
  await expect(page.getByTestId("history-diff")).toHaveCount(1);
  await shot(page, "history-timeline-en");

  // Compare: the newest chosen first, the oldest second, shows the change from old to new.
  await page.getByTestId("history-compare").click();
  await expect(page.getByTestId("history-compare-head")).toContainText("Select the first version to compare");
  await entries.nth(0).getByTestId("history-entry-toggle").click();
  await expect(page.getByTestId("history-compare-head")).toContainText("Now select the second version");
  await entries.nth(2).getByTestId("history-entry-toggle").click();
  await expect(page.getByTestId("history-compare-head")).toContainText("Comparing selected versions");
  await expect(entries.nth(0).getByTestId("history-mark-A")).toBeVisible();
  await expect(entries.nth(2).getByTestId("history-mark-B")).toBeVisible();
  const comparison = page.getByTestId("history-comparison");
  await expect(comparison.getByTestId("diff-removed")).toHaveText("- Alpha line");
  await expect(comparison.getByTestId("diff-added")).toHaveText("+ Gamma only");
  await shot(page, "history-compare-en");

  // The time machine starts at the newest and previews the oldest at the left end.
  await page.getByTestId("history-machine").click();
  const slider = page.getByTestId("history-slider");
  await expect(slider).toHaveValue("2");
  await expect(page.getByTestId("history-preview")).toHaveText("Gamma only");
  await slider.focus();
  await page.keyboard.press("Home");
  await expect(page.getByTestId("history-preview")).toHaveText("Alpha line");
  await shot(page, "history-machine-en");

  // Restoring the oldest: the panel closes and the editor shows it at once.
  await page.getByTestId("history-restore-preview").click();
  await expect(page.getByTestId("history-panel")).toHaveCount(0);
  await expect(editor.locator("p")).toHaveText(["Alpha line"]);

  await page.reload();
  await expect(editor.locator("p")).toHaveText(["Alpha line"]);
  expect(JSON.stringify(await ownHost.invoke("loadContent", { objectId: created.id }))).toContain("Alpha line");
  await page.getByTestId("object-history").click();
  await expect(entries).toHaveCount(4);
  // What was there before the restore is kept as the newest version.
  await expect(entries.first()).toHaveAttribute("data-change-type", "restore");
  await expect(entries.first().locator(".history-badge")).toHaveText("Restored");
  await entries.nth(0).getByTestId("history-entry-toggle").click();
  await expect(entries.nth(0).getByText("No content changes")).toBeVisible();
});

test("the history panel in Norwegian with a long title", async ({ page, ownHost }) => {
  await ownHost.invoke("setSetting", { key: "quorel:language", value: "nb" });
  const title = "Referat fra styremøtet om den langsiktige vedlikeholdsplanen for hele borettslaget og uteområdene";
  const created = (await ownHost.invoke("createObject", { workspaceId: "ws-history", type: "page", title })) as { id: string };
  for (const text of ["Første utkast", "Andre utkast med flere linjer"]) {
    await ownHost.invoke("saveContent", { objectId: created.id, document: { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text }] }] } });
  }
  await ownHost.open(page, `/object/${created.id}`);
  await expect(page.getByTestId("object-title")).toHaveValue(title);
  await page.getByTestId("object-history").click();
  await expect(page.getByTestId("history-panel").getByRole("heading")).toHaveText("Versjonshistorikk");
  await expect(page.getByTestId("history-entry").locator(".history-badge")).toHaveText(["Redigert", "Redigert"]);
  await page.getByTestId("history-entry").first().getByTestId("history-entry-toggle").click();
  await expect(page.getByTestId("diff-added")).toHaveText("+ Andre utkast med flere linjer");
  await shot(page, "history-timeline-nb");
  // A click outside closes the panel.
  await page.getByTestId("object-title").click();
  await expect(page.getByTestId("history-panel")).toHaveCount(0);
});

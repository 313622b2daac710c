import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import type { Page } from "@playwright/test";
import { expect, test } from "./fixtures";

const SHOTS = resolve(process.env.QUOREL_SCREENSHOT_DIR ?? "test-results/screens");

const paragraph = (text: string) => ({ type: "paragraph", content: [{ type: "text", text }] });

/** Takes the keyboard out of any field, so keys reach the window as outside text. */
const blur = (page: Page) => page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());

const selected = (page: Page) => page.locator('[data-testid="palette-list"] [role="option"][aria-selected="true"]');

test("find an object by a word in its body from Ctrl+K, open it, and find it again in quick jump", async ({ page, ownHost }) => {
  mkdirSync(SHOTS, { recursive: true });
  await page.setViewportSize({ width: 1280, height: 800 });
  await ownHost.open(page, "/");
  await page.getByTestId("start-local").click();
  await expect(page.getByTestId("app-shell")).toBeVisible();

  // Nothing opened or created yet.
  await page.keyboard.press("Control+Shift+O");
  await expect(page.getByTestId("quickjump-empty")).toHaveText("Open or create an object to see it here.");
  await page.screenshot({ path: `${SHOTS}/quickjump-empty-en.png` });
  await page.keyboard.press("Escape");
  await expect(page.getByTestId("quickjump-input")).toHaveCount(0);

  const workspaceId = String(await ownHost.invoke("getSetting", { key: "quorel:lastWorkspace" }));
  const create = async (title: string, texts: string[]) => {
    const o = (await ownHost.invoke("createObject", { workspaceId, type: "page", title })) as { id: string };
    await ownHost.invoke("saveContent", { objectId: o.id, document: { type: "doc", content: texts.map(paragraph) } });
    return o.id;
  };
  const orchestra = await create("Orchestra notes", ["Rehearsal plan: the xylophonist arrives at seven."]);
  const paths = await create("Windows paths", ['Use the path C:\\temp and say "hi\\there" to it.']);
  await create("A page with a very long title that keeps going well past the width of the palette so it must be cut", ["filler"]);
  await page.reload();
  await expect(page.getByTestId("app-shell")).toBeVisible();

  await page.keyboard.press("Control+k");
  const input = page.getByTestId("palette-input");
  await expect(input).toBeFocused();
  await expect(page.getByTestId("palette-action:new-page")).toBeVisible();
  await page.screenshot({ path: `${SHOTS}/palette-empty-en.png` });

  // Up on the first entry highlights the last one.
  await expect(selected(page)).toHaveAttribute("data-testid", "palette-action:new-page");
  await input.press("ArrowUp");
  await expect(selected(page)).toHaveAttribute("data-testid", "palette-action:settings");

  // A word that occurs only in a body.
  await input.fill("lophon");
  const hit = page.getByTestId(`palette-object-${orchestra}`);
  await expect(hit).toContainText("Orchestra notes");
  await expect(hit).toContainText("the xylophonist arrives");
  await expect(hit.locator("mark").last()).toHaveText("lophon");
  await page.screenshot({ path: `${SHOTS}/palette-content-en.png` });

  // A quote and a backslash are searched as typed.
  await input.fill('"hi\\');
  await expect(page.getByTestId(`palette-object-${paths}`)).toBeVisible();

  await input.fill("qqzzqq");
  await expect(page.getByTestId("palette-no-results")).toHaveText("No results for «qqzzqq»");
  await page.screenshot({ path: `${SHOTS}/palette-no-results-en.png` });
  // Backspace in the field edits the text and stays put.
  const before = page.url();
  await input.press("Backspace");
  await expect(input).toHaveValue("qqzzq");
  expect(page.url()).toBe(before);

  await input.fill("xylophonist");
  await page.getByTestId(`palette-object-${orchestra}`).click();
  await expect(page).toHaveURL(new RegExp(`/object/${orchestra}$`));
  await expect(page.getByTestId("palette-input")).toHaveCount(0);

  // Quick jump lists what was just opened.
  await page.keyboard.press("Control+Shift+O");
  const opened = page.getByTestId("quickjump-opened");
  await expect(opened.getByTestId(`quickjump-row-${orchestra}`)).toContainText("Orchestra notes");
  await expect(page.getByTestId("quickjump-created")).toBeVisible();
  await page.screenshot({ path: `${SHOTS}/quickjump-en.png` });
  await page.getByTestId("quickjump-input").fill("zzzz");
  await expect(page.getByTestId("quickjump-empty")).toHaveText("No recent objects match that filter.");
  await page.keyboard.press("Escape");

  // The palette waits, unseen, between openings: the next one starts empty and lists the
  // page just visited first.
  await page.keyboard.press("Control+k");
  await expect(page.getByTestId("palette-input")).toHaveValue("");
  await expect(page.getByTestId("palette-list").locator('[data-testid^="palette-object-"]').first()).toHaveAttribute("data-testid", `palette-object-${orchestra}`);
  await page.keyboard.press("Escape");
  await expect(page.getByTestId("palette-input")).toHaveCount(0);

  // The shortcuts help, also from "?" outside a text field.
  await blur(page);
  await page.keyboard.press("Control+/");
  await expect(page.getByTestId("shortcuts-help").locator("h3")).toHaveText(["Global", "Navigation", "Editor – formatting", "Editor – blocks", "Object"]);
  await expect(page.getByTestId("shortcuts-platform")).toHaveText("PC / Linux");
  await page.screenshot({ path: `${SHOTS}/shortcuts-en.png` });
  await page.getByTestId("overlay-backdrop").click({ position: { x: 5, y: 5 } });
  await expect(page.getByTestId("shortcuts-help")).toHaveCount(0);

  // Backspace outside a text field goes back; Ctrl+, opens the settings.
  await blur(page);
  await page.keyboard.press("Control+,");
  await expect(page).toHaveURL(/\/settings/);
  await blur(page);
  await page.keyboard.press("Backspace");
  await expect(page).toHaveURL(new RegExp(`/object/${orchestra}$`));

  // Norwegian.
  await ownHost.open(page, "/settings/general");
  await page.getByTestId("settings-language").selectOption("nb");
  await blur(page);
  await page.keyboard.press("Control+k");
  await expect(page.getByTestId("palette-input")).toHaveAttribute("placeholder", "Søk etter objekter eller skriv en kommando …");
  await page.screenshot({ path: `${SHOTS}/palette-empty-nb.png` });
  await page.getByTestId("palette-input").fill("lophon");
  await expect(page.getByTestId(`palette-object-${orchestra}`)).toBeVisible();
  await page.screenshot({ path: `${SHOTS}/palette-content-nb.png` });
  await page.getByTestId("palette-input").fill("qqzzqq");
  await expect(page.getByTestId("palette-no-results")).toHaveText("Ingen treff for «qqzzqq»");
  await page.screenshot({ path: `${SHOTS}/palette-no-results-nb.png` });
  await page.keyboard.press("Control+Shift+O");
  await expect(page.getByTestId("quickjump-opened")).toBeVisible();
  await page.screenshot({ path: `${SHOTS}/quickjump-nb.png` });
  await page.keyboard.press("Escape");
  await page.keyboard.press("Control+/");
  await expect(page.getByTestId("shortcuts-help").locator("h3").first()).toHaveText("Globalt");
  await page.screenshot({ path: `${SHOTS}/shortcuts-nb.png` });
});

import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import type { Page } from "@playwright/test";
import { expect, test } from "./fixtures";

const shots = process.env.QUOREL_SHOT_DIR ? resolve(process.env.QUOREL_SHOT_DIR) : null;
async function shot(page: Page, name: string) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: resolve(shots, `${name}.png`) });
}

// A 2×2 PNG.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==", "base64");

type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;
const rowsOf = async (invoke: Invoke, id: string) =>
  (await invoke("getProperties", { objectIds: [id] })) as Array<{ key: string; value_text: string | null }>;

async function menu(page: Page, item: string) {
  await page.getByTestId("object-more").click();
  await page.getByTestId(`object-menu-${item}`).click();
}

test("cover, width, modes and actions of the object page are stored and come back", async ({ page, ownHost }) => {
  const title = "A page whose title runs on long enough to need several lines in a centred column of reading width";
  const created = (await ownHost.invoke("createObject", { workspaceId: "ws-page", type: "page", title })) as { id: string };
  await ownHost.invoke("saveContent", { objectId: created.id, document: { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "Body text" }] }] } });
  await ownHost.open(page, `/object/${created.id}`);
  const view = page.getByTestId("object-view");
  await expect(view).toHaveAttribute("data-width", "centered");

  // The chooser: a gradient from the gallery.
  await menu(page, "cover");
  await expect(page.getByTestId("cover-chooser")).toBeVisible();
  await shot(page, "cover-chooser-en");
  await page.getByTestId("cover-gradient-fjord").click();
  await expect(page.getByTestId("cover-chooser")).toHaveCount(0);
  await expect(page.getByTestId("object-cover")).toHaveAttribute("data-cover-kind", "gradient");
  expect(((await ownHost.invoke("getObject", { id: created.id })) as { cover: string }).cover).toBe("gradient:fjord");

  // Addresses: a script address is refused in the chooser, an http(s) one applies.
  await page.getByTestId("object-cover").hover();
  await page.getByTestId("cover-change").click();
  await page.getByTestId("cover-tab-url").click();
  await page.getByTestId("cover-url").fill("javascript:alert(1)");
  await page.getByTestId("cover-url-apply").click();
  await expect(page.getByTestId("cover-chooser").getByRole("alert")).toHaveText("Use an http(s) address or an image from this device.");
  // An upload goes into the attachment cache and shows from there.
  await page.getByTestId("cover-upload").setInputFiles({ name: "sea.png", mimeType: "image/png", buffer: PNG });
  await expect(page.getByTestId("object-cover")).toHaveAttribute("data-cover-kind", "image");
  const cover = ((await ownHost.invoke("getObject", { id: created.id })) as { cover: string }).cover;
  expect(cover).toMatch(/^quorel:\/\/upload\/[0-9a-f-]+\/sea\.png$/);
  expect(await ownHost.invoke("getCachedAttachment", { url: cover })).toMatchObject({ contentType: "image/png" });
  await expect(page.locator(".page-cover-image")).toHaveCSS("background-image", /^url\("blob:/);

  // Reposition: dragging up by half the cover's height moves the image down by half.
  await page.getByTestId("object-cover").hover();
  await page.getByTestId("cover-reposition").click();
  const box = (await page.getByTestId("object-cover").boundingBox())!;
  await page.mouse.move(box.x + 40, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + 40, box.y + box.height / 2 - box.height / 4, { steps: 4 });
  await page.mouse.up();
  await page.getByTestId("cover-reposition-done").click();
  await expect.poll(async () => (await rowsOf(ownHost.invoke, created.id)).find((r) => r.key === "__cover_y")?.value_text).toBe("75");

  // Width, stored in the page's row; it holds after a reload.
  await menu(page, "width");
  await expect(view).toHaveAttribute("data-width", "full");
  await expect.poll(async () => (await rowsOf(ownHost.invoke, created.id)).find((r) => r.key === "__page_width")?.value_text).toBe("full");
  await shot(page, "object-cover-full-en");
  await page.reload();
  await expect(view).toHaveAttribute("data-width", "full");
  await expect(page.getByTestId("object-cover")).toHaveAttribute("data-cover-kind", "image");

  // Edgeless view and focus mode.
  await menu(page, "edgeless");
  await expect(page).toHaveURL(/[?&]mode=edgeless/);
  await expect(view).toHaveAttribute("data-mode", "edgeless");
  await shot(page, "object-edgeless-en");
  await menu(page, "edgeless");
  await expect(view).toHaveAttribute("data-mode", "page");
  await page.keyboard.press("Control+Shift+F");
  await expect(page.getByTestId("main-nav")).toBeHidden();
  await shot(page, "object-focus-en");
  await page.keyboard.press("Escape");
  await expect(page.getByTestId("main-nav")).toBeVisible();

  // Template, type and subpage.
  await menu(page, "template");
  await expect.poll(async () => ((await ownHost.invoke("getObject", { id: created.id })) as { is_template: boolean }).is_template).toBe(true);
  await menu(page, "type");
  await page.getByTestId("type-select").selectOption("note");
  await expect(page.getByTestId("type-dialog")).toContainText("Change type to «Note»?");
  await page.getByTestId("type-confirm").click();
  await expect(view).toHaveAttribute("data-object-type", "note");
  await menu(page, "subpage");
  await expect(page).not.toHaveURL(new RegExp(created.id));
  const child = (await ownHost.invoke("getObject", { id: /\/object\/([^/?#]+)/.exec(page.url())![1] })) as { parent_id: string; type: string };
  expect(child).toMatchObject({ parent_id: created.id, type: "note" });
});

test("stored covers and backgrounds from elsewhere render only when safe", async ({ page, ownHost }) => {
  const created = (await ownHost.invoke("createObject", { workspaceId: "ws-page", type: "page", title: "Hostile" })) as { id: string };
  await ownHost.open(page, `/object/${created.id}`);
  await expect(page.getByTestId("object-view")).toBeVisible();
  for (const bad of ["javascript:alert(1)", "data:image/svg+xml;base64,PHN2ZyBvbmxvYWQ9YWxlcnQoMSk+", "gradient:x;background:red"]) {
    await ownHost.invoke("updateObject", { id: created.id, changes: { cover: bad } });
    await page.reload();
    await expect(page.getByTestId("object-title")).toHaveValue("Hostile");
    await expect(page.getByTestId("object-cover")).toHaveCount(0);
  }
  // A quote in an address stays inside the url() it is put in.
  await ownHost.invoke("updateObject", { id: created.id, changes: { cover: 'https://127.0.0.1:1/a.png") ; color: red; x("' } });
  await ownHost.invoke("upsertProperty", { objectId: created.id, key: "__bg_image", valueType: "text", value: JSON.stringify({ url: "javascript:alert(1)", opacity: 90 }) });
  await page.reload();
  await expect(page.getByTestId("object-cover")).toHaveAttribute("data-cover-kind", "image");
  await expect(page.locator(".page-cover-image")).toHaveCSS("background-image", 'url("https://127.0.0.1:1/a.png%22)%20;%20color:%20red;%20x(%22")');
  await expect(page.locator(".page-cover-image")).not.toHaveCSS("color", "rgb(255, 0, 0)");
  await expect(page.getByTestId("object-background")).toHaveCount(0);
});

test("a daily note steps to the previous and next day's note, made when missing", async ({ page, ownHost }) => {
  await ownHost.invoke("setSetting", { key: "quorel:language", value: "nb" });
  const day = (await ownHost.invoke("createObject", { workspaceId: "ws-days", type: "daily", title: "2026-02-28", icon: "📅" })) as { id: string };
  const before = (await ownHost.invoke("createObject", { workspaceId: "ws-days", type: "note", title: "2026-02-27" })) as { id: string };
  await ownHost.open(page, `/object/${day.id}`);
  await expect(page.getByTestId("object-title")).toHaveValue("2026-02-28");
  await shot(page, "object-daily-nb");
  await page.getByTestId("object-previous-day").click();
  await expect(page).toHaveURL(new RegExp(`/object/${before.id}`));
  await page.getByTestId("object-next-day").click();
  await expect(page).toHaveURL(new RegExp(`/object/${day.id}`));
  await page.getByTestId("object-next-day").click();
  await expect(page.getByTestId("object-title")).toHaveValue("2026-03-01");
  const made = (await ownHost.invoke("getObject", { id: /\/object\/([^/?#]+)/.exec(page.url())![1] })) as { type: string; icon: string; workspace_id: string };
  expect(made).toMatchObject({ type: "daily", icon: "📅", workspace_id: "ws-days" });
  // The chooser in Norwegian.
  await page.getByTestId("object-more").click();
  await shot(page, "object-menu-nb");
  await page.getByTestId("object-menu-cover").click();
  await expect(page.getByTestId("cover-chooser")).toContainText("Fargeoverganger");
  await shot(page, "cover-chooser-nb");
});

const para = (text: string) => ({ type: "paragraph", content: [{ type: "text", text }] });
type Body = { content?: Array<{ content?: Array<{ text?: string }> }> };
const textOf = (body: unknown) => ((body as Body).content ?? []).map((b) => (b.content ?? []).map((c) => c.text ?? "").join("")).join("\n");

test("nothing typed is lost: opening another page at once, reloading, typing while saves come back, and an outside change shows", async ({ page, ownHost }) => {
  const b = (await ownHost.invoke("createObject", { workspaceId: "ws-safe", type: "page", title: "Second" })) as { id: string };
  const a = (await ownHost.invoke("createObject", { workspaceId: "ws-safe", type: "page", title: "First" })) as { id: string };
  const link = { type: "text", text: "Second", marks: [{ type: "link", attrs: { href: `/object/${b.id}`, target: null, title: "Second", openMode: "auto" } }] };
  await ownHost.invoke("saveContent", { objectId: a.id, document: { type: "doc", content: [{ type: "paragraph", content: [link] }, para("Start")] } });
  await ownHost.invoke("saveContent", { objectId: b.id, document: { type: "doc", content: [para("Untouched")] } });
  const editor = page.getByTestId("object-editor");
  await ownHost.open(page, `/object/${a.id}`);
  await editor.locator("p").nth(1).click();
  await page.keyboard.press("End");

  // Another page opened straight after typing: the text is the first page's, the second is untouched.
  await page.keyboard.type(" one");
  await editor.locator(`a[href="/object/${b.id}"]`).click({ modifiers: ["Control"] });
  await expect(page.getByTestId("object-title")).toHaveValue("Second");
  await expect(editor.locator("p")).toHaveText(["Untouched"]);
  await expect.poll(async () => textOf(await ownHost.invoke("loadContent", { objectId: a.id }))).toBe("Second\nStart one");
  expect(textOf(await ownHost.invoke("loadContent", { objectId: b.id }))).toBe("Untouched");

  // Typing with pauses longer than the save delay: every save's echo comes back while the
  // next words go in, and none of them undoes what was typed since.
  await ownHost.open(page, `/object/${a.id}`);
  await expect(editor.locator("p").nth(1)).toHaveText("Start one");
  await editor.locator("p").nth(1).click();
  await page.keyboard.press("End");
  for (const word of [" two", " three", " four"]) {
    await page.keyboard.type(word, { delay: 90 });
    await page.waitForTimeout(650);
  }
  await expect(editor.locator("p").nth(1)).toHaveText("Start one two three four");
  await expect.poll(async () => textOf(await ownHost.invoke("loadContent", { objectId: a.id }))).toBe("Second\nStart one two three four");

  // A reload straight after typing.
  await page.keyboard.type(" five");
  await page.reload();
  await expect(editor.locator("p").nth(1)).toHaveText("Start one two three four five");

  // A change made elsewhere while the page rests shows here.
  await ownHost.invoke("saveContent", { objectId: a.id, document: { type: "doc", content: [para("Written elsewhere")] } });
  await expect(editor.locator("p")).toHaveText(["Written elsewhere"]);
  // And typing goes on from it.
  await editor.locator("p").first().click();
  await page.keyboard.press("End");
  await page.keyboard.type(" and here");
  await page.goto("about:blank");
  expect(textOf(await ownHost.invoke("loadContent", { objectId: a.id }))).toBe("Written elsewhere and here");
});

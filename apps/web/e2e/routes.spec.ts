import { expect, test } from "./fixtures";

test("the capture route with type task opens the capture page", async ({ page, host }) => {
  const response = await host.open(page, "/capture?type=task");
  expect(response?.status()).toBe(200);
  await expect(page.getByTestId("capture-page")).toBeVisible();
  await expect(page.locator("#capture-drag-region")).toHaveAttribute("data-capture-type", "task");
  await expect(page.getByTestId("capture-type")).toHaveText("Task");
  await expect(page.getByTestId("capture-title")).toBeFocused();
  await expect(page.getByTestId("capture-body")).toBeVisible();
  await expect(page.getByTestId("capture-save")).toBeEnabled();
  await expect(page.getByTestId("not-found-view")).toHaveCount(0);
});

test("an unknown path is answered with the app, which shows its not-found view", async ({ page, host }) => {
  const response = await page.goto(`${host.origin}/no/such/page`);
  expect(response?.status()).toBe(200);
  await expect(page.getByTestId("not-found-view")).toBeVisible();
  await expect(page.getByTestId("not-found-view")).toContainText("/no/such/page");
  await page.getByTestId("not-found-home").click();
  await expect(page.getByTestId("home-view")).toBeVisible();
});

test("the open-object page event navigates the main view to its path", async ({ page, host }) => {
  const object = (await host.invoke("createObject", { workspaceId: "routes000000001", type: "page", title: "Opened by event" })) as { id: string };
  await host.open(page, "/");
  await expect(page.getByTestId("home-view")).toBeVisible();
  await page.evaluate((id) => {
    window.dispatchEvent(
      new CustomEvent("quorel:openObject", {
        detail: { objectId: id, objectType: "page", title: "X", path: `/object/${id}`, mode: "full" },
      }),
    );
  }, object.id);
  await expect(page).toHaveURL(new RegExp(`/object/${object.id}$`));
  await expect(page.getByTestId("object-title")).toHaveValue("Opened by event");
  await expect(page.getByTestId("not-found-view")).toHaveCount(0);
});

test("an object that exists nowhere leads back home", async ({ page, host }) => {
  await host.open(page, "/object/nosuchobject0001");
  await expect(page).toHaveURL(/\/$/);
  await expect(page.getByTestId("home-view")).toBeVisible();
});

import { expect, test } from "./fixtures";

interface ObjectView {
  id: string;
  type: string;
  title: string | null;
  workspace_id: string;
  properties?: Array<{ key: string; value_bool: boolean | null }>;
}

test("a captured object and its body survive a restart of the program", async ({ page, ownHost }) => {
  await ownHost.open(page, "/capture");
  await page.getByTestId("capture-title").fill("  Quarterly plan  ");
  await page.getByTestId("capture-body").fill("  Draft the budget with Ann.  ");
  await page.getByTestId("capture-save").click();
  // In a browser tab the saved object opens in place of the capture page.
  await expect(page).toHaveURL(/\/object\/[a-z0-9]{15}$/);
  const id = page.url().split("/").at(-1) as string;

  await ownHost.restart();
  await ownHost.open(page, `/object/${id}`);
  await expect(page.getByTestId("object-title")).toHaveValue("Quarterly plan");
  await expect(page.getByTestId("object-editor")).toHaveText("Draft the budget with Ann.");
  await expect(page.getByTestId("object-type")).toContainText("Note");

  // An inbox note carries the inbox mark, in the workspace the page chose and remembered.
  const object = (await ownHost.invoke("getObject", { id })) as ObjectView;
  expect(object.properties?.find((p) => p.key === "inbox")?.value_bool).toBe(true);
  const settings = (await ownHost.invoke("getSettingsSnapshot")) as Record<string, string>;
  expect(settings["quorel:lastWorkspace"]).toBe(object.workspace_id);
  expect(settings["quorel:localWorkspace"]).toBe(object.workspace_id);
});

test("an untitled task opens from the capture page with an empty body", async ({ page, ownHost }) => {
  await ownHost.open(page, "/capture?type=task");
  await page.getByTestId("capture-save").click();
  await expect(page).toHaveURL(/\/object\/[a-z0-9]{15}$/);
  const id = page.url().split("/").at(-1) as string;

  await expect(page.getByTestId("object-title")).toHaveValue("");
  await expect(page.getByTestId("object-title")).toHaveAttribute("placeholder", "Untitled");
  await expect(page.getByTestId("object-type")).toContainText("Task");
  await expect(page.getByTestId("object-editor")).toHaveText("");
  expect(await ownHost.invoke("loadContent", { objectId: id })).toEqual({ type: "doc", content: [{ type: "paragraph" }] });
});

test("settings written through the page are in the snapshot after a restart and shape the first paint", async ({ page, ownHost }) => {
  await ownHost.open(page, "/");
  await expect(page.getByTestId("home-view")).toContainText("Welcome to QuorelDocs");
  // The page's own bridge, with the token it keeps for this tab.
  const written = await page.evaluate(async () => {
    const token = sessionStorage.getItem("quorel:bridgeToken") ?? "";
    const call = (command: string, args: Record<string, unknown>) =>
      fetch("/__bridge/invoke", {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: JSON.stringify({ command, args }),
      }).then((r) => r.json() as Promise<{ ok: boolean }>);
    return [
      await call("setSetting", { key: "quorel:language", value: "nb" }),
      await call("setSetting", { key: "quorel-theme", value: "light" }),
    ];
  });
  expect(written).toEqual([{ ok: true, value: null }, { ok: true, value: null }]);

  await ownHost.restart();
  const snapshot = (await ownHost.invoke("getSettingsSnapshot")) as Record<string, string>;
  expect(snapshot).toMatchObject({ "quorel:language": "nb", "quorel-theme": "light" });
  // A new start (a new origin here, so nothing cached in the page) paints with them.
  await ownHost.open(page, "/");
  await expect(page.getByTestId("home-view")).toContainText("Velkommen til QuorelDocs");
  // Light is the theme without the dark class (a first start without the setting is dark).
  await expect(page.locator("html")).toHaveClass(/quorel-app-mounted/);
  await expect(page.locator("html")).not.toHaveClass(/(^|\s)dark(\s|$)/);
});

test("a setting changed by another program on the same data reaches the open page", async ({ page, ownHost }) => {
  await ownHost.open(page, "/");
  await expect(page.getByTestId("home-view")).toBeVisible();
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { __seen: string[] }).__seen = seen;
    window.addEventListener("storage", (event) => {
      if (event.key === "quorel:fromSibling" && event.newValue) seen.push(event.newValue);
    });
  });
  const sibling = await ownHost.startSibling();
  // The page's event stream may still be connecting: write until one change is heard.
  let heard: string[] = [];
  for (let round = 1; round <= 10 && heard.length === 0; round += 1) {
    await sibling.invoke("setSetting", { key: "quorel:fromSibling", value: `v${round}` });
    await page.waitForTimeout(500);
    heard = await page.evaluate(() => (window as unknown as { __seen: string[] }).__seen);
  }
  expect(heard.length).toBeGreaterThan(0);
  expect(heard.every((value) => /^v\d+$/.test(value))).toBe(true);
});

test("an open object follows changes the engine announces", async ({ page, ownHost }) => {
  const created = (await ownHost.invoke("createObject", { workspaceId: "ws-e2e", type: "page", title: "Before" })) as ObjectView;
  await ownHost.open(page, `/object/${created.id}`);
  await expect(page.getByTestId("object-title")).toHaveValue("Before");
  await expect(page.getByTestId("object-body-empty")).toBeVisible();

  // The page's event stream may still be connecting: change until the page shows it.
  await expect(async () => {
    const stamp = String(Date.now());
    await ownHost.invoke("saveContent", {
      objectId: created.id,
      document: { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: `After ${stamp}` }] }] },
    });
    await ownHost.invoke("updateObject", { id: created.id, changes: { title: "After" } });
    await expect(page.getByTestId("object-title")).toHaveValue("After", { timeout: 1_000 });
    await expect(page.getByTestId("object-editor")).toHaveText(`After ${stamp}`, { timeout: 1_000 });
  }).toPass({ timeout: 10_000 });
});

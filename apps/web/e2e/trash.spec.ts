import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import { expect, test } from "./fixtures";

const SHOTS = resolve(process.env.QUOREL_SCREENSHOT_DIR ?? "test-results/screens");

test("the trash lists what was deleted with its preview; restore, delete, and an emptying that partly fails", async ({ page, ownHost }) => {
  await ownHost.invoke("setSyncTier", { tier: "local" });
  const catalog = (await ownHost.invoke("loadWorkspaceCatalog", {})) as { activeWorkspaceId: string };
  const workspaceId = catalog.activeWorkspaceId;
  const make = async (title: string, text: string) => {
    const o = (await ownHost.invoke("createObject", { workspaceId, type: "note", title, parentId: null })) as { id: string };
    await ownHost.invoke("saveContent", {
      objectId: o.id,
      document: { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text }] }] },
    });
    await ownHost.invoke("deleteObject", { id: o.id });
    return o.id;
  };
  const keep = await make("Keep me", "A plan worth keeping");
  const gone = await make("Gone", "Nothing to see");
  const stuck = await make("Stuck", "Will not go");
  const other = await make("Other", "Goes at once");

  await ownHost.open(page, "/trash");
  await expect(page.getByTestId("trash-row")).toHaveCount(4);
  const keepRow = page.locator(`[data-testid=trash-row][data-object-id="${keep}"]`);
  await expect(keepRow).toContainText("A plan worth keeping");
  await expect(keepRow).toContainText("Deleted in 30 days");
  await expect(page.getByText("Deleted objects are kept for 30 days, then removed automatically.")).toBeVisible();
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: `${SHOTS}/trash-en.png` });

  await keepRow.getByTestId("trash-restore").click();
  await expect(keepRow).toHaveCount(0);
  expect(((await ownHost.invoke("getObject", { id: keep })) as { is_deleted: boolean }).is_deleted).toBe(false);
  await page.locator(`[data-testid=trash-row][data-object-id="${gone}"]`).getByTestId("trash-delete").click();
  await expect(page.getByTestId("trash-row")).toHaveCount(2);

  // One deletion fails on its way to the host: it stays listed and the screen says so.
  await page.route("**/__bridge/invoke", async (route) => {
    const body = route.request().postDataJSON() as { command: string; args: { id?: string } };
    if (body.command === "permanentlyDeleteObject" && body.args.id === stuck)
      return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: false, error: "disk full" }) });
    return route.continue();
  });
  await page.getByTestId("trash-empty").click();
  await expect(page.getByRole("alertdialog")).toContainText("This will permanently delete 2 objects and cannot be undone.");
  await page.getByTestId("trash-confirm").click();
  await expect(page.getByTestId("trash-error")).toHaveText("1 object could not be deleted and is still in the trash.");
  await expect(page.getByTestId("trash-row")).toHaveCount(1);
  await expect(page.locator(`[data-testid=trash-row][data-object-id="${stuck}"]`)).toBeVisible();
  await expect(ownHost.invoke("getObject", { id: other })).rejects.toThrow();
  await page.unroute("**/__bridge/invoke");

  await ownHost.invoke("setSetting", { key: "quorel:language", value: "nb" });
  await page.reload();
  await expect(page.getByRole("heading", { name: "Papirkurv", level: 1 })).toBeVisible();
  await page.screenshot({ path: `${SHOTS}/trash-nb.png` });
  await page.locator(`[data-testid=trash-row][data-object-id="${stuck}"]`).getByTestId("trash-delete").click();
  await expect(page.getByTestId("trash-none")).toHaveText("Papirkurven er tom");
});

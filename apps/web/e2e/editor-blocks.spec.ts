import { mkdirSync, readFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { resolve } from "node:path";
import { expect, test } from "./fixtures";

interface DocNode {
  type: string;
  attrs?: Record<string, unknown>;
  content?: DocNode[];
  marks?: Array<{ type: string; attrs?: Record<string, unknown> }>;
  text?: string;
}

const vocabulary = JSON.parse(readFileSync(new URL("../../../core/document/vocabulary.json", import.meta.url), "utf8")) as {
  nodes: Array<{ name: string; attrs?: Record<string, { default: unknown }> }>;
};

function n(type: string, attrs: Record<string, unknown> = {}, content?: DocNode[]): DocNode {
  const specs = vocabulary.nodes.find((s) => s.name === type)?.attrs ?? {};
  const all: Record<string, unknown> = {};
  for (const [name, spec] of Object.entries(specs)) all[name] = name in attrs ? attrs[name] : spec.default;
  for (const [name, value] of Object.entries(attrs)) if (!(name in all)) all[name] = value;
  const node: DocNode = { type };
  if (Object.keys(all).length > 0) node.attrs = all;
  if (content) node.content = content;
  return node;
}
const text = (t: string): DocNode => ({ type: "text", text: t });
const p = (id: string, t?: string) => n("paragraph", { blockId: id }, t ? [text(t)] : undefined);
const h = (level: number, id: string, t: string) => n("heading", { level, blockId: id }, [text(t)]);

function find(node: DocNode, type: string): DocNode[] {
  const out: DocNode[] = node.type === type ? [node] : [];
  for (const c of node.content ?? []) out.push(...find(c, type));
  return out;
}

const shots = resolve(process.env.QUOREL_SCREENSHOT_DIR ?? "test-results/screens");

test("linked tasks, live includes, live queries, mentions and the outliner, typed and read back", async ({ page, ownHost }) => {
  const ws = "ws-blocks";
  const budget = (await ownHost.invoke("createObject", { workspaceId: ws, type: "page", title: "Budget 2027" })) as { id: string };
  await ownHost.invoke("saveContent", { objectId: budget.id, document: { type: "doc", content: [p("bb-1", "Ferry: 1,200 kr"), n("objectTransclusion", { objectId: budget.id })] } });
  await ownHost.invoke("createObject", { workspaceId: ws, type: "note", title: "Packing note" });
  const plan = (await ownHost.invoke("createObject", { workspaceId: ws, type: "page", title: "Plan" })) as { id: string };
  await ownHost.invoke("saveContent", {
    objectId: plan.id,
    document: {
      type: "doc",
      content: [
        n("objectTransclusion", { objectId: budget.id }),
        n("objectTransclusion", { objectId: plan.id }),
        n("embeddedQuery", { blockId: "q-1", hostObjectId: plan.id, query: { typeFilters: ["page"], filters: [], titleSearch: "", tagFilters: [], onlyWithLocation: false }, limit: 500 }),
        p("p-end"),
      ],
    },
  });
  await ownHost.open(page, `/object/${plan.id}`);
  const editor = page.getByTestId("object-editor");
  const includes = editor.locator(".ed-include");
  // The other page's body, inside it its include of itself refused; this page's include of itself refused.
  await expect(includes.first()).toContainText("Ferry: 1,200 kr");
  await expect(includes.first().locator(".ed-refusal")).toHaveText("This live include points back to itself");
  await expect(includes.nth(2).locator(".ed-refusal")).toHaveText("This live include points back to itself");
  // The query: pages only, never the page itself, its limit read as 200.
  const query = editor.locator("[data-type='embedded-query']");
  await expect(query.locator(".ed-result-title")).toHaveText(["Budget 2027"]);
  await expect(query.getByLabel("Most results")).toHaveValue("200");
  await query.getByRole("button", { name: "Table" }).click();
  await expect(query.locator("table.ed-result-table th")).toHaveText(["Title", "Type", "Updated"]);

  // A linked task, made through the task picker.
  await editor.locator("p[data-block-id='p-end']").click();
  await page.keyboard.type("/task (linked");
  await expect(page.locator('[data-testid="slash-menu"] .ed-menu-title')).toHaveText(["Task (linked)"]);
  await page.keyboard.press("Enter");
  const picker = editor.locator("[data-inline-task] .ed-picker-input");
  await picker.fill("Call the ferry");
  await picker.press("Enter");
  const taskTitle = editor.locator("[data-inline-task] .ed-task-title");
  await expect(taskTitle).toHaveValue("Call the ferry");
  const tasks = (await ownHost.invoke("listTasks", { workspaceId: ws })) as Array<{ id: string; title: string; status: string; parent_id: string | null }>;
  const made = tasks.filter((t) => t.title === "Call the ferry");
  expect(made).toHaveLength(1);
  expect(made[0]!.parent_id).toBe(plan.id);
  await editor.locator("[data-inline-task] .ed-task-check").check();
  await expect.poll(async () => ((await ownHost.invoke("getTask", { id: made[0]!.id })) as { status: string }).status).toBe("Done");

  // "@" mentions, then an outliner with Tab and Shift-Tab.
  await editor.locator("p").last().click();
  await page.keyboard.press("End");
  await page.keyboard.type("Ask @Budg");
  await expect(page.locator('[data-testid="mention-menu"] .ed-menu-title')).toHaveText(["Budget 2027"]);
  await page.keyboard.press("Enter");
  await expect(editor.locator("a", { hasText: "@Budget 2027" })).toHaveAttribute("href", `/object/${budget.id}`);
  await page.keyboard.press("Enter");
  await page.keyboard.type("/outliner");
  await page.keyboard.press("Enter");
  await page.keyboard.type("Trip");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Tab");
  await page.keyboard.type("Ferry");
  await page.keyboard.press("Enter");
  await page.keyboard.type("Car");
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Shift+Tab");
  await expect(editor.locator("[data-outliner] > ul > li")).toHaveCount(2);
  await expect(editor.locator("[data-outliner] > ul > li > ul > li")).toHaveText(["Ferry"]);

  await page.goto("about:blank");
  await expect
    .poll(async () => {
      const stored = (await ownHost.invoke("loadContent", { objectId: plan.id })) as DocNode;
      return [find(stored, "inlineTaskBlock")[0]?.attrs?.taskId, find(stored, "outlinerBlock").length, find(stored, "embeddedQuery")[0]?.attrs?.viewMode];
    })
    .toEqual([made[0]!.id, 1, "table"]);
  const stored = (await ownHost.invoke("loadContent", { objectId: plan.id })) as DocNode;
  const task = find(stored, "inlineTaskBlock")[0]!.attrs!;
  expect([task._workspaceId, task._parentId]).toEqual([null, null]);
  // The engine repairs the stored limit into its range when the page is saved.
  expect(find(stored, "embeddedQuery")[0]?.attrs?.limit).toBe(200);
  await ownHost.open(page, `/object/${plan.id}`);
  await expect(page.getByTestId("object-editor").locator("[data-inline-task] .ed-task-title")).toHaveValue("Call the ferry");
  await expect(page.getByTestId("object-editor").locator("[data-inline-task]")).toHaveAttribute("data-done", "true");
});

test("folding, zoom, columns, images from the attachment cache; screens in English and Norwegian", async ({ page, ownHost }) => {
  mkdirSync(shots, { recursive: true });
  await page.setViewportSize({ width: 1200, height: 900 });
  const ws = "ws-fold";
  const other = (await ownHost.invoke("createObject", { workspaceId: ws, type: "page", title: "Ferry timetable for the whole western coast, summer and winter routes" })) as { id: string };
  await ownHost.invoke("saveContent", { objectId: other.id, document: { type: "doc", content: [p("o-1", "Bergen – Stavanger 08:00, 14:00"), p("o-2", "Stavanger – Bergen 11:00, 17:30")] } });
  const long = Array.from({ length: 12 }, (_, i) => p(`l-${i}`, `Day ${i + 1}: drive, walk and write down what we saw along the fjord.`));
  const page1 = (await ownHost.invoke("createObject", { workspaceId: ws, type: "page", title: "Summer trip" })) as { id: string };
  await ownHost.invoke("saveContent", {
    objectId: page1.id,
    document: {
      type: "doc",
      content: [
        n("tableOfContentsBlock"),
        h(1, "h-plan", "Plan"),
        p("p-1", "Leave on Friday."),
        h(2, "h-days", "Days"),
        ...long,
        h(1, "h-gear", "Gear"),
        n("columns", { cols: 2 }, [n("column", {}, [p("c-1", "Tent")]), n("column", { bgColor: "blue" }, [p("c-2", "Stove")])]),
        n("objectCard", { objectId: other.id, title: "Timetable" }),
        n("pageEmbed", { objectId: other.id }),
        n("mindMap", { tree: { id: "r", label: "Trip", children: [{ id: "a", label: "Ferry", children: [{ id: "a1", label: "Book", children: [] }] }, { id: "b", label: "Car", children: [] }] } }),
        n("inlineTaskBlock", { standalone: true, title: "Check the tyres", dueDate: "2027-06-01" }),
        n("paragraph", { blockId: "p-spoil" }, [text("Key: "), n("spoilerBlock", { text: "under the mat" }), text(" – see "), n("blockRef", { blockId: "p-1" })]),
        n("imageUpload", { workspaceId: ws }),
        p("p-last"),
      ],
    },
  });
  await ownHost.open(page, `/object/${page1.id}`);
  const editor = page.getByTestId("object-editor");
  await expect(editor.locator(".ed-toc-link")).toHaveText(["Plan", "Days", "Gear"]);
  await expect(editor.locator(".ed-page-embed")).toContainText("Bergen – Stavanger");
  await expect(editor.locator("[data-block-ref]")).toHaveText("Leave on Friday.");
  await editor.locator(".ed-spoiler-text").click();
  await expect(editor.locator(".ed-spoiler-input")).toHaveValue("under the mat");
  await page.keyboard.press("Escape");
  await page.screenshot({ path: `${shots}/blocks-en.png`, fullPage: true });

  // A heading folds with Ctrl+. and stays folded on this device.
  await editor.locator("h1", { hasText: "Plan" }).click();
  await page.keyboard.press("Control+.");
  await expect(editor.locator("p[data-block-id='p-1']")).toBeHidden();
  await expect(editor.locator("h2", { hasText: "Days" })).toBeHidden();
  await expect(editor.locator("h1", { hasText: "Gear" })).toBeVisible();
  await expect.poll(async () => ownHost.invoke("getSetting", { key: `quorel:collapsedHeadings:${page1.id}` })).toBe('["h-plan"]');
  await page.reload();
  await expect(editor.locator("p[data-block-id='p-1']")).toBeHidden();
  await page.screenshot({ path: `${shots}/blocks-folded-en.png` });
  await editor.locator("h1", { hasText: "Plan" }).click();
  await page.keyboard.press("Control+.");
  await expect(editor.locator("p[data-block-id='p-1']")).toBeVisible();

  // Block zoom shows one block until the reader asks for the page again.
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("quorel:blockZoom", { detail: { blockId: "l-3" } })));
  await expect(editor.locator("p[data-block-id='l-3']")).toBeVisible();
  await expect(editor.locator("p[data-block-id='l-4']")).toBeHidden();
  await page.getByTestId("block-zoom-exit").click();
  await expect(editor.locator("p[data-block-id='l-4']")).toBeVisible();

  // Columns: the gap between two is a keyboard handle; a third column comes and goes.
  const handle = editor.locator(".ed-column-handle").first();
  await handle.focus();
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("ArrowRight");
  await editor.locator(".ed-columns-block").hover();
  await editor.getByRole("button", { name: "Add column" }).click();
  await expect(editor.locator(".ed-columns > [data-type='column']")).toHaveCount(3);
  await editor.getByRole("button", { name: "Remove last column" }).click();
  await expect(editor.locator(".ed-columns > [data-type='column']")).toHaveCount(2);
  await handle.focus();
  await page.keyboard.press("ArrowLeft");

  // An image goes into the attachment cache and is shown from it.
  const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFklEQVR4nGP8z8DwnwEIGBkZGRgYAAAlAwMBnBEUmgAAAABJRU5ErkJggg==", "base64");
  await editor.locator("[data-type='image-upload'] input[type=file]").setInputFiles({ name: "dot.png", mimeType: "image/png", buffer: png });
  const img = editor.locator("figure.ed-image img");
  await expect(img).toHaveAttribute("src", /^blob:/);
  await page.goto("about:blank");
  let src = "";
  await expect
    .poll(async () => {
      const stored = (await ownHost.invoke("loadContent", { objectId: page1.id })) as DocNode;
      src = String(find(stored, "image")[0]?.attrs?.src ?? "");
      const widths = find(stored, "column").map((c) => c.attrs?.width);
      return [src.startsWith("quorel://asset/"), widths.every((w) => typeof w === "number"), find(stored, "imageUpload").length];
    })
    .toEqual([true, true, 0]);
  const cached = (await ownHost.invoke("getCachedAttachment", { url: src })) as { contentType: string; base64: string };
  expect([cached.contentType, cached.base64]).toEqual(["image/png", png.toString("base64")]);
  await ownHost.open(page, `/object/${page1.id}`);
  await expect(page.getByTestId("object-editor").locator("figure.ed-image img")).toHaveAttribute("src", /^blob:/);
  expect(await page.getByTestId("object-editor").locator("figure.ed-image img").evaluate((i: HTMLImageElement) => i.naturalWidth)).toBe(2);

  await ownHost.invoke("setSetting", { key: "quorel:language", value: "nb" });
  await ownHost.open(page, `/object/${page1.id}`);
  await expect(page.getByTestId("object-editor").locator(".ed-columns-block")).toBeVisible();
  await page.screenshot({ path: `${shots}/blocks-nb.png`, fullPage: true });
  await page.setViewportSize({ width: 700, height: 900 });
  await page.screenshot({ path: `${shots}/blocks-narrow-nb.png`, fullPage: true });
  const widths = await page.evaluate(() => ({ page: document.documentElement.scrollWidth, window: window.innerWidth }));
  expect(widths.page).toBeLessThanOrEqual(widths.window);
});

let server: Server;
let otherOrigin = "";
test.beforeAll(async () => {
  server = createServer((_req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<p>framed</p>");
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  otherOrigin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
test.afterAll(async () => {
  await new Promise((done) => server.close(done));
});

test("the content policy frames exactly the trusted embed origins", async ({ page, host }) => {
  const response = await host.open(page, "/");
  const policy = response?.headers()["content-security-policy"] ?? "";
  const frameSrc = /frame-src ([^;]*)/.exec(policy)?.[1]?.trim().split(/\s+/);
  expect(frameSrc).toEqual([
    "https://www.youtube.com",
    "https://www.youtube-nocookie.com",
    "https://www.figma.com",
    "https://www.loom.com",
    "https://gist.github.com",
    "https://codesandbox.io",
    "https://codepen.io",
    "https://observablehq.com",
  ]);
  const directive = await page.evaluate(async (src) => {
    const seen = new Promise<string>((done) => document.addEventListener("securitypolicyviolation", (e) => done(e.effectiveDirective), { once: true }));
    const frame = document.createElement("iframe");
    frame.src = src;
    document.body.append(frame);
    return seen;
  }, `${otherOrigin}/x`);
  expect(directive).toBe("frame-src");
});

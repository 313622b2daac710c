import { mkdirSync, readFileSync } from "node:fs";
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

/** A node as the editor writes it: every attribute at its default unless given. */
function n(type: string, attrs: Record<string, unknown> = {}, content?: DocNode[]): DocNode {
  const specs = vocabulary.nodes.find((s) => s.name === type)?.attrs ?? {};
  const all: Record<string, unknown> = {};
  for (const [name, spec] of Object.entries(specs)) all[name] = name in attrs ? attrs[name] : spec.default;
  const node: DocNode = { type };
  if (Object.keys(all).length > 0) node.attrs = all;
  if (content) node.content = content;
  return node;
}
const text = (t: string): DocNode => ({ type: "text", text: t });

async function body(invoke: (c: string, a: Record<string, unknown>) => Promise<unknown>, id: string): Promise<DocNode> {
  return (await invoke("loadContent", { objectId: id })) as DocNode;
}

test("a page typed with a heading, a list and a task list is all there after a reload", async ({ page, ownHost }) => {
  const created = (await ownHost.invoke("createObject", { workspaceId: "ws-editor", type: "page", title: "" })) as { id: string };
  await ownHost.open(page, `/object/${created.id}`);
  const editor = page.getByTestId("object-editor");
  await expect(editor).toBeVisible();
  await expect(page.getByTestId("object-body-empty")).toBeVisible();

  await page.getByTestId("object-title").fill("Trip plan");
  await editor.click();
  // The slash menu, filtered by what is typed after "/".
  await page.keyboard.type("/heading");
  await expect(page.locator('[data-testid="slash-menu"] .ed-menu-title')).toHaveText(["Heading 1", "Heading 2", "Heading 3"]);
  await page.keyboard.press("Enter");
  await page.keyboard.type("Packing");
  await page.keyboard.press("Enter");
  await page.keyboard.type("- Tent");
  await page.keyboard.press("Enter");
  await page.keyboard.type("Stove");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Enter");
  await page.keyboard.type("[ ] Book the ferry");
  await page.keyboard.press("Enter");
  await page.keyboard.type("Pack #Gear");

  await expect(editor.locator("h1")).toHaveText("Packing");
  await expect(editor.locator("ul:not([data-type]) > li")).toHaveText(["Tent", "Stove"]);
  await expect(editor.locator('ul[data-type="taskList"] > li > div')).toHaveText(["Book the ferry", "Pack #Gear"]);
  await expect(editor.locator("[data-hashtag]")).toHaveAttribute("data-tag", "gear");

  // Leaving the page saves at once what is still pending.
  await page.goto("about:blank");
  await ownHost.open(page, `/object/${created.id}`);
  await expect(page.getByTestId("object-title")).toHaveValue("Trip plan");
  await expect(editor.locator("h1")).toHaveText("Packing");
  await expect(editor.locator("ul:not([data-type]) > li")).toHaveText(["Tent", "Stove"]);
  await expect(editor.locator('ul[data-type="taskList"] > li > div')).toHaveText(["Book the ferry", "Pack #Gear"]);

  const stored = await body(ownHost.invoke, created.id);
  const types = stored.content?.map((b) => b.type);
  expect(types?.slice(0, 3)).toEqual(["heading", "bulletList", "taskList"]);
  // Every block that carries an identity has one.
  const ids: unknown[] = [];
  const walk = (node: DocNode) => {
    if (["paragraph", "heading", "bulletList"].includes(node.type)) ids.push(node.attrs?.blockId);
    node.content?.forEach(walk);
  };
  walk(stored);
  expect(ids.every((id) => typeof id === "string" && id.length === 36)).toBe(true);
});

test("a body goes editor → engine → editor byte for byte, with what this version does not know", async ({ page, ownHost }) => {
  const created = (await ownHost.invoke("createObject", { workspaceId: "ws-editor", type: "page", title: "Round trip" })) as { id: string };
  const doc: DocNode = {
    type: "doc",
    content: [
      n("heading", { level: 2, blockId: "b-h" }, [text("Heading")]),
      n("paragraph", { blockId: "b-p" }, [text("Some "), { type: "text", marks: [{ type: "bold" }], text: "bold" }]),
      n("bulletList", { blockId: "b-l" }, [n("listItem", {}, [n("paragraph", { blockId: "b-li" }, [text("item")])])]),
      n("taskList", {}, [n("taskItem", { checked: true }, [n("paragraph", { blockId: "b-t" }, [text("done")])])]),
      n("table", {}, [n("tableRow", {}, [n("tableHeader", {}, [n("paragraph", { blockId: "b-th" }, [text("H")])]), n("tableCell", {}, [n("paragraph", { blockId: "b-td" }, [text("c")])])])]),
      n("callout", { type: "tip" }, [n("paragraph", { blockId: "b-c" }, [text("hint")])]),
      n("mathBlock", { latex: "a^2+b^2=c^2" }),
      { type: "hologram", attrs: { depth: 3 } },
      n("paragraph", { blockId: "b-end" }),
    ],
  };
  await ownHost.invoke("saveContent", { objectId: created.id, document: doc });
  const before = JSON.stringify(await body(ownHost.invoke, created.id));
  expect(before).toBe(JSON.stringify(doc));

  await ownHost.open(page, `/object/${created.id}`);
  const editor = page.getByTestId("object-editor");
  await expect(editor.locator(".ed-callout")).toContainText("hint");
  await expect(editor.locator(".katex").first()).toBeVisible();
  await expect(editor.locator('[data-node-type="unknownBlock"]')).toContainText("hologram");
  // An edit and its undoing: the editor writes the body again.
  await editor.locator("p[data-block-id='b-end']").click();
  await page.keyboard.type("x");
  await page.keyboard.press("Backspace");
  await page.goto("about:blank");
  await expect.poll(async () => JSON.stringify(await body(ownHost.invoke, created.id))).toBe(before);
});

test("screens: a written page, a long title, an empty page, the slash menu, in English and Norwegian", async ({ page, ownHost }) => {
  const shots = resolve(process.env.QUOREL_SCREENSHOT_DIR ?? "test-results/screens");
  mkdirSync(shots, { recursive: true });
  await page.setViewportSize({ width: 1200, height: 820 });
  const title = "A travel plan for the long summer holiday along the western coast, with every ferry, mountain pass and campsite on the way written down so nothing is forgotten";
  const written = (await ownHost.invoke("createObject", { workspaceId: "ws-editor", type: "page", title })) as { id: string };
  await ownHost.invoke("upsertProperty", { objectId: written.id, key: "status", valueType: "select", value: "Planning" });
  await ownHost.invoke("saveContent", {
    objectId: written.id,
    document: {
      type: "doc",
      content: [
        n("heading", { level: 2, blockId: "s-h" }, [text("Packing")]),
        n("bulletList", { blockId: "s-l" }, [n("listItem", {}, [n("paragraph", { blockId: "s-1" }, [text("Tent and sleeping bags")])]), n("listItem", {}, [n("paragraph", { blockId: "s-2" }, [text("Stove")])])]),
        n("taskList", {}, [n("taskItem", { checked: true }, [n("paragraph", { blockId: "s-3" }, [text("Book the ferry")])]), n("taskItem", {}, [n("paragraph", { blockId: "s-4" }, [text("Check the tyres #car")])])]),
        n("callout", { type: "warning" }, [n("paragraph", { blockId: "s-5" }, [text("The pass closes at 22:00.")])]),
        n("table", {}, [
          n("tableRow", {}, [n("tableHeader", {}, [n("paragraph", { blockId: "s-6" }, [text("Day")])]), n("tableHeader", {}, [n("paragraph", { blockId: "s-7" }, [text("Stop")])])]),
          n("tableRow", {}, [n("tableCell", {}, [n("paragraph", { blockId: "s-8" }, [text("1")])]), n("tableCell", {}, [n("paragraph", { blockId: "s-9" }, [text("Bergen")])])]),
        ]),
        n("mathBlock", { latex: "d = v \\cdot t" }),
        n("objectCard", { objectId: "other", title: "Budget", icon: "💰" }),
        n("paragraph", { blockId: "s-10" }),
      ],
    },
  });
  await ownHost.open(page, `/object/${written.id}`);
  await expect(page.getByTestId("object-editor").locator(".katex").first()).toBeVisible();
  await page.screenshot({ path: `${shots}/object-en.png`, fullPage: true });

  await page.getByTestId("object-editor").locator("p[data-block-id='s-10']").click();
  await page.keyboard.type("/");
  await expect(page.getByTestId("slash-menu")).toBeVisible();
  await page.screenshot({ path: `${shots}/object-slash-en.png` });
  await page.keyboard.press("Escape");

  const empty = (await ownHost.invoke("createObject", { workspaceId: "ws-editor", type: "page", title: "" })) as { id: string };
  await ownHost.open(page, `/object/${empty.id}`);
  await expect(page.getByTestId("object-body-empty")).toBeVisible();
  await expect(page.getByTestId("object-editor")).toBeVisible();
  await page.screenshot({ path: `${shots}/object-empty-en.png` });

  await ownHost.invoke("setSetting", { key: "quorel:language", value: "nb" });
  await ownHost.open(page, `/object/${written.id}`);
  await expect(page.getByTestId("object-properties")).toContainText("Egenskaper");
  await page.screenshot({ path: `${shots}/object-nb.png` });
  await ownHost.open(page, `/object/${empty.id}`);
  await expect(page.getByTestId("object-body-empty")).toContainText("Tom side");
  await expect(page.getByTestId("object-editor")).toBeVisible();
  await page.screenshot({ path: `${shots}/object-empty-nb.png` });
  // Narrow window: the long title wraps and the page never scrolls sideways.
  await page.setViewportSize({ width: 700, height: 820 });
  await ownHost.open(page, `/object/${written.id}`);
  await expect(page.getByTestId("object-title")).toHaveValue(title);
  const widths = await page.evaluate(() => ({ page: document.documentElement.scrollWidth, window: window.innerWidth }));
  expect(widths.page).toBeLessThanOrEqual(widths.window);
  await page.screenshot({ path: `${shots}/object-narrow-nb.png` });
});

test("a callout, a table and a [[ link to another page, typed and read back after a reload", async ({ page, ownHost }) => {
  const other = (await ownHost.invoke("createObject", { workspaceId: "ws-links", type: "page", title: "Budget 2027" })) as { id: string };
  const created = (await ownHost.invoke("createObject", { workspaceId: "ws-links", type: "page", title: "Plan" })) as { id: string };
  await ownHost.open(page, `/object/${created.id}`);
  const editor = page.getByTestId("object-editor");
  await editor.click();
  await page.keyboard.type("See [[Budg");
  await expect(page.locator('[data-testid="object-link-menu"] .ed-menu-title')).toHaveText(["Budget 2027"]);
  await page.keyboard.press("Enter");
  await page.keyboard.type(" first.");
  await page.keyboard.press("Enter");
  await page.keyboard.type("/table");
  await page.keyboard.press("Enter");
  await page.keyboard.type("Day");
  await expect(editor.locator("table th").first()).toHaveText("Day");
  // Back to the first line, and a callout after it.
  await editor.locator("p").first().click();
  await page.keyboard.press("End");
  await page.keyboard.press("Enter");
  await page.keyboard.type("/tip box");
  await expect(page.locator('[data-testid="slash-menu"] .ed-menu-title')).toHaveText(["Tip box"]);
  await page.keyboard.press("Enter");
  await page.keyboard.type("Ask Ann.");
  await expect(editor.locator('.ed-callout[data-type="tip"] .ed-callout-body')).toHaveText("Ask Ann.");

  await page.goto("about:blank");
  await ownHost.open(page, `/object/${created.id}`);
  await expect(editor.locator(`a[href="/object/${other.id}"]`)).toHaveText("Budget 2027");
  await expect(editor.locator('.ed-callout[data-type="tip"] .ed-callout-body')).toHaveText("Ask Ann.");
  await expect(editor.locator("table tr")).toHaveCount(3);
  await expect(editor.locator("table th").first()).toHaveText("Day");
  // Following the link with a modifier opens the other page.
  await editor.locator(`a[href="/object/${other.id}"]`).click({ modifiers: ["Control"] });
  await expect(page).toHaveURL(new RegExp(`/object/${other.id}$`));
  await expect(page.getByTestId("object-title")).toHaveValue("Budget 2027");
});

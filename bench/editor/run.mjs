// The block editor on a 5,000-block page: opening it, typing in it, saving it.
//
//   node bench/editor/run.mjs [--bin build/bin/quoreldocs] [--runs 5] [--keys 40] [--dir PATH]
//
// Every run starts `quoreldocs --serve` afresh on a data directory holding one page of 5,000
// blocks (headings, paragraphs with marks, lists, task lists, callouts). In Chromium:
//  - open: from the click on a link to the page (the frame already painted, the editor's
//    code fetched) to the frame after the editor holds all its blocks (a rendering frame and
//    a task later, when it has been painted); the first open of a fresh page and a warm one;
//  - typing: --keys characters typed in the middle of the page at a person's pace (pauses
//    of about the save delay among them, so keys also land while a change is handed on),
//    each timed from its keydown time stamp to the paint after it (p95 per run, and the
//    slowest key); beside it, the same keys at the same pace in a plain contenteditable of
//    5,000 paragraphs in the same page (the browser's own floor); for both, the main thread's
//    task and script time per key (Chromium's own counters, less swayed by the machine's
//    load than the wall times);
//  - save: `saveContent` of the page's body through the bridge, the engine's call timed
//    from outside (the first of the process apart); beside it the same bytes stored as a
//    session item (the bridge's floor).
// Answers are checked (every block drawn, the typed text in the editor and in the saved
// body, the body read back equal to the one saved); a wrong answer exits with 2, a median
// over a target with 1.
import { mkdtempSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { benchOptions, chromium, invoke, median, startHost, stop } from "../lib/host.mjs";

const { opt, bin, runs } = benchOptions();
const keys = Math.max(20, Number(opt("--keys", "40")));
const BLOCKS = 5000;
const TARGET = { typingP95: 16, open: 300, save: 20 };
const WS = "bench-editor-ws";

const scratch = opt("--dir", null) ?? mkdtempSync(join(tmpdir(), "quorel-editor-bench-"));
const dataDir = join(scratch, "data");

const p = (i, text, marks) => ({ type: "paragraph", attrs: { blockId: `p-${i}` }, content: [marks ? { type: "text", marks, text } : { type: "text", text }] });
function bigDocument() {
  const content = [];
  for (let i = 0; content.length < BLOCKS; i += 1) {
    const k = content.length;
    if (k % 50 === 0) content.push({ type: "heading", attrs: { level: 2, blockId: `h-${k}` }, content: [{ type: "text", text: `Section ${k / 50 + 1}` }] });
    else if (k % 17 === 0)
      content.push({ type: "bulletList", attrs: { blockId: `l-${k}` }, content: [{ type: "listItem", attrs: { collapsed: false }, content: [p(`li-${k}`, `List item ${k} with #tag${k % 7}`)] }] });
    else if (k % 29 === 0) content.push({ type: "taskList", content: [{ type: "taskItem", attrs: { checked: k % 2 === 0 }, content: [p(`t-${k}`, `Task ${k}`)] }] });
    else if (k % 97 === 0) content.push({ type: "callout", attrs: { type: "tip" }, content: [p(`c-${k}`, `A tip in block ${k}`)] });
    else content.push(p(k, `Paragraph ${k}: the quick brown fox jumps over the lazy dog, twice, to fill a line of text.`, k % 5 === 0 ? [{ type: "bold" }] : undefined));
  }
  return { type: "doc", content };
}

// Sets the page up once: the workspace, the page and its body.
async function prepare() {
  const { child, address } = startHost(bin, dataDir);
  const a = await address;
  await invoke(a, "setSetting", { key: "quorel:syncTier", value: "local" });
  await invoke(a, "setSetting", { key: "quorel:localWorkspaceCatalog", value: JSON.stringify([{ id: WS, name: "Editor bench", slug: WS, role: "owner", settings: {} }]) });
  await invoke(a, "setSetting", { key: "quorel:lastWorkspace", value: WS });
  await invoke(a, "setSetting", { key: "quorel:localWorkspace", value: WS });
  const page = await invoke(a, "createObject", { workspaceId: WS, type: "page", title: "Long page" });
  const home = await invoke(a, "createObject", { workspaceId: WS, type: "page", title: "Short page" });
  await invoke(a, "saveContent", { objectId: page.id, document: bigDocument() });
  await stop(child);
  return { pageId: page.id, homeId: home.id };
}

// Clicks a link to `path` and resolves with the time to the paint after the editor holds `count` blocks.
async function timeOpen(page, path, count) {
  return page.evaluate(
    ({ path, count }) =>
      new Promise((done) => {
        const a = Object.assign(document.createElement("a"), { href: path, textContent: "open" });
        a.style.cssText = "position:fixed;bottom:0;right:0";
        document.body.append(a);
        const t0 = performance.now();
        const ready = () => {
          const ed = document.querySelector("[data-testid=object-editor]");
          return ed && ed.childElementCount >= count ? ed : null;
        };
        const finish = (ed) => {
          observer.disconnect();
          a.remove();
          requestAnimationFrame(() => setTimeout(() => done({ ms: performance.now() - t0, blocks: ed.childElementCount })));
        };
        const observer = new MutationObserver(() => {
          const ed = ready();
          if (ed) finish(ed);
        });
        observer.observe(document.body, { childList: true, subtree: true });
        a.click();
      }),
    { path, count },
  );
}

// The time between keys as a person types: mostly short, with pauses of about the body's
// save delay (500 ms) and the hashtag merge (1.5 s), so that some keys land while the page
// hands a change on to the engine instead of only between such moments.
const GAPS = [60, 110, 85, 140, 505, 70, 95, 520, 130, 80, 1510, 75, 100, 540, 65, 120, 90, 512, 150, 70];

// Types `text`, timing every key from its keydown to the paint after it; `cpu` gets the main
// thread's task and script milliseconds per key.
async function timeTyping(page, text, cpu) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const counters = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  await page.evaluate(() => {
    window.__keyTimes = [];
    window.__onKey = (e) => {
      const t0 = e.timeStamp;
      requestAnimationFrame(() => setTimeout(() => window.__keyTimes.push(performance.now() - t0)));
    };
    addEventListener("keydown", window.__onKey, true);
  });
  const before = await counters();
  let i = 0;
  for (const ch of text) {
    await page.keyboard.press(ch === " " ? "Space" : ch);
    await page.waitForTimeout(GAPS[i++ % GAPS.length]);
  }
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r))));
  const after = await counters();
  cpu.task.push(((after.TaskDuration - before.TaskDuration) * 1000) / text.length);
  cpu.script.push(((after.ScriptDuration - before.ScriptDuration) * 1000) / text.length);
  await cdp.detach();
  return page.evaluate(() => {
    removeEventListener("keydown", window.__onKey, true);
    return window.__keyTimes;
  });
}

const p95 = (v) => [...v].sort((x, y) => x - y)[Math.min(v.length - 1, Math.floor(v.length * 0.95))];

const { pageId, homeId } = await prepare();
const browser = await chromium.launch({ executablePath: process.env.QUOREL_CHROMIUM ?? "/usr/bin/chromium" });
const openFirst = [];
const openWarm = [];
const typing = [];
const typingMax = [];
const typingFloor = [];
const typingCpu = { task: [], script: [] };
const floorCpu = { task: [], script: [] };
const saveFirst = [];
const save = [];
const saveFloor = [];
let wrong = false;
const fail = (what) => {
  console.error(`wrong answer: ${what}`);
  wrong = true;
};
const typed = "quick edit ".repeat(Math.ceil(keys / 11)).slice(0, keys);

for (let run = 0; run < runs; run += 1) {
  const { child, address } = startHost(bin, dataDir);
  const a = await address;
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const url = new URL(a);
  await page.goto(`${url.origin}/object/${homeId}${url.hash}`);
  await page.waitForSelector("[data-testid=object-editor]", { timeout: 30_000 });
  const first = await timeOpen(page, `/object/${pageId}`, BLOCKS);
  if (first.blocks < BLOCKS) fail(`the page opened with ${first.blocks} blocks`);
  openFirst.push(first.ms);
  await timeOpen(page, `/object/${homeId}`, 1);
  const warm = await timeOpen(page, `/object/${pageId}`, BLOCKS);
  openWarm.push(warm.ms);

  // Typing in the middle of the page, at the end of a paragraph (earlier runs made it
  // longer than a line, so the End key would stop at the end of its first line).
  await page.locator("[data-testid=object-editor] p[data-block-id='p-2501']").click();
  await page.evaluate(() => {
    const range = document.createRange();
    range.selectNodeContents(document.querySelector("[data-testid=object-editor] p[data-block-id='p-2501']"));
    range.collapse(false);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
  });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r))));
  const times = await timeTyping(page, typed, typingCpu);
  if (times.length !== typed.length) fail(`${times.length} of ${typed.length} keys timed`);
  typing.push(p95(times));
  typingMax.push(Math.max(...times));
  const shown = await page.locator("[data-testid=object-editor] p[data-block-id='p-2501']").textContent();
  if (!shown?.endsWith(typed)) fail(`the typed text is not in the editor: ${JSON.stringify(shown?.slice(-60))}`);

  // The floor: a plain contenteditable of as many paragraphs, in the same page.
  await page.evaluate((n) => {
    const box = document.createElement("div");
    box.contentEditable = "true";
    box.dataset.testid = "bench-floor";
    box.style.cssText = "position:fixed;inset:0;overflow:auto;background:#fff;z-index:9999;font:15px sans-serif";
    for (let i = 0; i < n; i += 1) box.appendChild(Object.assign(document.createElement("p"), { textContent: `Paragraph ${i}: the quick brown fox jumps over the lazy dog.` }));
    document.body.append(box);
  }, BLOCKS);
  await page.locator("[data-testid=bench-floor] p").nth(2500).click();
  await page.keyboard.press("End");
  typingFloor.push(p95(await timeTyping(page, typed, floorCpu)));
  await page.evaluate(() => document.querySelector("[data-testid=bench-floor]")?.remove());

  // The page leaves the object: its pending body is saved at once.
  await page.goto("about:blank");
  const saved = await invoke(a, "loadContent", { objectId: pageId });
  const savedText = saved.content.find((b) => b.attrs?.blockId === "p-2501")?.content?.map((c) => c.text).join("") ?? "";
  if (!savedText.endsWith(typed)) fail("the typed text is not in the saved body");

  // Saves of the whole body, and the same bytes into a session item.
  const doc = saved;
  const text = JSON.stringify(doc);
  for (let i = 0; i < 3; i += 1) {
    const t0 = performance.now();
    await invoke(a, "saveContent", { objectId: pageId, document: doc });
    const t1 = performance.now();
    await invoke(a, "setSessionItem", { key: "bench:editor", value: text });
    const t2 = performance.now();
    if (i === 0) saveFirst.push(t1 - t0);
    else {
      save.push(t1 - t0);
      saveFloor.push(t2 - t1);
    }
  }
  const back = await invoke(a, "loadContent", { objectId: pageId });
  if (JSON.stringify(back) !== text) fail("the body read back differs from the one saved");
  await page.close();
  await stop(child);
}
await browser.close();
if (!opt("--dir", null)) rmSync(scratch, { recursive: true, force: true });

const line = (label, v, target) =>
  `  ${label.padEnd(52)} min ${Math.min(...v).toFixed(1).padStart(7)} ms   median ${median(v).toFixed(1).padStart(7)} ms${target ? `   target ${target} ms` : ""}`;
const ok = median(typing) <= TARGET.typingP95 && median(openFirst) <= TARGET.open && median(openWarm) <= TARGET.open && median(save) <= TARGET.save && median(saveFirst) <= TARGET.save;
console.log(`block editor, one page of ${BLOCKS} blocks, ${runs} fresh starts (Chromium)`);
console.log(line("open: link click to painted body, first in a page", openFirst, TARGET.open));
console.log(line("open: the same, warm", openWarm, TARGET.open));
console.log(line(`typing: keydown to paint, p95 of ${keys} keys`, typing, TARGET.typingP95));
console.log(line("typing: the slowest key of a run", typingMax));
console.log(line("typing: main-thread task time per key", typingCpu.task));
console.log(line("typing: of it script per key", typingCpu.script));
console.log(line("peer: plain contenteditable, same keys (p95)", typingFloor));
console.log(line("peer: main-thread task time per key", floorCpu.task));
console.log(line("peer: of it script per key", floorCpu.script));
console.log(line("save: saveContent through the bridge, first of a process", saveFirst, TARGET.save));
console.log(line("save: the same, later ones", save, TARGET.save));
console.log(line("peer: the same bytes as a session item", saveFloor));
console.log(`  ${ok ? "within target" : "OVER TARGET"}; load average ${loadavg().map((l) => l.toFixed(2)).join(" ")}`);
process.exit(wrong ? 2 : ok ? 0 : 1);

// The object explorer in Chromium on the 50k-object fixture (10,000 pages among them).
//
//   node bench/explorer-ui/run.mjs [--bin build/bin/quoreldocs] [--fixture-bin build/bin/bench_store]
//                                  [--runs 5] [--dir PATH]
//
// Every run starts `quoreldocs --serve` afresh, waits for the frame, then opens "/objects/page"
// through the router (no page load) and times from the navigation to the frame painted after
// the table's first rows are in the document: the first opening of a fresh page (it loads the
// explorer's code) and warm openings, for the default sort (updated, windows of 160), a title
// sort and one filter. Beside it, in the same page: 160 plain rows
// added by a script (the browser's own floor). Then the table is scrolled by 160 px a frame for
// two seconds and the frame rate counted, and beside it, in the same page, a plain list of
// 2,000 rows of text, all in the document and scrolled the same way (the browser's own floor
// for scrolling on this machine). Answers are checked (the rows shown are pages, the
// first window in the index order, the filtered rows all match); a wrong answer exits with 2,
// a median over a target with 1.
import { mkdtempSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { benchOptions, chromium, invoke, median, prepareFixture, startHost, stop, waitForFrame, WORKSPACE } from "../lib/host.mjs";

const { opt, bin, fixtureBin, runs } = benchOptions();
const PAINT_TARGET_MS = 100;
const FPS_TARGET = 60;

const scratch = opt("--dir", null) ?? mkdtempSync(join(tmpdir(), "quorel-explorer-ui-"));
const dataDir = join(scratch, "data");
await prepareFixture(bin, fixtureBin, dataDir);

// Navigates within the page and resolves with the time to the paint after rows are shown.
async function timeOpen(page, path) {
  return page.evaluate(
    (path) =>
      new Promise((resolveTime) => {
        const rows = () => document.querySelectorAll("[data-testid=explorer-row]");
        const t0 = performance.now();
        const finish = () => {
          observer.disconnect();
          requestAnimationFrame(() =>
            setTimeout(() => {
              const shown = [...rows()].map((r) => r.getAttribute("data-object-id"));
              const titles = [...rows()].map((r) => r.querySelector(".ex-title-link")?.textContent ?? "");
              const table = document.querySelector("[data-testid=explorer-table]");
              resolveTime({ ms: performance.now() - t0, shown, titles, loaded: Number(table?.getAttribute("data-row-count") ?? 0) });
            }),
          );
        };
        const observer = new MutationObserver(() => {
          if (rows().length > 0) finish();
        });
        observer.observe(document.body, { childList: true, subtree: true });
        history.pushState({}, "", path);
        dispatchEvent(new PopStateEvent("popstate"));
      }),
    path,
  );
}

async function leave(page) {
  await page.evaluate(() => {
    history.pushState({}, "", "/");
    dispatchEvent(new PopStateEvent("popstate"));
  });
  await page.waitForSelector("[data-testid=explorer]", { state: "detached" });
}

async function floorRows(page) {
  return page.evaluate(
    () =>
      new Promise((resolveTime) => {
        const t0 = performance.now();
        const box = document.createElement("div");
        box.style.cssText = "position:fixed;inset:80px 0 0 260px;overflow:auto;background:#fff;z-index:9999";
        for (let i = 0; i < 160; i += 1) {
          const row = document.createElement("div");
          row.style.cssText = "height:36px;display:grid;grid-template-columns:320px 180px 180px 180px";
          for (const text of [`Page ${i}`, "", "", "Dec 15, 2026"]) row.appendChild(Object.assign(document.createElement("div"), { textContent: text }));
          box.appendChild(row);
        }
        document.body.appendChild(box);
        requestAnimationFrame(() =>
          setTimeout(() => {
            box.remove();
            resolveTime(performance.now() - t0);
          }),
        );
      }),
  );
}

async function scrollFps(page) {
  return page.evaluate(
    () =>
      new Promise((resolveFps) => {
        const el = document.querySelector("[data-testid=explorer-table-scroll]");
        const frames = [];
        let last = performance.now();
        const start = last;
        const step = (now) => {
          frames.push(now - last);
          last = now;
          el.scrollTop += 160;
          if (now - start < 2000) requestAnimationFrame(step);
          else {
            const sorted = [...frames].sort((a, b) => a - b);
            resolveFps({ fps: (frames.length * 1000) / (now - start), p95: sorted[Math.floor(sorted.length * 0.95)], drawn: document.querySelectorAll("[data-testid=explorer-row]").length });
          }
        };
        requestAnimationFrame(step);
      }),
  );
}

async function scrollFloor(page) {
  return page.evaluate(
    () =>
      new Promise((resolveFps) => {
        const box = document.createElement("div");
        box.style.cssText = "position:fixed;inset:80px 0 0 260px;overflow:auto;background:#fff;z-index:9999";
        for (let i = 0; i < 2000; i += 1) {
          const row = document.createElement("div");
          row.style.cssText = "height:36px;display:grid;grid-template-columns:320px 180px 180px 180px 180px";
          for (const text of [`Page ${i}`, `value 0 of ${i}`, `value 1 of ${i}`, `value 2 of ${i}`, "Dec 15, 2026"]) row.appendChild(Object.assign(document.createElement("div"), { textContent: text }));
          box.appendChild(row);
        }
        document.body.appendChild(box);
        requestAnimationFrame(() => {
          let frames = 0;
          const start = performance.now();
          const step = (now) => {
            frames += 1;
            box.scrollTop += 160;
            if (now - start < 2000) requestAnimationFrame(step);
            else {
              box.remove();
              resolveFps((frames * 1000) / (now - start));
            }
          };
          requestAnimationFrame(step);
        });
      }),
  );
}

const browser = await chromium.launch({ executablePath: process.env.QUOREL_CHROMIUM ?? "/usr/bin/chromium", args: ["--disable-gpu-vsync", "--disable-frame-rate-limit"] });
const figures = { first: [], warm: [], title: [], filter: [], floor: [], fps: [], p95: [], scrollFloor: [] };
let wrong = false;
const fail = (text) => {
  console.error(`wrong answer: ${text}`);
  wrong = true;
};

for (let i = 0; i < runs; i += 1) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const { child, address } = startHost(bin, dataDir);
  const a = await address;
  if (i === 0) {
    // The expected first window: the newest pages by update time.
    for (const key of ["quorel:sort:page", "quorel:filters:page", "quorel:viewMode:page", "quorel:objectList:defaultSort"]) await invoke(a, "removeSetting", { key });
  }
  await page.goto(a);
  await waitForFrame(page);
  const expected = (await invoke(a, "queryObjects", { workspaceId: WORKSPACE, type: "page", sortKey: "updated_at", sortDir: "desc", limit: 160 })).records.map((r) => r.id);

  for (let k = 0; k <= 5; k += 1) {
    const r = await timeOpen(page, "/objects/page");
    if (r.loaded !== 160 && r.loaded !== expected.length) fail(`first window held ${r.loaded} rows`);
    if (r.shown.some((id, at) => id !== expected[at])) fail("the first rows are not the newest pages");
    (k === 0 ? figures.first : figures.warm).push(r.ms);
    if (k < 5) await leave(page);
  }
  const scroll = await scrollFps(page);
  if (scroll.drawn > 120) fail(`${scroll.drawn} rows in the document while scrolling`);
  figures.fps.push(scroll.fps);
  figures.p95.push(scroll.p95);
  figures.floor.push(await floorRows(page));
  figures.scrollFloor.push(await scrollFloor(page));
  await leave(page);

  // A title sort and one filter, served a window at a time like the default sort.
  await invoke(a, "setSetting", { key: "quorel:sort:page", value: JSON.stringify({ key: "title", dir: "asc" }) });
  const t = await timeOpen(page, "/objects/page");
  const collator = new Intl.Collator("en-US", { numeric: true, sensitivity: "base" });
  if (t.titles.some((x, at) => at > 0 && collator.compare(t.titles[at - 1], x) > 0)) fail("title order");
  figures.title.push(t.ms);
  await leave(page);
  await invoke(a, "setSetting", {
    key: "quorel:filters:page",
    value: JSON.stringify([{ id: "bench", key: "title", label: "Title", op: "contains", value: "7", valueType: "text" }]),
  });
  const f = await timeOpen(page, "/objects/page");
  if (f.titles.length === 0 || f.titles.some((x) => !x.includes("7"))) fail("filtered rows");
  figures.filter.push(f.ms);
  await leave(page);
  await invoke(a, "removeSetting", { key: "quorel:sort:page" });
  await invoke(a, "removeSetting", { key: "quorel:filters:page" });

  await page.close();
  await stop(child);
}
await browser.close();
if (!opt("--dir", null)) rmSync(scratch, { recursive: true, force: true });

const line = (label, v, unit = "ms") => `  ${label.padEnd(52)} min ${Math.min(...v).toFixed(1).padStart(7)} ${unit}   median ${median(v).toFixed(1).padStart(7)} ${unit}`;
const okPaint = median(figures.first) <= PAINT_TARGET_MS && median(figures.warm) <= PAINT_TARGET_MS;
const okFps = median(figures.fps) >= FPS_TARGET * 0.95;
console.log(`object explorer, /objects/page of 50,000 objects (10,000 pages), ${runs} fresh starts (Chromium)`);
console.log(`${line("first window painted, first opening (code loaded)", figures.first)}   target ${PAINT_TARGET_MS} ms`);
console.log(`${line("first window painted, warm openings", figures.warm)}   target ${PAINT_TARGET_MS} ms`);
console.log(`${line("title sort, painted", figures.title)}   target ${PAINT_TARGET_MS} ms`);
console.log(`${line("one filter, painted", figures.filter)}   target ${PAINT_TARGET_MS} ms`);
console.log(`${line("peer: 160 plain rows added by a script", figures.floor)}`);
console.log(`  ${"table scrolled 160 px a frame for 2 s".padEnd(52)} min ${Math.min(...figures.fps).toFixed(1).padStart(7)} fps   median ${median(figures.fps).toFixed(1).padStart(7)} fps   target ${FPS_TARGET} fps (p95 frame ${median(figures.p95).toFixed(1)} ms)`);
console.log(`  ${"peer: 2,000 plain rows scrolled the same way".padEnd(52)} min ${Math.min(...figures.scrollFloor).toFixed(1).padStart(7)} fps   median ${median(figures.scrollFloor).toFixed(1).padStart(7)} fps`);
console.log(`  ${okPaint && okFps ? "within target" : "OVER TARGET"}; load average ${loadavg().map((l) => l.toFixed(2)).join(" ")}`);
process.exit(wrong ? 2 : okPaint && okFps ? 0 : 1);

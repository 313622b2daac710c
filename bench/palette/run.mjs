// Command palette, from the key press to the painted palette, on the 50k-object fixture.
//
//   node bench/palette/run.mjs [--bin build/bin/quoreldocs] [--fixture-bin build/bin/bench_store]
//                              [--runs 5] [--opens 5] [--dir PATH]
//
// Every run starts `quoreldocs --serve` afresh, waits for the frame in Chromium, then presses
// Ctrl+K: the first open of a fresh page (it may load the palette's code), then Escape and
// Ctrl+K again --opens times (warm). The workspace has a recently visited list of objects of
// every type, so the palette opens with its "Recent" section as a user's does. Timed in the page from the key event's time stamp to
// the frame after the palette's list is in the document and shown (a palette may wait in
// the document unseen: it counts once it is visible; a rendering frame and a task later,
// when it has been painted). Beside it, in the same page: a key whose handler adds
// a plain list of the same rows, timed the same way (the browser's own floor). The palette
// is checked (its input focused, the "New page" action and the recent objects listed); a
// wrong answer exits with 2,
// a median over the 50 ms target with 1.
import { mkdtempSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { benchOptions, chromium, invoke, median, prepareFixture, startHost, stop, waitForFrame, WORKSPACE } from "../lib/host.mjs";

const { opt, bin, fixtureBin, runs } = benchOptions();
const opens = Math.max(5, Number(opt("--opens", "5")));
const TARGET_MS = 50;

const scratch = opt("--dir", null) ?? mkdtempSync(join(tmpdir(), "quorel-palette-"));
const dataDir = join(scratch, "data");
await prepareFixture(bin, fixtureBin, dataDir);

// Recently visited: the newest two objects of each type (the palette lists eight).
const RECENT = 8;
{
  const { child, address } = startHost(bin, dataDir);
  const a = await address;
  const visited = [];
  for (const type of ["page", "note", "task", "meetings", "projects"]) {
    const page = await invoke(a, "queryObjects", { workspaceId: WORKSPACE, type, sortKey: "updated_at", sortDir: "desc", limit: 2 });
    visited.push(...page.records);
  }
  const now = Date.now();
  const list = visited.map((o, i) => ({ id: o.id, title: o.title, icon: o.icon, objectType: o.type, openedAt: new Date(now - i * 60_000).toISOString() }));
  await invoke(a, "setSetting", { key: `quorel:recent-pages:anon:${WORKSPACE}`, value: JSON.stringify(list) });
  await stop(child);
}

// Resolves with the time from the next matching key event to the paint after `ready()`
// holds; `ready` and `onKey` run in the page.
async function timeKey(page, key, modifiers, prepare) {
  const pending = page.evaluate(
    ({ key, ctrl, prepare }) =>
      new Promise((resolveTime) => {
        let t0 = null;
        const ready = () => {
          const list = prepare ? document.querySelector("[data-testid=bench-floor]") : document.querySelector("[data-testid=palette-list]");
          // Shown, not only present: a palette may wait in the document, unseen, for its opening.
          return list && list.children.length > 0 && list.checkVisibility({ visibilityProperty: true, opacityProperty: true }) ? list : null;
        };
        const onKey = (e) => {
          if (t0 !== null || e.key.toLowerCase() !== key || e.ctrlKey !== ctrl) return;
          t0 = e.timeStamp;
          if (prepare) {
            // The floor: the same number of plain rows, added by the key's own handler.
            const rows = document.querySelectorAll("[data-testid=palette-list] > *").length || 12;
            const box = document.createElement("div");
            box.dataset.testid = "bench-floor";
            box.style.cssText = "position:fixed;top:80px;left:50%;width:560px;background:#fff;z-index:9999";
            for (let i = 0; i < rows; i += 1) box.appendChild(Object.assign(document.createElement("div"), { textContent: `Row ${i}` }));
            document.body.appendChild(box);
          }
          watch();
        };
        const finish = (list) => {
          observer.disconnect();
          removeEventListener("keydown", onKey, true);
          requestAnimationFrame(() =>
            setTimeout(() => {
              const input = document.querySelector("[data-testid=palette-input]");
              resolveTime({
                ms: performance.now() - t0,
                focused: prepare || document.activeElement === input,
                hasNewPage: prepare || !!list.querySelector('[data-testid="palette-action:new-page"]'),
                recent: list.querySelectorAll('[data-testid^="palette-object-"]').length,
              });
            }),
          );
        };
        const observer = new MutationObserver(() => {
          const list = ready();
          if (list) finish(list);
        });
        const watch = () => {
          const list = ready();
          if (list) finish(list);
          else observer.observe(document.body, { childList: true, subtree: true, attributes: true });
        };
        addEventListener("keydown", onKey, true);
        window.__benchArmed = true;
      }),
    { key: key.toLowerCase(), ctrl: modifiers.includes("Control"), prepare },
  );
  await page.waitForFunction(() => window.__benchArmed === true);
  await page.evaluate(() => {
    window.__benchArmed = false;
  });
  await page.keyboard.press([...modifiers, key].join("+"));
  return pending;
}

// Types `text` into the open palette, timing its last key: from the key event to the paint
// after the list was rendered again (typing renders at once, inside the event). Returns the
// time and the titles listed.
async function timeTyping(page, text) {
  await page.keyboard.type(text.slice(0, -1));
  const last = text.slice(-1);
  const pending = page.evaluate(
    (key) =>
      new Promise((resolveTime) => {
        const onKey = (e) => {
          if (e.key !== key) return;
          removeEventListener("keydown", onKey, true);
          const t0 = e.timeStamp;
          // After the key's input event has been handled and its frame painted.
          setTimeout(() =>
            requestAnimationFrame(() =>
              setTimeout(() => {
                // Content hits come 300 ms after typing stops: these are the titles.
                const titles = [...document.querySelectorAll("[data-testid=palette-list] [data-testid^=palette-object-]")].map(
                  (row) => row.querySelector(".pal-label")?.textContent ?? "",
                );
                resolveTime({ ms: performance.now() - t0, titles });
              }),
            ),
          );
        };
        addEventListener("keydown", onKey, true);
        window.__benchArmed = true;
      }),
    last,
  );
  await page.waitForFunction(() => window.__benchArmed === true);
  await page.evaluate(() => {
    window.__benchArmed = false;
  });
  await page.keyboard.press(last);
  return pending;
}

const browser = await chromium.launch({ executablePath: process.env.QUOREL_CHROMIUM ?? "/usr/bin/chromium" });
const first = [];
const warm = [];
const floor = [];
const typing = [];
let wrong = false;
// Every character of the query occurs in the title in order, ignoring case.
const matches = (query, title) => {
  const t = title.toLowerCase();
  let i = 0;
  for (const c of t) if (i < query.length && c === query[i]) i += 1;
  return i === query.length;
};
for (let i = 0; i < runs; i += 1) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const { child, address } = startHost(bin, dataDir);
  await page.goto(await address);
  await waitForFrame(page);
  for (let k = 0; k <= opens; k += 1) {
    const r = await timeKey(page, "k", ["Control"], false);
    if (!r.focused || !r.hasNewPage || r.recent !== RECENT) {
      console.error(
        `wrong answer: the palette opened ${r.focused ? "" : "without its input focused "}${r.hasNewPage ? "" : "without the New page action "}with ${r.recent} recent objects (${RECENT} expected)`,
      );
      wrong = true;
    }
    (k === 0 ? first : warm).push(r.ms);
    await page.keyboard.press("Escape");
    await page.waitForSelector("[data-testid=palette-input]", { state: "detached" });
    const f = await timeKey(page, "F8", [], true);
    floor.push(f.ms);
    await page.evaluate(() => document.querySelector("[data-testid=bench-floor]")?.remove());
  }
  // Title matches as the query is typed: one found in many titles, one in none (every
  // title of the workspace is stepped through).
  for (const query of ["obj 7", "zqxj"]) {
    await page.keyboard.press("Control+k");
    await page.waitForSelector("[data-testid=palette-input]");
    const r = await timeTyping(page, query);
    if (r.titles.length > 8 || !r.titles.every((t) => matches(query, t)) || (query === "obj 7" && r.titles.length === 0)) {
      console.error(`wrong answer: titles for "${query}": ${JSON.stringify(r.titles)}`);
      wrong = true;
    }
    typing.push(r.ms);
    await page.keyboard.press("Escape");
    await page.waitForSelector("[data-testid=palette-input]", { state: "detached" });
  }
  await page.close();
  await stop(child);
}
await browser.close();
if (!opt("--dir", null)) rmSync(scratch, { recursive: true, force: true });

const line = (label, v) => `  ${label.padEnd(44)} min ${Math.min(...v).toFixed(1).padStart(6)} ms   median ${median(v).toFixed(1).padStart(6)} ms`;
const ok = median(first) <= TARGET_MS && median(warm) <= TARGET_MS;
console.log(`command palette, Ctrl+K to painted palette, 50,000 objects, ${runs} fresh starts x ${opens} warm opens (Chromium)`);
console.log(`${line("first open in a fresh page", first)}   target ${TARGET_MS} ms`);
console.log(`${line("warm opens", warm)}   target ${TARGET_MS} ms`);
console.log(`${line("peer: plain rows added by a key handler", floor)}`);
console.log(`${line("typing a query: last key to painted titles", typing)}   target 10 ms (title matches, judged by the figure above)`);
console.log(`  ${ok ? "within target" : "OVER TARGET"}; load average ${loadavg().map((l) => l.toFixed(2)).join(" ")}`);
process.exit(wrong ? 2 : ok ? 0 : 1);

// First paint of the application frame, from process start, on the 50k-object fixture.
//
//   node bench/firstpaint/run.mjs [--bin build/bin/quoreldocs] [--fixture-bin build/bin/bench_store]
//                                 [--runs 5] [--dir PATH]
//
// Writes the fixture once (bench_store --keep), makes its workspace the active local one,
// then starts `quoreldocs --serve` afresh for every run and measures, in Chromium, the time
// from spawning the process until the frame is painted: the sidebar's rows and the
// workspace's name are on screen. The browser is started before the clock runs. The page
// is checked (the workspace name and a row count), and a wrong answer exits with 2; a
// median over the 1 s target exits with 1.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir, loadavg } from "node:os";
import { join } from "node:path";
import { benchOptions, chromium, WORKSPACE, invoke, prepareFixture, startHost, stop, waitForFrame } from "../lib/host.mjs";

const { opt, bin, fixtureBin, runs } = benchOptions();
const TARGET_MS = 1000;

const scratch = opt("--dir", null) ?? mkdtempSync(join(tmpdir(), "quorel-firstpaint-"));
const dataDir = join(scratch, "data");
await prepareFixture(bin, fixtureBin, dataDir);

const browser = await chromium.launch({ executablePath: process.env.QUOREL_CHROMIUM ?? "/usr/bin/chromium" });
const times = [];
const ready = [];
let wrong = false;
for (let i = 0; i < runs; i += 1) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const { child, started, address } = startHost(bin, dataDir);
  const a = await address;
  ready.push(performance.now() - started);
  await page.goto(a);
  await waitForFrame(page);
  const ms = performance.now() - started;
  times.push(ms);
  if (i === 0) {
    const snapshot = await invoke(a, "getWorkspaceSnapshot", { workspaceId: WORKSPACE });
    if (snapshot.objects.length !== 50000) {
      console.error(`wrong answer: the workspace shows ${snapshot.objects.length} objects, not 50000`);
      wrong = true;
    }
  }
  await page.close();
  await stop(child);
}
await browser.close();
if (!opt("--dir", null)) rmSync(scratch, { recursive: true, force: true });

const sorted = [...times].sort((x, y) => x - y);
const median = sorted[Math.floor(sorted.length / 2)];
const readySorted = [...ready].sort((x, y) => x - y);
console.log(`first paint of the frame, 50,000 objects, ${runs} fresh starts (Chromium, browser mode)`);
console.log(`  min ${sorted[0].toFixed(0)} ms   median ${median.toFixed(0)} ms   target 1000 ms   ${median <= TARGET_MS ? "within target" : "OVER TARGET"}`);
console.log(`  of which the host's start (process start to its printed address): min ${readySorted[0].toFixed(0)} ms   median ${readySorted[Math.floor(readySorted.length / 2)].toFixed(0)} ms`);
console.log(`  runs: ${times.map((t) => t.toFixed(0)).join(", ")} ms; load average ${loadavg().map((l) => l.toFixed(2)).join(" ")}`);
process.exit(wrong ? 2 : median <= TARGET_MS ? 0 : 1);

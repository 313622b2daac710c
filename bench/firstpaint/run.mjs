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
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir, loadavg } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const require = createRequire(join(root, "apps/web/package.json"));
const { chromium } = require("@playwright/test");

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const bin = resolve(opt("--bin", join(root, "build/bin/quoreldocs")));
const fixtureBin = resolve(opt("--fixture-bin", join(dirname(bin), "bench_store")));
const runs = Math.max(5, Number(opt("--runs", "5")));
const TARGET_MS = 1000;
const WORKSPACE = "benchws00000000";

function startHost(dataDir) {
  const started = performance.now();
  const child = spawn(bin, ["--serve", "--port", "0", "--data-dir", dataDir], { stdio: ["ignore", "pipe", "pipe"] });
  const address = new Promise((resolveAddress, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const line = out.split("\n").find((l) => /^http:\/\/127\.0\.0\.1:\d+\/#token=\S+$/.test(l.trim()));
      if (line) resolveAddress(line.trim());
    });
    child.on("exit", (code) => reject(new Error(`quoreldocs exited with ${code}`)));
  });
  return { child, started, address };
}

async function invoke(address, command, body) {
  const url = new URL(address);
  const token = url.hash.replace("#token=", "");
  const res = await fetch(`${url.origin}/__bridge/invoke`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${decodeURIComponent(token)}` },
    body: JSON.stringify({ command, args: body }),
  });
  const answer = await res.json();
  if (!answer.ok) throw new Error(`${command}: ${answer.error}`);
  return answer.value;
}

async function stop(child) {
  if (child.exitCode !== null) return;
  child.kill("SIGTERM");
  await new Promise((r) => child.once("exit", r));
}

const scratch = opt("--dir", null) ?? mkdtempSync(join(tmpdir(), "quorel-firstpaint-"));
const dataDir = join(scratch, "data");
if (!existsSync(join(dataDir, "quorel-local.sqlite3"))) {
  console.log(`writing the 50k fixture into ${dataDir} …`);
  const r = spawnSync(fixtureBin, ["--dir", dataDir, "--keep", "--only", "snapshot", "--runs", "5"], { stdio: "ignore" });
  if (r.status !== 0 && !existsSync(join(dataDir, "quorel-local.sqlite3"))) {
    console.error("bench_store could not write the fixture");
    process.exit(2);
  }
}
{
  const { child, address } = startHost(dataDir);
  const a = await address;
  await invoke(a, "setSetting", { key: "quorel:syncTier", value: "local" });
  await invoke(a, "setSetting", { key: "quorel:localWorkspaceCatalog", value: JSON.stringify([{ id: WORKSPACE, name: "Bench workspace", slug: WORKSPACE, role: "owner", settings: {} }]) });
  await invoke(a, "setSetting", { key: "quorel:lastWorkspace", value: WORKSPACE });
  await invoke(a, "setSetting", { key: "quorel:localWorkspace", value: WORKSPACE });
  await stop(child);
}

const browser = await chromium.launch({ executablePath: process.env.QUOREL_CHROMIUM ?? "/usr/bin/chromium" });
const times = [];
const ready = [];
let wrong = false;
for (let i = 0; i < runs; i += 1) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const { child, started, address } = startHost(dataDir);
  const a = await address;
  ready.push(performance.now() - started);
  await page.goto(a);
  await page.waitForFunction(
    () => {
      const name = document.querySelector("[data-testid=workspace-name]")?.textContent ?? "";
      const rows = document.querySelector("[data-testid=sidebar-rows]");
      return name === "Bench workspace" && rows && Number(rows.getAttribute("data-row-count")) > 0;
    },
    null,
    { timeout: 30_000, polling: "raf" },
  );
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

// Shared by the interface benchmarks: the host in browser mode on the 50k-object fixture.
import { spawn, spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const WORKSPACE = "benchws00000000";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
// Playwright as the interface's tests have it.
export const { chromium } = createRequire(join(root, "apps/web/package.json"))("@playwright/test");

// The common options: --bin, --fixture-bin, --runs (at least 5) and opt(name, fallback) for others.
export function benchOptions(argv = process.argv.slice(2)) {
  const opt = (name, fallback) => {
    const i = argv.indexOf(name);
    return i >= 0 ? argv[i + 1] : fallback;
  };
  const bin = resolve(opt("--bin", join(root, "build/bin/quoreldocs")));
  return {
    opt,
    bin,
    fixtureBin: resolve(opt("--fixture-bin", join(dirname(bin), "bench_store"))),
    runs: Math.max(5, Number(opt("--runs", "5"))),
  };
}
export const WORKSPACE_NAME = "Bench workspace";

// Starts `quoreldocs --serve`; `address` resolves to the printed address with its token.
export function startHost(bin, dataDir) {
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

export async function invoke(address, command, body) {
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

export async function stop(child) {
  if (child.exitCode !== null) return;
  child.kill("SIGTERM");
  await new Promise((r) => child.once("exit", r));
}

// Writes the 50k fixture into dataDir once (bench_store --keep) and makes its workspace
// the active local one.
export async function prepareFixture(bin, fixtureBin, dataDir) {
  if (!existsSync(join(dataDir, "quorel-local.sqlite3"))) {
    console.log(`writing the 50k fixture into ${dataDir} …`);
    const r = spawnSync(fixtureBin, ["--dir", dataDir, "--keep", "--only", "snapshot", "--runs", "5"], { stdio: "ignore" });
    if (r.status !== 0 && !existsSync(join(dataDir, "quorel-local.sqlite3"))) throw new Error("bench_store could not write the fixture");
  }
  const { child, address } = startHost(bin, dataDir);
  const a = await address;
  await invoke(a, "setSetting", { key: "quorel:syncTier", value: "local" });
  await invoke(a, "setSetting", {
    key: "quorel:localWorkspaceCatalog",
    value: JSON.stringify([{ id: WORKSPACE, name: WORKSPACE_NAME, slug: WORKSPACE, role: "owner", settings: {} }]),
  });
  await invoke(a, "setSetting", { key: "quorel:lastWorkspace", value: WORKSPACE });
  await invoke(a, "setSetting", { key: "quorel:localWorkspace", value: WORKSPACE });
  await stop(child);
}

// The frame is on screen: the workspace's name and the sidebar's rows.
export async function waitForFrame(page) {
  await page.waitForFunction(
    (name) => {
      const shown = document.querySelector("[data-testid=workspace-name]")?.textContent ?? "";
      const rows = document.querySelector("[data-testid=sidebar-rows]");
      return shown === name && rows && Number(rows.getAttribute("data-row-count")) > 0;
    },
    WORKSPACE_NAME,
    { timeout: 30_000, polling: "raf" },
  );
}

export const median = (v) => {
  const s = [...v].sort((x, y) => x - y);
  return s[Math.floor(s.length / 2)];
};

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const READY_LINE = /^http:\/\/127\.0\.0\.1:\d+\/#token=\S+$/;
const START_TIMEOUT_MS = 30_000;

function hostBinary(): string {
  const webRoot = resolve(dirname(fileURLToPath(import.meta.url)), "..");
  return process.env.QUOREL_BIN ?? resolve(webRoot, "../../build/bin/quoreldocs");
}

function waitForAddress(child: ChildProcess, stderr: () => string): Promise<string> {
  return new Promise((resolveAddress, reject) => {
    const timer = setTimeout(() => {
      reject(new Error(`quoreldocs --serve printed no address within ${START_TIMEOUT_MS} ms\n${stderr()}`));
    }, START_TIMEOUT_MS);
    const lines = createInterface({ input: child.stdout! });
    let found = false;
    // Keep reading after the address so a chatty host never blocks on a full pipe.
    lines.on("line", (line) => {
      if (found || !READY_LINE.test(line.trim())) return;
      found = true;
      clearTimeout(timer);
      resolveAddress(line.trim());
    });
    child.once("exit", (code, signal) => {
      clearTimeout(timer);
      if (!found) reject(new Error(`quoreldocs --serve exited early (code ${code}, signal ${signal})\n${stderr()}`));
    });
    child.once("error", (err) => {
      clearTimeout(timer);
      reject(err);
    });
  });
}

function stop(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((done) => {
    const kill = setTimeout(() => child.kill("SIGKILL"), 5_000);
    child.once("exit", () => {
      clearTimeout(kill);
      done();
    });
    child.kill("SIGTERM");
  });
}

export default async function globalSetup(): Promise<() => Promise<void>> {
  const bin = hostBinary();
  if (!existsSync(bin)) throw new Error(`host binary not found: ${bin} (set QUOREL_BIN)`);
  const scratch = mkdtempSync(join(tmpdir(), "quorel-e2e-"));
  const dataDir = join(scratch, "data");
  let stderrText = "";
  const child = spawn(bin, ["--serve", "--port", "0", "--data-dir", dataDir], {
    stdio: ["ignore", "pipe", "pipe"],
    env: {
      ...process.env,
      XDG_DATA_HOME: join(scratch, "xdg-data"),
      XDG_CONFIG_HOME: join(scratch, "xdg-config"),
      XDG_CACHE_HOME: join(scratch, "xdg-cache"),
      XDG_STATE_HOME: join(scratch, "xdg-state"),
    },
  });
  child.stderr!.on("data", (chunk: Buffer) => {
    stderrText = (stderrText + chunk.toString("utf8")).slice(-8_000);
  });

  try {
    const address = await waitForAddress(child, () => stderrText);
    const url = new URL(address);
    process.env.QUOREL_E2E_ORIGIN = url.origin;
    process.env.QUOREL_E2E_TOKEN = new URLSearchParams(url.hash.slice(1)).get("token") ?? "";
  } catch (err) {
    await stop(child);
    rmSync(scratch, { recursive: true, force: true });
    throw err;
  }

  return async () => {
    await stop(child);
    rmSync(scratch, { recursive: true, force: true });
  };
}

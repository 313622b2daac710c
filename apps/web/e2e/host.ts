import { spawn, type ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const READY_LINE = /^http:\/\/127\.0\.0\.1:\d+\/#token=\S+$/;
const START_TIMEOUT_MS = 30_000;

export function hostBinary(): string {
  const webRoot = resolve(dirname(fileURLToPath(import.meta.url)), "..");
  const bin = process.env.QUOREL_BIN ?? resolve(webRoot, "../../build/bin/quoreldocs");
  if (!existsSync(bin)) throw new Error(`host binary not found: ${bin} (set QUOREL_BIN)`);
  return bin;
}

/** One running `quoreldocs --serve` on a data directory. */
export interface RunningHost {
  origin: string;
  token: string;
  dataDir: string;
  stop(): Promise<void>;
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

function stopChild(child: ChildProcess): Promise<void> {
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

/**
 * Starts the host in browser mode on `dataDir`, with every XDG folder below `scratch`
 * so nothing of the machine's own user is read or written.
 */
export async function startHost(scratch: string, dataDir = join(scratch, "data")): Promise<RunningHost> {
  let stderrText = "";
  const child = spawn(hostBinary(), ["--serve", "--port", "0", "--data-dir", dataDir], {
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
    const url = new URL(await waitForAddress(child, () => stderrText));
    return {
      origin: url.origin,
      token: new URLSearchParams(url.hash.slice(1)).get("token") ?? "",
      dataDir,
      stop: () => stopChild(child),
    };
  } catch (err) {
    await stopChild(child);
    throw err;
  }
}

/** Calls a command the way the page does, for checks from outside the page. */
export async function invokeOn(host: Pick<RunningHost, "origin" | "token">, command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const response = await fetch(`${host.origin}/__bridge/invoke`, {
    method: "POST",
    headers: { Authorization: `Bearer ${host.token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ command, args }),
  });
  const reply = (await response.json()) as { ok: boolean; value?: unknown; error?: string };
  if (!reply.ok) throw new Error(`${command}: ${reply.error}`);
  return reply.value ?? null;
}

import { spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

/** One running quorel-cloud on a loopback port with its own data folder. */
export interface CloudService {
  url: string;
  /** Mails the service wrote to its outbox, oldest first. */
  outbox(): Array<Record<string, unknown>>;
  /** Replaces the fault rules (latency, status, drop); only for a service started with faults. */
  setFaults(rules: Array<Record<string, unknown>>): Promise<void>;
  stop(): Promise<void>;
}

function cloudBinary(): string {
  const webRoot = resolve(dirname(fileURLToPath(import.meta.url)), "..");
  const bin = process.env.QUOREL_CLOUD_BIN ?? resolve(dirname(process.env.QUOREL_BIN ?? resolve(webRoot, "../../build/bin/quoreldocs")), "quorel-cloud");
  if (!existsSync(bin)) throw new Error(`quorel-cloud not found: ${bin} (set QUOREL_CLOUD_BIN)`);
  return bin;
}

export async function startCloudService(dataDir: string, options: { faults?: boolean } = {}): Promise<CloudService> {
  const faultsToken = options.faults ? randomBytes(16).toString("hex") : null;
  const args = ["--data", dataDir, "--port", "0", ...(faultsToken ? ["--faults", faultsToken] : [])];
  const child: ChildProcess = spawn(cloudBinary(), args, { stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr!.on("data", (chunk: Buffer) => (stderr = (stderr + chunk.toString()).slice(-4000)));
  const line = await new Promise<string>((done, fail) => {
    const timer = setTimeout(() => fail(new Error(`quorel-cloud printed no address\n${stderr}`)), 20_000);
    createInterface({ input: child.stdout! }).on("line", (text) => {
      if (!text.startsWith("listening ")) return;
      clearTimeout(timer);
      done(text);
    });
    child.once("exit", (code) => fail(new Error(`quorel-cloud exited (${code})\n${stderr}`)));
  });
  const port = Number(line.slice(line.lastIndexOf(":") + 1));
  return {
    url: `http://127.0.0.1:${port}`,
    outbox: () => {
      const folder = join(dataDir, "outbox");
      if (!existsSync(folder)) return [];
      return readdirSync(folder)
        .filter((name) => name.endsWith(".json") && !name.startsWith("."))
        .sort()
        .map((name) => JSON.parse(readFileSync(join(folder, name), "utf8")) as Record<string, unknown>);
    },
    setFaults: async (rules) => {
      if (!faultsToken) throw new Error("quorel-cloud was started without faults");
      const response = await fetch(`http://127.0.0.1:${port}/__faults`, {
        method: "POST",
        headers: { "X-Quorel-Faults": faultsToken, "Content-Type": "application/json" },
        body: JSON.stringify({ rules }),
      });
      if (!response.ok) throw new Error(`faults: ${response.status}`);
    },
    stop: () =>
      new Promise<void>((done) => {
        if (child.exitCode !== null) return done();
        child.once("exit", () => done());
        child.kill("SIGTERM");
      }),
  };
}

import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startHost } from "./host";

// One host for the suites that only read; suites that restart the program start
// their own (the `ownHost` fixture).
export default async function globalSetup(): Promise<() => Promise<void>> {
  const scratch = mkdtempSync(join(tmpdir(), "quorel-e2e-"));
  let host;
  try {
    host = await startHost(scratch);
  } catch (err) {
    rmSync(scratch, { recursive: true, force: true });
    throw err;
  }
  process.env.QUOREL_E2E_ORIGIN = host.origin;
  process.env.QUOREL_E2E_TOKEN = host.token;
  return async () => {
    await host.stop();
    rmSync(scratch, { recursive: true, force: true });
  };
}

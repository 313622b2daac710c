import { test as base, expect, type Page, type Response } from "@playwright/test";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { invokeOn, startHost, type RunningHost } from "./host";

interface Host {
  origin: string;
  token: string;
  /** Opens a path the way the host's printed address does: token in the fragment. */
  open(page: Page, path: string): Promise<Response | null>;
  /** Calls a bridge command from outside the page. */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

/** A host of this test alone, on a data directory that outlives restarts. */
interface OwnHost extends Host {
  dataDir: string;
  /** Stops the program and starts it again on the same data directory (new port and token). */
  restart(): Promise<void>;
  /** Starts a second program on the same data directory, stopped with the test. */
  startSibling(): Promise<Host>;
}

function hostApi(running: () => Pick<RunningHost, "origin" | "token">): Host {
  return {
    get origin() {
      return running().origin;
    },
    get token() {
      return running().token;
    },
    open: (page, path) => page.goto(`${running().origin}${path}#token=${encodeURIComponent(running().token)}`),
    invoke: (command, args = {}) => invokeOn(running(), command, args),
  };
}

export const test = base.extend<{ host: Host; ownHost: OwnHost; failOnPageErrors: void }>({
  // Any uncaught exception in the page fails the test that caused it.
  failOnPageErrors: [
    async ({ page }, use) => {
      const errors: string[] = [];
      page.on("pageerror", (err) => errors.push(err.message));
      await use();
      expect(errors, "uncaught page errors").toEqual([]);
    },
    { auto: true },
  ],
  // eslint-disable-next-line no-empty-pattern
  host: async ({}, use) => {
    const origin = process.env.QUOREL_E2E_ORIGIN;
    const token = process.env.QUOREL_E2E_TOKEN;
    if (!origin || !token) throw new Error("the global setup did not start the host");
    await use(hostApi(() => ({ origin, token })));
  },
  // eslint-disable-next-line no-empty-pattern
  ownHost: async ({}, use) => {
    const scratch = mkdtempSync(join(tmpdir(), "quorel-e2e-own-"));
    const dataDir = join(scratch, "data");
    const siblings: RunningHost[] = [];
    let running: RunningHost | null = null;
    try {
      running = await startHost(scratch, dataDir);
      const own: OwnHost = Object.defineProperties(hostApi(() => running as RunningHost) as OwnHost, {
        dataDir: { value: dataDir },
        restart: {
          value: async () => {
            await running?.stop();
            running = null;
            running = await startHost(scratch, dataDir);
          },
        },
        startSibling: {
          value: async () => {
            const sibling = await startHost(scratch, dataDir);
            siblings.push(sibling);
            return hostApi(() => sibling);
          },
        },
      });
      await use(own);
    } finally {
      await Promise.all(siblings.map((s) => s.stop()));
      await running?.stop();
      rmSync(scratch, { recursive: true, force: true });
    }
  },
});

export { expect };

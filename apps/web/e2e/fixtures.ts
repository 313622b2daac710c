import { test as base, expect, type Page, type Response } from "@playwright/test";

interface Host {
  origin: string;
  token: string;
  /** Opens a path the way the host's printed address does: token in the fragment. */
  open(page: Page, path: string): Promise<Response | null>;
}

export const test = base.extend<{ host: Host; failOnPageErrors: void }>({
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
    await use({
      origin,
      token,
      open: (page, path) => page.goto(`${origin}${path}#token=${encodeURIComponent(token)}`),
    });
  },
});

export { expect };

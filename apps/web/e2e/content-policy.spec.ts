import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { expect, test } from "./fixtures";

let server: Server;
let served = 0;
let otherOrigin = "";

test.beforeAll(async () => {
  server = createServer((_req, res) => {
    served += 1;
    res.writeHead(200, { "Content-Type": "text/javascript" });
    res.end("window.__foreignScriptRan = true;");
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  otherOrigin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

test.afterAll(async () => {
  await new Promise((done) => server.close(done));
});

test("a script from another origin is refused by the content policy", async ({ page, host }) => {
  const response = await host.open(page, "/");
  expect(response?.headers()["content-security-policy"]).toContain("script-src 'self'");
  await expect(page.getByTestId("home-view")).toBeVisible();

  const outcome = await page.evaluate(async (src) => {
    const violation = new Promise<{ directive: string; blocked: string }>((resolveViolation) => {
      document.addEventListener(
        "securitypolicyviolation",
        (event) => resolveViolation({ directive: event.effectiveDirective, blocked: event.blockedURI }),
        { once: true },
      );
    });
    const settled = new Promise<string>((resolveLoad) => {
      const script = document.createElement("script");
      script.src = src;
      script.onload = () => resolveLoad("loaded");
      script.onerror = () => resolveLoad("error");
      document.head.appendChild(script);
    });
    const [seen, load] = await Promise.all([violation, settled]);
    return { ...seen, load, ran: (window as unknown as { __foreignScriptRan?: boolean }).__foreignScriptRan === true };
  }, `${otherOrigin}/foreign.js`);

  expect(outcome.directive).toBe("script-src-elem");
  expect(outcome.blocked).toContain(otherOrigin);
  expect(outcome.load).toBe("error");
  expect(outcome.ran).toBe(false);
  expect(served).toBe(0);
});

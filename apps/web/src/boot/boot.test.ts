import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetBridgeForTests } from "../bridge/client";
import { applyDesktopConfiguration } from "./applyConfiguration";
import { BOOT_OVERLAY_ID, recordBootStage } from "./trace";

beforeEach(() => {
  localStorage.clear();
  document.body.innerHTML = "";
  delete document.documentElement.dataset.quorelBootStage;
  resetBridgeForTests();
  delete window.webkit;
  vi.spyOn(console, "info").mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe("start-up trace", () => {
  it("writes nothing while the trace is off", () => {
    recordBootStage("boot: main/start", { fresh: true });
    expect(console.info).not.toHaveBeenCalled();
    expect(localStorage.getItem("quorel:debugBootTrace")).toBeNull();
    expect(document.getElementById(BOOT_OVERLAY_ID)).toBeNull();
  });

  it("records the stages, the current stage and the overlay while the trace is on", () => {
    localStorage.setItem("quorel:debugBoot", "1");
    localStorage.setItem("quorel:debugBootTrace", "from an earlier start");
    recordBootStage("boot: main/start", { fresh: true });
    recordBootStage("boot: main/config-applied");
    expect(console.info).toHaveBeenCalledWith("[bootDebug] boot: main/config-applied");
    expect(localStorage.getItem("quorel:debugBootTrace")).toBe("boot: main/start -> boot: main/config-applied");
    expect(document.documentElement.dataset.quorelBootStage).toBe("boot: main/config-applied");
    const overlay = document.getElementById(BOOT_OVERLAY_ID);
    expect(overlay?.textContent).toBe("boot: main/config-applied");
    expect(overlay?.style.pointerEvents).toBe("none");
    expect(overlay?.style.position).toBe("fixed");

    localStorage.removeItem("quorel:debugBoot");
    vi.mocked(console.info).mockClear();
    recordBootStage("boot: bootstrap/start");
    expect(document.getElementById(BOOT_OVERLAY_ID)).toBeNull();
    expect(console.info).not.toHaveBeenCalled();
  });
});

describe("applyDesktopConfiguration", () => {
  it("retries a failing host and applies the record it finally gets", async () => {
    let calls = 0;
    const postMessage = vi.fn(async () => {
      calls += 1;
      if (calls < 3) return { ok: false, error: "not ready" };
      return {
        ok: true,
        value: { path: "/c/config.json", exists: true, apiUrl: "https://api.test", debugBoot: true, devMode: false, parseError: null },
      };
    });
    window.webkit = { messageHandlers: { quorel: { postMessage } } };
    await applyDesktopConfiguration();
    expect(calls).toBe(3);
    expect(localStorage.getItem("quorel:apiUrlOverride")).toBe("https://api.test");
    expect(localStorage.getItem("quorel:apiUrlOverrideSource")).toBe("desktop-config");
    expect(localStorage.getItem("quorel:debugBoot")).toBe("1");
  });

  it("does nothing outside the desktop host", async () => {
    localStorage.setItem("quorel:apiUrlOverride", "https://kept.test");
    await applyDesktopConfiguration();
    expect(localStorage.getItem("quorel:apiUrlOverride")).toBe("https://kept.test");
  });
});

import { describe, expect, it, vi } from "vitest";
import { activateMainWindow } from "./windowActivation";

describe("activateMainWindow", () => {
  it.each([
    ["focus on the first round", 1, 1, true, []],
    ["focus on the fourth round, one refused round on the way", 4, 4, true, [250, 250, 250]],
    ["never focused: 20 rounds, then a warning", Infinity, 20, false, Array(19).fill(250)],
  ])("%s", async (_name, focusAfter, rounds, result, waits) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    let activations = 0;
    const waited: number[] = [];
    const focused = await activateMainWindow({
      activate: async () => {
        activations += 1;
        if (activations === 2) throw new Error("refused");
      },
      hasFocus: () => activations >= focusAfter,
      wait: async (ms) => void waited.push(ms),
    });
    expect(focused).toBe(result);
    expect(activations).toBe(rounds);
    expect(waited).toEqual(waits);
    expect(warn).toHaveBeenCalledTimes(result ? 0 : 1);
    warn.mockRestore();
  });
});

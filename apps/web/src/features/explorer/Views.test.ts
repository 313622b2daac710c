import { describe, expect, it } from "vitest";
import { drawnColumns, drawnRange, ROW_HEIGHT } from "./Views";

// Title, then thirteen columns of the default width: 2,660 px in all.
const WIDE = [320, ...Array<number>(13).fill(180)];

describe("the table's drawn rows and columns", () => {
  it("covers the view and its overscan on both axes, from any scroll position", () => {
    for (const height of [200, 613, 800, 1400])
      for (let top = 0; top < 20_000; top += 97) {
        const { first, last } = drawnRange(top, height);
        expect(first * ROW_HEIGHT).toBeLessThanOrEqual(Math.max(0, top - 10 * ROW_HEIGHT));
        expect(last * ROW_HEIGHT).toBeGreaterThanOrEqual(top + height + 10 * ROW_HEIGHT);
        // Whole blocks, and a number that depends on the height alone (rows are keyed by it).
        expect(first % 16).toBe(0);
        expect(last - first).toBe(drawnRange(0, height).last);
      }
    for (const width of [300, 1000])
      for (let left = 0; left < 2_660; left += 53) {
        const { first, last } = drawnColumns(left, width, WIDE);
        const start = (i: number) => WIDE.slice(0, i).reduce((a, b) => a + b, 0);
        // Every column reaching into the view and 360 px either side is drawn, no other.
        for (let i = 0; i < WIDE.length; i++) {
          const near = start(i) + WIDE[i]! > left - 360 && start(i) < left + width + 360;
          expect(i >= first && i <= last, `column ${i} at ${left}+${width}`).toBe(near);
        }
      }
  });

  it.each([
    ["a table at its left edge", 0, 1000, WIDE, { first: 0, last: 6 }],
    ["scrolled to the middle", 1500, 1000, WIDE, { first: 5, last: 13 }],
    ["a narrow table, all of it", 0, 1000, [320, 180], { first: 0, last: 1 }],
    ["no columns", 0, 1000, [], { first: 0, last: -1 }],
    ["scrolled past a table that shrank", 5000, 500, [100, 100], { first: 1, last: 1 }],
  ])("%s", (_, left, width, widths, expected) => {
    expect(drawnColumns(left, width, widths)).toEqual(expected);
  });
});

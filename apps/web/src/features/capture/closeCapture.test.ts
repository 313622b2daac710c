import { describe, expect, it } from "vitest";
import { closeCapture, isEscape, startsWindowDrag } from "./closeCapture";

function steps(windowFails: boolean, eventFails: boolean) {
  const calls: string[] = [];
  return {
    calls,
    steps: {
      closeWindow: async () => {
        calls.push("window");
        if (windowFails) throw new Error("no window API");
      },
      emitClose: async () => {
        calls.push("event");
        if (eventFails) throw new Error("not connected");
      },
      closePage: () => {
        calls.push("page");
      },
    },
  };
}

describe("closeCapture", () => {
  it.each([
    [false, false, "window", ["window"]],
    [true, false, "event", ["window", "event"]],
    [true, true, "page", ["window", "event", "page"]],
  ] as const)("window fails %s, event fails %s -> %s", async (windowFails, eventFails, outcome, order) => {
    const s = steps(windowFails, eventFails);
    await expect(closeCapture(s.steps)).resolves.toBe(outcome);
    expect(s.calls).toEqual(order);
  });
});

describe("capture key and mouse rules", () => {
  it.each([
    [{ key: "Escape", code: "", keyCode: 0 }, true],
    [{ key: "", code: "Escape", keyCode: 0 }, true],
    [{ key: "Unidentified", code: "", keyCode: 27 }, true],
    [{ key: "Enter", code: "Enter", keyCode: 13 }, false],
  ])("isEscape(%o) = %s", (event, expected) => {
    expect(isEscape(event)).toBe(expected);
  });

  it("starts a drag only for the primary button outside fields and buttons", () => {
    document.body.innerHTML =
      '<div id="capture-drag-region"><h1>t</h1><input /><textarea></textarea><button><span>x</span></button></div>';
    const region = document.getElementById("capture-drag-region") as HTMLElement;
    const at = (selector: string) => region.querySelector(selector);
    expect(startsWindowDrag({ button: 0, target: region })).toBe(true);
    expect(startsWindowDrag({ button: 0, target: at("h1") })).toBe(true);
    expect(startsWindowDrag({ button: 2, target: region })).toBe(false);
    expect(startsWindowDrag({ button: 0, target: at("input") })).toBe(false);
    expect(startsWindowDrag({ button: 0, target: at("textarea") })).toBe(false);
    expect(startsWindowDrag({ button: 0, target: at("span") })).toBe(false);
  });
});

import { afterEach, describe, expect, it, vi } from "vitest";
import { keepInside } from "./keepInside";

// A popover whose box (before any move) is `left`..`left + width`, in a window 760 wide.
function popover(left: number, width: number, top = 100, height = 200) {
  const el = document.createElement("div");
  el.getBoundingClientRect = () => ({ left, right: left + width, top, bottom: top + height, width, height, x: left, y: top, toJSON: () => ({}) });
  el.scrollIntoView = vi.fn();
  document.body.append(el);
  return el;
}

afterEach(() => {
  document.body.innerHTML = "";
});

describe("keepInside", () => {
  it.each([
    ["centred under its button it runs off the left edge", -48, 420, "60px 0"],
    ["left-aligned at a button near the right edge", 500, 300, "-52px 0"],
    ["wider than the window keeps its left edge", -20, 900, "32px 0"],
    ["already inside with room to spare", 40, 300, ""],
  ])("%s", (_, left, width, moved) => {
    vi.stubGlobal("innerWidth", 760);
    vi.stubGlobal("innerHeight", 860);
    const el = popover(left, width);
    keepInside(el);
    expect(el.style.translate).toBe(moved);
    vi.unstubAllGlobals();
  });

  it("scrolls a popover that ends below the window into view", () => {
    vi.stubGlobal("innerWidth", 760);
    vi.stubGlobal("innerHeight", 860);
    const low = popover(40, 300, 700, 260);
    keepInside(low);
    expect(low.scrollIntoView).toHaveBeenCalledWith({ block: "nearest" });
    const high = popover(40, 300, 100, 260);
    keepInside(high);
    expect(high.scrollIntoView).not.toHaveBeenCalled();
    vi.unstubAllGlobals();
  });
});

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
    ["centred under its button it runs off the left edge", -48, 420, 60],
    ["left-aligned at a button near the right edge", 500, 300, -52],
    ["wider than the window keeps its left edge", -20, 900, 32],
    ["already inside with room to spare", 40, 300, 0],
  ])("%s", (_, left, width, moved) => {
    vi.stubGlobal("innerWidth", 760);
    vi.stubGlobal("innerHeight", 860);
    const el = popover(left, width);
    // A move left over from an earlier place is not kept.
    el.style.marginLeft = "7px";
    el.style.marginRight = "-7px";
    keepInside(el);
    // Opposite margins: the same move whichever edge anchors it, the same width.
    expect([el.style.marginLeft, el.style.marginRight]).toEqual(moved ? [`${moved}px`, `${-moved}px`] : ["", ""]);
    expect(el.style.translate).toBe("");
    vi.unstubAllGlobals();
  });

  it("scrolls a popover that ends below the window into view, leaving the margin under it", () => {
    vi.stubGlobal("innerWidth", 760);
    vi.stubGlobal("innerHeight", 860);
    const scrollBy = vi.fn();
    vi.stubGlobal("scrollBy", scrollBy);
    // Its box stays where it was: the page is taken not to have moved it.
    const low = popover(40, 300, 700, 260.4);
    keepInside(low);
    expect(low.scrollIntoView).toHaveBeenCalledWith({ block: "nearest" });
    expect(scrollBy).toHaveBeenCalledWith(0, 113);
    scrollBy.mockClear();
    // Flush with the edge, a part of a pixel past it, as scrolling into view leaves it.
    const flush = popover(40, 300, 600.4, 260);
    keepInside(flush);
    expect(scrollBy).toHaveBeenCalledWith(0, 13);
    scrollBy.mockClear();
    const high = popover(40, 300, 100, 260);
    keepInside(high);
    expect(high.scrollIntoView).not.toHaveBeenCalled();
    expect(scrollBy).not.toHaveBeenCalled();
    vi.unstubAllGlobals();
  });
});

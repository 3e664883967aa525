import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppGrid } from "./AppList";
import { WINDOW_FROM } from "./CardGrid";
import type { AppCard, ListView } from "./views";

// jsdom lays nothing out: the grid's columns, the card heights and where the
// grid sits in the window are given here as the browser would give them.
const layout = { columns: 4, top: 0, cardHeight: 200, gap: 12 };
const realStyle = window.getComputedStyle;

beforeEach(() => {
  Object.assign(layout, { columns: 4, top: 0 });
  vi.spyOn(window, "getComputedStyle").mockImplementation((el: Element, pseudo?: string | null) => {
    if (!el.classList.contains("tk-grid") || layout.columns === 0) return realStyle(el, pseudo);
    return { gridTemplateColumns: Array(layout.columns).fill("176px").join(" "), rowGap: layout.gap + "px" } as CSSStyleDeclaration;
  });
  vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
    return this.classList.contains("tk-card") ? layout.cardHeight : 0;
  });
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    const top = this.classList.contains("tk-grid") ? layout.top : 0;
    return { top, bottom: top, left: 0, right: 0, width: 0, height: 0, x: 0, y: top, toJSON: () => ({}) } as DOMRect;
  });
  Object.defineProperty(window, "innerHeight", { configurable: true, value: 800 });
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const cards = (n: number): AppCard[] =>
  Array.from({ length: n }, (_, i) => ({ id: "app" + i, name: "Приложение " + i, selected: false, certificate: false, tag: null, tip: null, badge: null, saved: false }));

const view = (n: number): ListView => ({
  layout: "source", grouped: false, total: n, groups: null, cards: cards(n), empty: null, chips: [], active: "all",
  selectAllIds: [], canSelectMissing: false, selectedCount: 0,
});

const grid = (n: number, onToggle = vi.fn()) =>
  render(<AppGrid view={view(n)} icons={{}} locked={false} onToggle={onToggle} onSave={vi.fn()} />);

const drawn = () => [...document.querySelectorAll(".tk-card .tk-nm")].map((e) => Number(e.textContent!.split(" ")[1]));
const blocks = () => [...document.querySelectorAll<HTMLElement>(".tk-grid > div[aria-hidden]")].map((e) => e.style.height);

// The grid looks again at the next animation frame after a scroll: the frame
// asked for here runs after the grid's own.
async function scrollTo(top: number) {
  layout.top = top;
  await act(async () => {
    fireEvent.scroll(window);
    await new Promise((r) => requestAnimationFrame(r));
  });
}

describe("card grid", () => {
  it("draws a grid of a few cards whole", () => {
    grid(WINDOW_FROM);
    expect(drawn()).toHaveLength(WINDOW_FROM);
    expect(blocks()).toEqual([]);
  });

  it("draws a grid the browser has not laid out whole", () => {
    layout.columns = 0;
    grid(300);
    expect(drawn()).toHaveLength(300);
  });

  it("draws the rows near the window, the rest as one block as tall as they are", () => {
    grid(400);
    // The window shows 800 px; a window and a half is drawn on either side:
    // rows of 212 px (200 and the gap) up to 2,000 px, rows 0 to 9.
    expect(drawn()).toEqual([...Array(40).keys()]);
    expect(blocks()).toEqual([90 * 200 + 89 * 12 + "px"]);
  });

  it("follows the window as the page scrolls, with blocks above and below", async () => {
    grid(400);
    await scrollTo(-10000);
    // From 8,800 to 12,000 px: rows 41 to 56.
    expect(drawn()[0]).toBe(41 * 4);
    expect(drawn()).toHaveLength(16 * 4);
    expect(blocks()).toEqual([41 * 200 + 40 * 12 + "px", (100 - 57) * 200 + (100 - 57 - 1) * 12 + "px"]);
    await scrollTo(0);
    expect(drawn()).toEqual([...Array(40).keys()]);
  });

  it("keeps the focused card and the rows around it drawn, so Tab goes on to the next card", async () => {
    grid(400);
    const hit = screen.getByRole("button", { name: "Приложение 9" });
    act(() => hit.focus());
    await scrollTo(-20000);
    expect(document.activeElement).toBe(hit);
    // Row 2 holds the focus; rows 1 and 3 stay too, in their places.
    const near = drawn().filter((i) => i < 40);
    expect(near).toEqual([...Array(12).keys()].map((i) => i + 4));
    const buttons = [...document.querySelectorAll<HTMLElement>(".tk-hit")];
    const at = buttons.indexOf(hit);
    expect(buttons[at + 1].getAttribute("aria-label")).toBe("Приложение 10");
    expect(buttons[at - 1].getAttribute("aria-label")).toBe("Приложение 8");
    // Focus leaving the grid lets the rows go.
    await act(async () => hit.blur());
    await scrollTo(-20000);
    expect(drawn().some((i) => i < 40)).toBe(false);
  });

  it("a card drawn after scrolling toggles its own application", async () => {
    const onToggle = vi.fn();
    grid(400, onToggle);
    await scrollTo(-10000);
    fireEvent.click(screen.getByRole("button", { name: "Приложение 170" }));
    expect(onToggle).toHaveBeenCalledWith("app170");
  });
});

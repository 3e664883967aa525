import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { showToast, ToastHost, TOAST_MS } from "./toast";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  act(() => vi.runAllTimers());
  vi.useRealTimers();
});

const boxes = () => document.body.querySelectorAll(".tk-toastbox");
const toastText = () => document.body.querySelector(".tk-toast")?.textContent ?? null;

describe("toast", () => {
  it("renders once however many hosts are mounted, and the next host takes over", () => {
    const a = render(<ToastHost />);
    render(<ToastHost />);
    render(<ToastHost />);
    act(() => showToast("Готово"));
    expect(boxes().length).toBe(1);
    expect(boxes()[0].getAttribute("role")).toBe("status");
    expect(boxes()[0].getAttribute("aria-live")).toBe("polite");
    expect(toastText()).toBe("Готово");
    a.unmount();
    expect(boxes().length).toBe(1);
    expect(toastText()).toBe("Готово");
  });

  it("shows a text for 2600 ms, and a new text replaces it with a fresh timer", () => {
    render(<ToastHost />);
    act(() => showToast("Первое"));
    act(() => vi.advanceTimersByTime(2000));
    act(() => showToast("Второе"));
    expect(toastText()).toBe("Второе");
    act(() => vi.advanceTimersByTime(TOAST_MS - 1));
    expect(toastText()).toBe("Второе");
    act(() => vi.advanceTimersByTime(1));
    expect(toastText()).toBeNull();
    expect(boxes().length).toBe(1);
  });

  it("rises above a page's dock instead of covering its text", () => {
    vi.stubGlobal("innerHeight", 860);
    const dock = document.createElement("footer");
    dock.className = "tk-dock";
    dock.innerHTML = '<div class="tk-dock-in"></div><div class="tk-dock"><div class="tk-dock-in" hidden></div></div>';
    const [bar, hidden] = [...dock.querySelectorAll<HTMLElement>(".tk-dock-in")];
    const rect = (top: number, height: number) => () => ({ top, bottom: top + height, height, left: 0, right: 0, width: 0, x: 0, y: top, toJSON: () => ({}) });
    bar.getBoundingClientRect = rect(700, 140);
    hidden.getBoundingClientRect = rect(0, 0);
    render(<ToastHost />);
    act(() => showToast("Без дока"));
    expect((boxes()[0] as HTMLElement).style.bottom).toBe("24px");
    document.body.append(dock);
    act(() => showToast("Над доком"));
    act(() => vi.advanceTimersByTime(20));
    expect((boxes()[0] as HTMLElement).style.bottom).toBe(860 - 700 + 12 + "px");
    dock.remove();
    vi.unstubAllGlobals();
  });
});

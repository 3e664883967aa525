import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { LibrarySheet } from "./parts";

afterEach(cleanup);

function sheet(busy = false) {
  const onClose = vi.fn();
  const outside = vi.fn();
  window.addEventListener("keydown", outside);
  const view = render(
    <LibrarySheet label="Лист" onClose={onClose} busy={busy}>
      <button type="button">первая</button>
      <input aria-label="поле" />
      <button type="button" disabled>выключена</button>
      <button type="button">последняя</button>
    </LibrarySheet>,
  );
  return { onClose, outside, view, cleanupListener: () => window.removeEventListener("keydown", outside) };
}

describe("library sheet", () => {
  it("takes Escape before other handlers and closes unless busy", () => {
    const a = sheet();
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(a.onClose).toHaveBeenCalledTimes(1);
    expect(a.outside).not.toHaveBeenCalled();
    a.cleanupListener();
    cleanup();
    const b = sheet(true);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(b.onClose).not.toHaveBeenCalled();
    b.cleanupListener();
  });

  it("closes only when press and release were both on the backdrop", () => {
    const a = sheet();
    const scrim = document.querySelector(".tk-lscrim")!;
    const inner = screen.getByRole("button", { name: "первая" });
    // A drag that starts inside the sheet and ends on the backdrop keeps it open.
    fireEvent.mouseDown(inner);
    fireEvent.click(scrim);
    expect(a.onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(scrim);
    fireEvent.click(scrim);
    expect(a.onClose).toHaveBeenCalledTimes(1);
    a.cleanupListener();
  });

  it("focuses the first button, wraps Tab over enabled controls and gives the focus back", () => {
    render(<button type="button">раньше</button>);
    screen.getByRole("button", { name: "раньше" }).focus();
    const a = sheet();
    expect(document.activeElement?.textContent).toBe("первая");
    screen.getByRole("button", { name: "последняя" }).focus();
    fireEvent.keyDown(document.activeElement!, { key: "Tab" });
    expect(document.activeElement?.textContent).toBe("первая");
    fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey: true });
    expect(document.activeElement?.textContent).toBe("последняя");
    a.view.unmount();
    expect(document.activeElement?.textContent).toBe("раньше");
    a.cleanupListener();
  });
});

// Keeps an open popover inside the window and inside any box around it that
// cuts off what sticks out sideways (a dialog that scrolls): it is moved
// sideways until it leaves `margin` pixels to both edges, the left one first
// when it is wider; one that ends below the window (or within `margin` of its
// bottom) is scrolled into view with that margin below it.
//
// The move is a pair of opposite side margins, which moves a popover anchored
// by its left edge or by its right one alike and keeps its width. Margins are
// laid out: a box that scrolls sees where the popover went. (A transform's
// shift is not: WebKit kept the place from before it in such a box's
// scrollable overflow, and a dialog scrolled sideways while a menu was open.)
import { useLayoutEffect, type RefObject } from "react";

// The left and right edges of the room a popover has across.
function across(el: HTMLElement): [number, number] {
  let left = 0;
  let right = window.innerWidth;
  for (let p = el.parentElement; p && p !== document.body && p !== document.documentElement; p = p.parentElement) {
    if (getComputedStyle(p).overflowX === "visible") continue;
    const r = p.getBoundingClientRect();
    left = Math.max(left, r.left + p.clientLeft);
    right = Math.min(right, r.left + p.clientLeft + p.clientWidth);
  }
  return [left, right];
}

function shift(el: HTMLElement, dx: number) {
  el.style.marginLeft = dx ? `${dx}px` : "";
  el.style.marginRight = dx ? `${-dx}px` : "";
}

export function keepInside(el: HTMLElement, margin = 12) {
  shift(el, 0);
  const r = el.getBoundingClientRect();
  const [left, right] = across(el);
  let dx = 0;
  if (r.right > right - margin) dx = right - margin - r.right;
  if (r.left + dx < left + margin) dx = left + margin - r.left;
  shift(el, Math.round(dx));
  // Near or below the window's bottom edge: the page scrolls it into view,
  // then on until `margin` pixels are left below it (fractional boxes end a
  // part of a pixel past the edge after scrolling into view alone).
  const room = window.innerHeight - margin;
  if (r.bottom > room && r.height < room - margin) {
    el.scrollIntoView?.({ block: "nearest" });
    const after = el.getBoundingClientRect().bottom;
    if (after > room) window.scrollBy?.(0, Math.ceil(after - room));
  }
}

export function useKeepInside(ref: RefObject<HTMLElement | null>, open: boolean, margin = 12) {
  useLayoutEffect(() => {
    const el = ref.current;
    if (!open || !el) return;
    const place = () => keepInside(el, margin);
    place();
    window.addEventListener("resize", place);
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(place) : null;
    ro?.observe(el);
    return () => {
      window.removeEventListener("resize", place);
      ro?.disconnect();
    };
  }, [ref, open, margin]);
}

// Keeps an open popover inside the window: it is moved sideways (the CSS
// `translate` property, which adds to any transform of its own) until it
// leaves `margin` pixels to both edges, the left one first when it is wider;
// one that ends below the window is scrolled into view.
import { useLayoutEffect, type RefObject } from "react";

export function keepInside(el: HTMLElement, margin = 12) {
  el.style.translate = "";
  const r = el.getBoundingClientRect();
  let dx = 0;
  if (r.right > window.innerWidth - margin) dx = window.innerWidth - margin - r.right;
  if (r.left + dx < margin) dx = margin - r.left;
  el.style.translate = dx ? `${Math.round(dx)}px 0` : "";
  // Below the window's edge: the page scrolls it into view.
  if (r.bottom > window.innerHeight && r.height < window.innerHeight) el.scrollIntoView?.({ block: "nearest" });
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

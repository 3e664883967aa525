// The page-wide toast line: one text, one timer, any number of hosts of which
// only the first still mounted renders.
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { createPortal } from "react-dom";

export const TOAST_MS = 2600;

let message = "";
let timer: ReturnType<typeof setTimeout> | undefined;
const subscribers = new Set<() => void>();
const hosts: symbol[] = [];

function notify() {
  for (const s of [...subscribers]) s();
}

function subscribe(fn: () => void) {
  subscribers.add(fn);
  return () => {
    subscribers.delete(fn);
  };
}

export function showToast(text: string): void {
  message = text;
  if (timer !== undefined) clearTimeout(timer);
  timer = setTimeout(() => {
    timer = undefined;
    message = "";
    notify();
  }, TOAST_MS);
  notify();
}

export function useToast(): { message: string; show: (text: string) => void } {
  const current = useSyncExternalStore(subscribe, () => message, () => message);
  return { message: current, show: showToast };
}

// A page's dock sits at the bottom of the window, where the toast goes too:
// the toast then rises above the dock's bar instead of covering its text.
export function toastBottom(): number {
  const base = 24;
  for (const bar of document.querySelectorAll(".tk-dock .tk-dock-in")) {
    const r = bar.getBoundingClientRect();
    if (r.height > 0 && r.top < window.innerHeight) return Math.max(base, Math.round(window.innerHeight - r.top) + 12);
  }
  return base;
}

export function ToastHost() {
  const [key] = useState(() => Symbol("toast-host"));
  const { message: text } = useToast();
  const first = useSyncExternalStore(subscribe, () => hosts[0] === key, () => false);
  useEffect(() => {
    hosts.push(key);
    notify();
    return () => {
      const i = hosts.indexOf(key);
      if (i >= 0) hosts.splice(i, 1);
      notify();
    };
  }, [key]);
  const box = useRef<HTMLDivElement>(null);
  // Followed while it shows: the page (and its dock) may change meanwhile.
  useLayoutEffect(() => {
    if (!text) return;
    let frame = 0;
    const place = () => {
      if (box.current) box.current.style.bottom = toastBottom() + "px";
      frame = requestAnimationFrame(place);
    };
    place();
    return () => cancelAnimationFrame(frame);
  }, [text]);
  if (!first || typeof document === "undefined") return null;
  return createPortal(
    <div className="tk-toastbox" role="status" aria-live="polite" ref={box}>
      {text ? <div className="tk-toast">{text}</div> : null}
    </div>,
    document.body,
  );
}

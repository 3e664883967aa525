// Up and down in a menu: the focus goes to the next or the previous entry and
// wraps around; from outside the entries, down goes to the first and up to the
// last. Moved by a key, so shown as a keyboard focus (WebKit shows none for a
// script's plain focus()).
export function moveMenuFocus(items: HTMLElement[], down: boolean) {
  if (items.length === 0) return;
  const i = items.indexOf(document.activeElement as HTMLElement);
  const next = down ? (i + 1) % items.length : i < 0 ? items.length - 1 : (i - 1 + items.length) % items.length;
  items[next].focus({ focusVisible: true });
}

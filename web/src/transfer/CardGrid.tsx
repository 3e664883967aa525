// A grid of cards ("tk-grid") that draws only the rows near the window once it
// holds many cards: the rows above and below stand in as one empty block each,
// as tall as the rows they replace. The rows of a window height and a half on
// either side are drawn too, so that scrolling finds the next cards in place;
// and the row of the card that holds the focus stays drawn with the rows
// before and after it wherever the page is scrolled, so Tab and Shift+Tab go
// on to the next card as in a whole grid. Small grids, and grids the browser
// has not laid out (no columns to count), are drawn whole.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";

// Grids of up to this many cards are drawn whole.
export const WINDOW_FROM = 60;
// Window heights drawn above and below the window.
const OVERSCAN = 1.5;
// Cards drawn before the grid has been measured.
const FIRST_CARDS = 24;
// A row's height (px) until a row has been measured, and the columns taken
// before the grid has been measured.
const ROW_GUESS = 200;
const GUESS_COLUMNS = 4;

interface Layout {
  columns: number;
  gap: number;  // between rows, px
}

// The rows [first, last) drawn because they are near the window.
interface Range {
  first: number;
  last: number;
}

export interface CardGridProps<T> {
  items: readonly T[];
  render: (item: T) => ReactNode;
}

export function CardGrid<T>({ items, render }: CardGridProps<T>) {
  if (items.length <= WINDOW_FROM) return <div className="tk-grid">{items.map(render)}</div>;
  return <WindowedGrid items={items} render={render} />;
}

// The number of column tracks the browser gave the grid; 0 when it has none
// (not laid out).
function layoutOf(grid: HTMLElement): Layout {
  const style = getComputedStyle(grid);
  const tracks = style.gridTemplateColumns.split(" ").filter((t) => /^[\d.]+px$/.test(t)).length;
  return { columns: tracks, gap: parseFloat(style.rowGap) || 0 };
}

function WindowedGrid<T>({ items, render }: CardGridProps<T>) {
  const grid = useRef<HTMLDivElement>(null);
  const [layout, setLayout] = useState<Layout | null>(null);
  const [range, setRange] = useState<Range>({ first: 0, last: 0 });
  const [focusRow, setFocusRow] = useState<number | null>(null);
  // Measured row heights by row, for the layout they were measured in; and
  // the element index of each drawn row's first card, for measuring.
  const heights = useRef(new Map<number, number>());
  const measuredFor = useRef("");
  const firstCards = useRef(new Map<number, number>());
  // Where the page was scrolled when the drawn rows last changed.
  const held = useRef<number | null>(null);
  const whole = layout !== null && layout.columns === 0;

  const columns = layout?.columns ?? 0;
  const rows = columns > 0 ? Math.ceil(items.length / columns) : 0;
  const rowHeight = (r: number, guess: number) => heights.current.get(r) ?? guess;
  const guess = () => {
    if (heights.current.size === 0) return ROW_GUESS;
    let sum = 0;
    for (const h of heights.current.values()) sum += h;
    return sum / heights.current.size;
  };

  // Measures the drawn rows, then works out which rows the window needs
  // (with the columns just found, when they changed: one more render, not two).
  const update = useCallback(() => {
    const el = grid.current;
    if (!el) return;
    const now = layoutOf(el);
    const key = now.columns + ":" + items.length + ":" + el.clientWidth;
    if (key !== measuredFor.current) {
      measuredFor.current = key;
      heights.current.clear();
    }
    const changed = !layout || now.columns !== layout.columns || now.gap !== layout.gap;
    if (changed) setLayout(now);
    if (now.columns === 0) return;
    if (!changed) {
      for (const [row, index] of firstCards.current) {
        const card = el.children[index] as HTMLElement | undefined;
        if (card && card.offsetHeight > 0) heights.current.set(row, card.offsetHeight);
      }
    }
    const total = Math.ceil(items.length / now.columns);
    const g = guess();
    const top = -el.getBoundingClientRect().top;
    const margin = window.innerHeight * OVERSCAN;
    const from = top - margin;
    const to = top + window.innerHeight + margin;
    let y = 0;
    let first = total;
    let last = total;
    for (let r = 0; r < total; r++) {
      const h = rowHeight(r, g);
      if (first === total && y + h >= from) first = r;
      if (y > to) {
        last = r;
        break;
      }
      y += h + now.gap;
    }
    if (first === total) last = total;
    setRange((old) => {
      if (old.first === first && old.last === last) return old;
      held.current = document.scrollingElement?.scrollTop ?? null;
      return { first, last };
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [items, layout]);

  // WebKit moves the page when the element the window shows is replaced or
  // moved (a block giving way to rows after a long jump): the page is put
  // back where it was, before anything is drawn. The rows are measured when
  // what is drawn changed; a card that grows or shrinks otherwise resizes the
  // grid, which the observer below hears.
  useLayoutEffect(() => {
    const scroller = document.scrollingElement;
    if (held.current !== null && scroller && scroller.scrollTop !== held.current) scroller.scrollTop = held.current;
    held.current = null;
    update();
  }, [update, range, focusRow]);

  useEffect(() => {
    let frame = 0;
    const soon = () => {
      if (!frame) frame = requestAnimationFrame(() => {
        frame = 0;
        update();
      });
    };
    window.addEventListener("scroll", soon, { passive: true, capture: true });
    window.addEventListener("resize", soon);
    const observer = typeof ResizeObserver !== "undefined" ? new ResizeObserver(soon) : null;
    if (grid.current) observer?.observe(grid.current);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener("scroll", soon, { capture: true });
      window.removeEventListener("resize", soon);
      observer?.disconnect();
    };
  }, [update]);

  // The row of the card that holds the focus stays drawn.
  const onFocus = (e: React.FocusEvent) => {
    const el = grid.current;
    const card = (e.target as HTMLElement).closest(".tk-card");
    if (!el || !card || columns === 0) return;
    const index = Array.prototype.indexOf.call(el.children, card) as number;
    for (const [row, first] of firstCards.current) {
      if (index >= first && index < first + columns) return setFocusRow(row);
    }
  };
  const onBlur = (e: React.FocusEvent) => {
    if (!grid.current?.contains(e.relatedTarget as Node | null)) setFocusRow(null);
  };

  let children: ReactNode[];
  firstCards.current = new Map();
  if (whole) {
    children = items.map(render);
  } else if (!layout) {
    // Before the first measure: the first cards, and a block for the rest as
    // tall as they may be, so the page keeps its length.
    children = items.slice(0, FIRST_CARDS).map(render);
    const rest = Math.ceil((items.length - FIRST_CARDS) / GUESS_COLUMNS);
    if (rest > 0) children.push(<div key="gap-end" aria-hidden="true" style={{ gridColumn: "1 / -1", height: rest * ROW_GUESS }} />);
  } else {
    // The drawn rows in order, each gap between them one empty block.
    const drawn = new Set<number>();
    for (let r = range.first; r < Math.min(range.last, rows); r++) drawn.add(r);
    if (focusRow !== null)
      for (let r = Math.max(0, focusRow - 1); r <= Math.min(rows - 1, focusRow + 1); r++) drawn.add(r);
    const order = [...drawn].sort((a, b) => a - b);
    const g = guess();
    children = [];
    let next = 0;
    let gaps = 0;
    const gapBlock = (from: number, to: number) => {
      let height = 0;
      for (let r = from; r < to; r++) height += rowHeight(r, g);
      height += (to - from - 1) * layout.gap;
      // The blocks keep their elements from render to render (the one above,
      // the one below, those between): WebKit moves the page when an element
      // in the window is replaced by another.
      const key = from === 0 ? "gap-top" : to === rows ? "gap-end" : "gap-" + gaps++;
      children.push(<div key={key} aria-hidden="true" style={{ gridColumn: "1 / -1", height }} />);
    };
    for (const r of order) {
      if (r > next) gapBlock(next, r);
      firstCards.current.set(r, children.length);
      for (const item of items.slice(r * columns, (r + 1) * columns)) children.push(render(item));
      next = r + 1;
    }
    if (next < rows) gapBlock(next, rows);
  }
  return (
    <div className="tk-grid" ref={grid} onFocus={onFocus} onBlur={onBlur}>
      {children}
    </div>
  );
}

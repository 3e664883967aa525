// Controls and texts shared by the library page and the catalog tab: view tabs, the
// search field, the group menu and the modal sheet.
import { useCallback, useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { Icon } from "../transfer/icons";
import { lineBreaks, StatsList, type StatsRow } from "../transfer/grid";
import { useKeepInside } from "../frame/keepInside";
import { moveMenuFocus } from "../frame/menuKeys";

export function TabList<T extends string>({ label, current, tabs, onChoose }: {
  label: string;
  current: T;
  tabs: { id: T; label: string; count: number | null }[];
  onChoose: (id: T) => void;
}) {
  return (
    <div className="tk-vtabs" role="tablist" aria-label={label}>
      {tabs.map((t) => (
        <button key={t.id} type="button" role="tab" aria-selected={current === t.id} className={current === t.id ? "on" : undefined}
          onClick={() => onChoose(t.id)}>
          {t.label}
          {t.count !== null && <span className="tk-c">{t.count}</span>}
        </button>
      ))}
    </div>
  );
}

export function SearchField({ value, onChange, placeholder, label }: { value: string; onChange: (v: string) => void; placeholder: string; label: string }) {
  return (
    <label className="tk-search">
      <Icon name="search" />
      <input type="search" value={value} placeholder={placeholder} aria-label={label} onChange={(e) => onChange(e.target.value)} />
      {value && (
        <button type="button" className="tk-clear" aria-label="Очистить поиск" onClick={() => onChange("")}>
          <Icon name="x" size={14} />
        </button>
      )}
    </label>
  );
}

// Closes an open menu on a mouse press outside it and on Escape, which other
// handlers then do not see. Escape from inside the menu gives the focus back to
// the button that opened it, as the focused item goes with the menu.
export function useDismiss(open: boolean, ref: RefObject<HTMLElement | null>, close: () => void) {
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      const root = ref.current;
      if (root && root.contains(document.activeElement)) root.querySelector<HTMLElement>("[aria-haspopup]")?.focus({ focusVisible: true });
      close();
    };
    document.addEventListener("mousedown", onDown);
    window.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("mousedown", onDown);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [open, ref, close]);
}

// The group dropdown. By keyboard: up and down move between its entries (from
// the button into the menu too) and wrap around; Enter on an option chooses it
// and the focus goes back to the button.
export function GroupMenu({ menuRef, open, onToggle, label, count, options, current, onChoose, children }: {
  menuRef: RefObject<HTMLDivElement | null>;
  open: boolean;
  onToggle: () => void;
  label: string;
  count: number;
  options: { id: string; label: string; count: number }[];
  current: string;
  onChoose: (id: string) => void;
  children?: ReactNode;
}) {
  const pop = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  useKeepInside(pop, open);
  const onArrow = (e: React.KeyboardEvent) => {
    if ((e.key !== "ArrowDown" && e.key !== "ArrowUp") || !open || e.target instanceof HTMLInputElement) return;
    const items = [...(pop.current?.querySelectorAll<HTMLElement>(".tk-ddopt") ?? [])];
    if (items.length === 0) return;
    e.preventDefault();
    moveMenuFocus(items, e.key === "ArrowDown");
  };
  const choose = (e: React.KeyboardEvent, id: string) => {
    if (e.key !== "Enter") return;
    // Not left to the button, which would take this Enter as a press of its own.
    e.preventDefault();
    onChoose(id);
    button.current?.focus({ focusVisible: true });
  };
  return (
    <div className="tk-dd" ref={menuRef} onKeyDown={onArrow}>
      <button ref={button} type="button" className={"tk-ddbtn" + (current !== "all" ? " set" : "")} aria-haspopup="listbox" aria-expanded={open} onClick={onToggle}>
        <Icon name="folder" />
        <span className="tk-ddl">{label}</span> <span className="tk-c">{count}</span>
        <span className="tk-ddc"><Icon name="caret" size={14} /></span>
      </button>
      {open && (
        <div className="tk-ddmenu" ref={pop}>
          <ul role="listbox" aria-label="Группы">
            {options.map((o) => (
              <li key={o.id} role="option" aria-selected={o.id === current} className={"tk-ddopt" + (o.id === current ? " on" : "")}
                tabIndex={0} onClick={() => onChoose(o.id)} onKeyDown={(e) => choose(e, o.id)}>
                <span>{o.label}</span> <span className="tk-c">{o.count}</span>
                {o.id === current && <Icon name="check" />}
              </li>
            ))}
          </ul>
          {children && <div className="tk-ddsep" role="separator" />}
          {children}
        </div>
      )}
    </div>
  );
}

export const FOCUSABLE = "button:not(:disabled), input:not(:disabled)";

// The matches in document order (some selector engines group a selector list by selector).
function inOrder(root: ParentNode, selector: string): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(selector)).sort((a, b) =>
    a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1,
  );
}

// Keeps the keyboard inside a dialog: Tab and Shift+Tab wrap between its first
// and last enabled control.
export function wrapTab(e: React.KeyboardEvent, root: HTMLElement | null) {
  if (e.key !== "Tab" || !root) return;
  const items = inOrder(root, FOCUSABLE);
  if (items.length === 0) return;
  const first = items[0];
  const last = items[items.length - 1];
  if (e.shiftKey && document.activeElement === first) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && document.activeElement === last) {
    e.preventDefault();
    first.focus();
  }
}

// Focuses the first control on opening and gives the focus back on closing.
export function useFocusReturn(root: RefObject<HTMLElement | null>, selector: string, again?: unknown) {
  const before = useRef<Element | null>(null);
  useEffect(() => {
    before.current = document.activeElement;
    return () => {
      const el = before.current;
      if (el instanceof HTMLElement && el.isConnected) el.focus();
    };
  }, []);
  useEffect(() => {
    if (root.current) inOrder(root.current, selector)[0]?.focus();
  }, [root, selector, again]);
}

// The library's modal sheet: Escape goes to it before anything else, and a click
// closes it only when both press and release were on the backdrop.
export function LibrarySheet({ label, onClose, busy = false, children }: { label: string; onClose: () => void; busy?: boolean; children: ReactNode }) {
  const sheet = useRef<HTMLDivElement>(null);
  const pressedOnScrim = useRef(false);
  useFocusReturn(sheet, "button");
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      if (!busy) closeRef.current();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [busy]);
  return (
    <div className="tk-lscrim"
      onMouseDown={(e) => (pressedOnScrim.current = e.target === e.currentTarget)}
      onClick={(e) => {
        if (pressedOnScrim.current && e.target === e.currentTarget && !busy) onClose();
        pressedOnScrim.current = false;
      }}>
      <div ref={sheet} className="tk-lmodal" role="dialog" aria-modal="true" aria-label={label} onKeyDown={(e) => wrapTab(e, sheet.current)}>
        {children}
      </div>
    </div>
  );
}

// The tag of a purchase verdict of the signed-in Apple ID.
export function purchaseTag(status: string | undefined) {
  if (status === undefined) return null;
  if (status === "available")
    return <span className="tk-tag ok"><Icon name="check" size={12} />Есть в покупках</span>;
  if (status === "unavailable") return <span className="tk-tag">Нет в покупках</span>;
  return <span className="tk-tag warn">Apple не ответила</span>;
}

// Russian long date (day, month name, year) in local time; nothing for no date.
export function formatDate(iso: string | null | undefined): string {
  if (!iso) return "";
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "";
  return d.toLocaleDateString("ru-RU", { day: "numeric", month: "long", year: "numeric" });
}


// False once the component has gone, so late answers are dropped.
export function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

export interface StatusMemo {
  identity: string | null;
  statuses: Record<string, string>;
}

// Verdicts kept in a page-wide memo for as long as the same Apple ID is signed
// in: a new page starts from it, a change of Apple ID empties it and calls `onForget`.
export function useAccountStatuses(memo: StatusMemo, identity: string | null, onForget: () => void) {
  const [statuses, setState] = useState<Record<string, string>>(() => (memo.identity === identity ? memo.statuses : {}));
  const set = useCallback(
    (update: (s: Record<string, string>) => Record<string, string>) =>
      setState((prev) => {
        const next = update(prev);
        memo.statuses = next;
        return next;
      }),
    [memo],
  );
  const seen = useRef(identity);
  const forget = useRef(onForget);
  forget.current = onForget;
  useEffect(() => {
    if (memo.identity !== identity) {
      memo.identity = identity;
      memo.statuses = {};
    }
    if (seen.current !== identity) {
      seen.current = identity;
      setState({});
      forget.current();
    }
  }, [memo, identity]);
  return [statuses, set] as const;
}

// The page container with the library's header block; the library page and the
// catalog tab differ only in their lines, notes and counts.
export function LibraryFrame({ label, lines, stats, children, head }: {
  label: string;
  lines: string[];
  stats: StatsRow[] | null;
  head: ReactNode;
  children: ReactNode;
}) {
  return (
    <div className="content live-content unified-workspace tk-libpage">
      <section className="tk-phones" aria-label={label}>
        <div className="tk-block tk-libhead">
          <div className="tk-lh">
            <h1>Библиотека</h1>
            <p>{lineBreaks(lines)}</p>
            {head}
          </div>
          {stats && <StatsList rows={stats} />}
        </div>
      </section>
      {children}
    </div>
  );
}

// The bar at the bottom of the page while something is selected.
export function SelectionDock({ title, lines, children }: { title: ReactNode; lines: string[]; children: ReactNode }) {
  return (
    <footer className="tk-dock">
      <div className="tk-dock-in">
        <div className="tk-bar-act">
          <div className="tk-dtxt">
            <div className="tk-dsay" aria-live="polite">
              <b>{title}</b>
              <span>{lineBreaks(lines)}</span>
            </div>
          </div>
          <div className="tk-dacts">{children}</div>
        </div>
      </div>
    </footer>
  );
}

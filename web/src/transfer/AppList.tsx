// The lower half of the transfer page: toolbar, application grid with its
// sections and cards, and the dock with the start button.
import { memo, useCallback, useEffect, useRef, useState, type MouseEvent } from "react";
import { shortenEmail, showToast } from "../bridge";
import type { PurchaseAccount } from "./purchaseAccount";
import { CardGrid } from "./CardGrid";
import { AppIconGlyph, lineBreaks } from "./grid";
import { Icon, type IconName } from "./icons";
import { sectionElementId, type AppCard, type ListSection, type ListView, type RunTagView, type StartBar } from "./views";

// Ignores clicks in the first 500 ms after `key` changed, so a double click
// does not land on the button that replaced the first one.
export function useClickGuard(key: unknown) {
  const since = useRef(0);
  const last = useRef<unknown>(Symbol());
  if (last.current !== key) {
    last.current = key;
    since.current = performance.now();
  }
  return <A extends unknown[]>(handler: (...args: A) => void) => (...args: A) => {
    if (performance.now() - since.current < 500) return;
    handler(...args);
  };
}

// The list's own bottom margin and the last row's lower edge may hide under the bar.
const MORE_BELOW_SLACK = 40;

export function useMoreBelowCue(enabled: boolean): boolean {
  const [more, setMore] = useState(false);
  useEffect(() => {
    if (!enabled) {
      setMore(false);
      return;
    }
    // More applications are below when the end of the list lies under the
    // dock's bar; what follows the list (the dock, the foot note) does not count.
    const check = () => {
      const list = document.querySelector(".tk-apps");
      const bar = document.querySelector(".tk-dock .tk-bar-act");
      setMore(!!list && !!bar && list.getBoundingClientRect().bottom - MORE_BELOW_SLACK > bar.getBoundingClientRect().top);
    };
    check();
    window.addEventListener("scroll", check, { passive: true });
    window.addEventListener("resize", check);
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(check) : null;
    ro?.observe(document.body);
    return () => {
      window.removeEventListener("scroll", check);
      window.removeEventListener("resize", check);
      ro?.disconnect();
    };
  }, [enabled]);
  return enabled && more;
}

export function placeTooltip(wrapper: HTMLElement) {
  const tip = wrapper.querySelector<HTMLElement>(".tk-tip");
  if (!tip) return;
  const bounds = (wrapper.closest(".unified-workspace") ?? document.body).getBoundingClientRect();
  const w = Math.min(290, 0.8 * window.innerWidth) * 1.08;
  const r = wrapper.getBoundingClientRect();
  const left = r.left + r.width / 2 - w / 2;
  const shift = Math.max(bounds.left + 12 - left, 0) + Math.min(bounds.right - 12 - (left + w), 0);
  tip.style.setProperty("--dx", Math.round(shift) + "px");
}

const reducedMotion = () => typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;

export function resetTilt(el: HTMLElement) {
  el.style.removeProperty("--rx");
  el.style.removeProperty("--ry");
}

export function tiltCard(e: React.PointerEvent<HTMLElement>): boolean {
  const el = e.currentTarget;
  if (e.pointerType !== "mouse" || reducedMotion()) {
    resetTilt(el);
    return false;
  }
  const r = el.getBoundingClientRect();
  const x = (e.clientX - r.left) / (r.width || 1);
  const y = (e.clientY - r.top) / (r.height || 1);
  el.style.setProperty("--rx", ((0.5 - y) * 9).toFixed(2) + "deg");
  el.style.setProperty("--ry", ((x - 0.5) * 9).toFixed(2) + "deg");
  el.style.setProperty("--gx", (x * 100).toFixed(1) + "%");
  el.style.setProperty("--gy", (y * 100).toFixed(1) + "%");
  return true;
}

const RUN_ICONS: Partial<Record<string, IconName>> = { installed: "check", skipped: "check", failed: "alert", cancelled: "minus-circle", queued: "clock" };
const TIP_ICONS: Record<string, IconName> = { ent: "shield-check", acc: "lock", miss: "cloud-off", ok: "cloud" };

export function RunTag({ run }: { run: RunTagView }) {
  const tone = run.spin ? " blue" : run.tone === "ok" || run.tone === "err" || run.tone === "warn" ? " " + run.tone : "";
  const icon = RUN_ICONS[run.kind];
  return (
    <>
      <span className={"tk-tag" + tone}>
        {run.spin && <span className="tk-spin" />}
        {icon && <Icon name={icon} size={12} />}
        {run.text}
      </span>
      {run.why && <span className="tk-why">{run.why}</span>}
      {run.note && <span className="tk-rnote">{run.note}</span>}
      {run.bar !== null && (
        <span className={"tk-bar" + (run.bar === "ind" ? " ind" : "")}>
          <i style={run.bar === "ind" ? undefined : { transform: `translateX(${run.bar - 100}%)` }} />
        </span>
      )}
    </>
  );
}

interface AppTileProps {
  card: AppCard; icon?: string | null; locked: boolean; onToggle: (id: string) => void; onBlocked: () => void; onSave: (id: string) => void;
}

// Plain data (texts, numbers, flags, lists and records of them) equal field by field.
function sameData(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null || Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => sameData((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

// A card is drawn again only when what it shows changes: the list view makes
// new card records whenever the page state moves.
const sameTile = (a: AppTileProps, b: AppTileProps) =>
  a.icon === b.icon && a.locked === b.locked && a.onToggle === b.onToggle && a.onBlocked === b.onBlocked &&
  a.onSave === b.onSave && sameData(a.card, b.card);

export const AppTile = memo(function AppTile({ card, icon, locked, onToggle, onBlocked, onSave }: AppTileProps) {
  const [tilt, setTilt] = useState(false);
  const statusId = "tk-st-" + sectionElementId(card.id);
  // "off": its button is disabled, for the style (which no longer asks every
  // card whether its button is disabled).
  const cls = "tk-card" + (card.run ? " run" + (card.run.tone ? " " + card.run.tone : "") : (card.selected && !card.certificate ? " sel" : "") + (card.certificate ? " na" : "")) + (locked ? " off" : "") + (tilt && !locked ? " tilt" : "");
  return (
    <div className={cls}
      onPointerMove={(e) => !locked && setTilt(tiltCard(e))}
      onPointerLeave={(e) => { resetTilt(e.currentTarget); setTilt(false); }}
      onPointerEnter={(e) => placeTooltip(e.currentTarget)} onFocus={(e) => placeTooltip(e.currentTarget)}>
      <button type="button" className="tk-hit" disabled={locked} aria-label={card.name} aria-describedby={statusId}
        aria-pressed={card.certificate || card.run ? undefined : card.selected} aria-disabled={card.certificate || undefined}
        onClick={() => (card.certificate ? onBlocked() : onToggle(card.id))}>
        <span className="tk-tick"><Icon name="check" size={14} /></span>
        <AppIconGlyph card={card} src={icon} />
        <span className="tk-nm">{card.name}</span>
        <span className="tk-st" id={statusId}>
          {card.run ? <RunTag run={card.run} /> : (
            <>
              {card.tag && (
                <span className={"tk-tag" + (card.tag.store === "miss" ? " miss" : "")}>
                  {card.tag.store && <Icon name={card.tag.store === "miss" ? "cloud-off" : "cloud"} size={12} />}
                  {card.tag.text}
                </span>
              )}
              {card.tip && (
                <span className={"tk-tipw " + card.tip.kind}>
                  <Icon name={TIP_ICONS[card.tip.kind]} size={12} />{card.tip.text}
                  <span className="tk-tip" role="tooltip">{lineBreaks(card.tip.lines)}</span>
                </span>
              )}
            </>
          )}
        </span>
      </button>
      <button type="button" className={"tk-lib" + (card.saved ? " on" : "")} disabled={locked}
        aria-label={(card.saved ? "В библиотеке: " : "Сохранить в библиотеку: ") + card.name}
        title={card.saved ? "Уже в библиотеке · обновить" : "Сохранить в библиотеку"} onClick={() => onSave(card.id)}>
        <Icon name={card.saved ? "bookmark-check" : "bookmark-plus"} size={15} />
      </button>
    </div>
  );
}, sameTile);

const SECTION_ICONS: Record<ListSection["kind"], IconName> = {
  miss: "cloud-off", cloud: "cloud", check: "clock", noid: "help", other: "layers", oth: "lock", unk: "user-x", ent: "shield-check",
};

export interface AppGridProps {
  view: ListView;
  icons: Record<string, string | null | undefined>;
  locked: boolean;
  loginBusy?: boolean;
  iconNote?: boolean;
  onToggle: (id: string) => void;
  onToggleGroup?: (ids: string[]) => void;
  onSave: (id: string) => void;
  onLogin?: (expected: PurchaseAccount | null) => void;
  onRetryStore?: () => void;
  onRetryIcons?: () => void;
  onMakeSource?: () => void;
}

const blocked = () => showToast("Это приложение нельзя скачать через программу");

export function AppGrid(p: AppGridProps) {
  const { view } = p;
  // The cards get handlers that stay the same from render to render and call
  // the page's current ones, so a card is not drawn again for a new closure.
  const latest = useRef(p);
  latest.current = p;
  const onToggle = useCallback((id: string) => latest.current.onToggle(id), []);
  const onSave = useCallback((id: string) => latest.current.onSave(id), []);
  const tiles = (cards: AppCard[]) => (
    <CardGrid items={cards} render={(c) => (
      <AppTile key={c.id} card={c} icon={p.icons[c.id]} locked={p.locked} onToggle={onToggle} onBlocked={blocked} onSave={onSave} />
    )} />
  );
  let body;
  if (view.empty) {
    body = (
      <div className="tk-gridempty">
        {view.total === 0 && view.layout !== "source" && <span className="tk-rico"><Icon name="check-circle" /></span>}
        {view.total > 0 && <span className="tk-rico q"><Icon name="search-x" /></span>}
        <h3>{view.empty.title}</h3>
        <p>{lineBreaks(view.empty.lines)}</p>
        {view.empty.makeSource && p.onMakeSource && (
          <button type="button" className="tk-btn sec" disabled={p.locked} onClick={p.onMakeSource}>Сделать этот телефон источником</button>
        )}
      </div>
    );
  } else if (view.groups) {
    body = (
      <div className="tk-groups">
        {view.groups.map((s) => {
          const id = sectionElementId(s.key);
          return (
            <section key={s.key} className={"tk-sec " + s.kind} id={id} data-go={s.go} aria-labelledby={id + "-t"}>
              <div className="tk-sec-h">
                <span className={"tk-sec-ic " + s.kind}><Icon name={SECTION_ICONS[s.kind]} /></span>
                <div>
                  <h3 className="tk-sec-t" id={id + "-t"}>
                    {s.title}<span className="tk-num">{s.cards.length}</span>
                    {s.kind === "oth" && s.email && <span className="tk-emchip" title={s.email}><Icon name="lock" size={12} />{shortenEmail(s.email, 32)}</span>}
                    {s.account?.state === "ok" && <span className="tk-gpill ok">вход выполнен</span>}
                  </h3>
                  {s.lines.length > 0 && <p>{lineBreaks(s.lines)}</p>}
                </div>
                {!p.locked && (
                  <div className="tk-sec-acts">
                    {s.account?.state === "login" && p.onLogin && (
                      <button type="button" className="tk-btn sm" disabled={p.loginBusy} onClick={() => p.onLogin!(s.account!.expected)}>Войти</button>
                    )}
                    {s.retry && p.onRetryStore && <button type="button" className="tk-lnk" onClick={p.onRetryStore}><Icon name="rotate" />Проверить снова</button>}
                    {s.selectIds.length > 0 && p.onToggleGroup && (
                      <button type="button" className="tk-lnk" onClick={() => p.onToggleGroup!(s.selectIds)}>{s.allSelected ? "Снять отметки" : "Отметить все"}</button>
                    )}
                  </div>
                )}
              </div>
              {tiles(s.cards)}
            </section>
          );
        })}
      </div>
    );
  } else {
    body = tiles(view.cards);
  }
  return (
    <>
      {body}
      {p.iconNote && (
        <p className="tk-note" role="status">Некоторые иконки не загрузились. <button type="button" className="tk-lnk" onClick={p.onRetryIcons}>Повторить</button></p>
      )}
    </>
  );
}

export interface ListToolbarProps {
  view: ListView;
  query: string;
  locked: boolean;
  onQuery: (q: string) => void;
  onChip: (key: string) => void;
  onSelectMissing: () => void;
  onSelectAll: () => void;
  onClear: () => void;
  onSaveSelected: () => void;
  onAddFromLibrary: () => void;
}

export function ListToolbar(p: ListToolbarProps) {
  const { view } = p;
  return (
    <div className={"tk-tools" + (view.grouped ? " grouped" : "")}>
      <div className="tk-row1">
        <label className="tk-search">
          <Icon name="search" />
          <input type="search" aria-label="Поиск приложения" placeholder="Название приложения" value={p.query} onChange={(e) => p.onQuery(e.target.value)} />
          {p.query && (
            <button type="button" className="tk-clear" aria-label="Очистить поиск" title="Очистить поиск" onClick={() => p.onQuery("")}><Icon name="x" size={14} /></button>
          )}
        </label>
        <div className="tk-chips" role="group" aria-label="Фильтр приложений">
          {view.chips.map((c) => (
            <button key={c.key} type="button" className={"tk-chip" + (view.active === c.key ? " on" : "")} aria-pressed={view.active === c.key}
              title={c.title} onClick={() => p.onChip(c.key)}>
              {c.label} <span className="tk-c">{c.count}</span>
            </button>
          ))}
        </div>
        <span className="tk-sp" />
        <div className="tk-tacts">
          {!view.grouped && (
            <>
              <button type="button" className="tk-lnk" disabled={p.locked || !view.canSelectMissing} onClick={p.onSelectMissing}>Отметить только без App Store</button>
              <button type="button" className="tk-lnk" disabled={p.locked || view.selectAllIds.length === 0} onClick={p.onSelectAll}>Отметить все</button>
              <button type="button" className="tk-lnk" disabled={p.locked || view.selectedCount === 0} onClick={p.onClear}>Снять отметки</button>
            </>
          )}
          {/* In the row from the start, out of sight and reach until something is
              ticked: the first tick must not push the list down under the mouse. */}
          <button type="button" className={"tk-lnk" + (view.selectedCount > 0 ? "" : " tk-held")} disabled={p.locked || view.selectedCount === 0}
            aria-hidden={view.selectedCount > 0 ? undefined : true} tabIndex={view.selectedCount > 0 ? undefined : -1} onClick={p.onSaveSelected}>
            <Icon name="bookmark-plus" />Сохранить отмеченные в библиотеку
          </button>
          <button type="button" className="tk-lnk" disabled={p.locked} onClick={p.onAddFromLibrary}><Icon name="plus" />Добавить из библиотеки</button>
        </div>
      </div>
    </div>
  );
}

export function StartDock({ view, disabled, onStart, cue }: { view: StartBar; disabled: boolean; onStart: () => void; cue: boolean }) {
  const guard = useClickGuard("start");
  const more = useMoreBelowCue(cue);
  const scrollDown = (e: MouseEvent) => {
    e.preventDefault();
    window.scrollBy?.({ top: window.innerHeight * 0.55, behavior: reducedMotion() ? "auto" : "smooth" });
  };
  return (
    <footer className="tk-dock">
      <div className="tk-dock-in">
        <div className="tk-bar-act">
          <div className="tk-dtxt">
            <p className="tk-dsay" aria-live="polite">
              <b className="tk-num">{view.title}</b>
              {view.sub.length > 0 && <span>{lineBreaks(view.sub)}</span>}
            </p>
          </div>
          <div className="tk-dacts">
            {/* In the bar, never over the page: the list's buttons stay uncovered. */}
            {cue && (
              <button type="button" className={"tk-cue" + (more ? "" : " hide")} tabIndex={more ? undefined : -1} aria-hidden={!more || undefined}
                aria-label="Прокрутить к остальным приложениям" title="Ещё приложения" onClick={scrollDown}>
                <Icon name="arrow-down" /><span className="tk-cue-t">Ещё приложения</span>
              </button>
            )}
            <button type="button" className="tk-dbtn primary" disabled={disabled} onClick={guard(onStart)}>
              {view.label}
              {view.count !== null && <span className="tk-cnt tk-num">{view.count}</span>}
              <Icon name="arrow-right" />
            </button>
          </div>
        </div>
      </div>
    </footer>
  );
}

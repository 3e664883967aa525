// The history page: transfers by day in pages of 20, narrowed by a period and
// a search, refreshed while a transfer runs; one transfer opens in detail.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { errorText } from "../bridge/native";
import {
  historyAccountFp, historyTransfer, historyTransfers, tzOffset, type TransferDetail, type TransferPage,
} from "../bridge/history";
import type { PageProps } from "../frame/pages";
import { useOptionalAppleSession } from "../session/AppleSession";
import { modelsMatchingName } from "../transfer/wording";
import { PeriodPicker } from "./PeriodPicker";
import { HIcon, Spinner } from "./parts";
import { TransferDetails } from "./TransferDetails";
import { TransferRow } from "./TransferRow";
import { countText, dayHeading, dayKey, TRANSFER_FORMS, type DayRange, type Login, type PeriodKey } from "./wording";
import "./history.css";

export const PAGE_SIZE = 20;
export const LIVE_REFRESH_MS = 3000;
const SEARCH_DELAY_MS = 250;

export interface ListQuery {
  from: string | null;
  to: string | null;
  q: string;
  accountFp: string | null;
}

export function fetchTransfers(query: ListQuery, before: string | null, limit = PAGE_SIZE): Promise<TransferPage> {
  return historyTransfers({ ...query, models: modelsMatchingName(query.q), before, limit, tzOffset: tzOffset() });
}

// A refresh asks for the first page again; what it answers replaces the shown
// transfers by key, and what the user paged in beyond it stays.
export function mergeRefresh(shown: TransferPage | null, fresh: TransferPage): TransferPage {
  if (!shown) return fresh;
  const keys = new Set(fresh.transfers.map((t) => t.key));
  const rest = shown.transfers.filter((t) => !keys.has(t.key));
  if (rest.length === 0) return fresh;
  return { ...fresh, transfers: [...fresh.transfers, ...rest], days: { ...shown.days, ...fresh.days }, next: shown.next };
}

function morePage(shown: TransferPage, more: TransferPage): TransferPage {
  const keys = new Set(shown.transfers.map((t) => t.key));
  return { ...more, transfers: [...shown.transfers, ...more.transfers.filter((t) => !keys.has(t.key))], days: { ...shown.days, ...more.days } };
}

// `shown` follows the header in and out of the page: each time it mounts anew,
// the new boxes are measured and watched.
export function useHeaderWrap(head: RefObject<HTMLElement | null>, title: RefObject<HTMLElement | null>, picker: RefObject<HTMLElement | null>, shown = true): boolean {
  const [wrapped, setWrapped] = useState(false);
  useLayoutEffect(() => {
    if (!shown) return;
    const measure = () => {
      const h = head.current;
      const t = title.current;
      const p = picker.current;
      if (!h || !t || !p) return;
      const room = h.clientWidth - t.offsetWidth - 28;
      setWrapped(room < 2 * p.offsetWidth + 14);
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    for (const el of [head.current, title.current, picker.current]) if (el) observer.observe(el);
    return () => observer.disconnect();
  }, [head, title, picker, shown]);
  return wrapped;
}

type Paging = "idle" | "loading" | "error";

export function HistoryScreen({ onTransfer }: Pick<PageProps, "onTransfer">) {
  const session = useOptionalAppleSession();
  const account = session?.account ?? null;
  const [preset, setPreset] = useState<PeriodKey>("all");
  const [range, setRange] = useState<DayRange | null>(null);
  const [search, setSearch] = useState("");
  const [login, setLogin] = useState<Login | null>(null);
  const [page, setPage] = useState<TransferPage | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [paging, setPaging] = useState<Paging>("idle");
  const [openKey, setOpenKey] = useState<string | null>(null);
  const [detail, setDetail] = useState<TransferDetail | null>(null);
  const [detailError, setDetailError] = useState<string | null>(null);

  const counter = useRef(0);
  const loadingKey = useRef<string | null>(null);
  const pageRef = useRef(page);
  pageRef.current = page;
  const pagingRef = useRef(paging);
  pagingRef.current = paging;
  const rootRef = useRef<HTMLDivElement>(null);
  const headRef = useRef<HTMLDivElement>(null);
  const titleRef = useRef<HTMLDivElement>(null);
  const pickerRef = useRef<HTMLDivElement>(null);
  const wrapped = useHeaderWrap(headRef, titleRef, pickerRef, openKey === null);

  const today = dayKey(new Date());
  const needle = search.trim().toLowerCase();
  const accountFp = login && search.includes("@") && login.email.toLowerCase().includes(needle) ? login.fp : null;
  const query: ListQuery = { from: range?.from ?? null, to: range?.to ?? null, q: search, accountFp };
  const queryRef = useRef(query);
  queryRef.current = query;

  // The signed-in Apple ID as the journal fingerprints it.
  const email = account?.available ? (account.email ?? null) : null;
  const hash = account?.available ? (account.emailHash ?? null) : null;
  const fpGeneration = useRef(0);
  useEffect(() => {
    const generation = ++fpGeneration.current;
    if (!email || !hash) {
      setLogin(null);
      return;
    }
    historyAccountFp(hash).then(
      (fp) => {
        if (fpGeneration.current === generation) setLogin(typeof fp === "string" && fp ? { email, fp } : null);
      },
      () => undefined,
    );
  }, [email, hash]);

  const loadList = useCallback((refresh: boolean) => {
    const mine = ++counter.current;
    const shown = pageRef.current;
    if (!refresh) {
      setListError(null);
      setPage(null);
      setPaging("idle");
    }
    const limit = refresh && shown ? Math.min(100, Math.max(PAGE_SIZE, shown.transfers.length)) : PAGE_SIZE;
    fetchTransfers(queryRef.current, null, limit).then(
      (answer) => {
        if (counter.current !== mine) return;
        setPage(refresh ? mergeRefresh(pageRef.current, answer) : answer);
        setListError(null);
        setPaging("idle");
      },
      (error) => {
        if (counter.current === mine && !refresh) setListError(errorText(error));
      },
    );
  }, []);

  useEffect(() => {
    if (search === "") {
      loadList(false);
      return;
    }
    const timer = setTimeout(() => loadList(false), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [preset, range?.from, range?.to, search, accountFp, loadList]);

  const loadMore = () => {
    const shown = pageRef.current;
    if (!shown?.next || pagingRef.current === "loading") return;
    const mine = counter.current;
    setPaging("loading");
    fetchTransfers(queryRef.current, shown.next).then(
      (more) => {
        if (counter.current !== mine) {
          setPaging("idle");
          return;
        }
        setPage((current) => (current ? morePage(current, more) : more));
        setPaging("idle");
      },
      () => setPaging(counter.current === mine ? "error" : "idle"),
    );
  };

  const loadDetail = useCallback((key: string, refresh: boolean) => {
    loadingKey.current = key;
    historyTransfer(key).then(
      (answer) => {
        if (loadingKey.current === key) setDetail(answer);
      },
      (error) => {
        if (loadingKey.current === key && !refresh) setDetailError(errorText(error));
      },
    );
  }, []);

  const openTransfer = (key: string) => {
    setOpenKey(key);
    setDetail(null);
    setDetailError(null);
    loadDetail(key, false);
    const scroller = rootRef.current?.closest(".main, main");
    if (scroller) scroller.scrollTop = 0;
    document.documentElement.scrollTop = 0;
  };

  const back = () => {
    loadingKey.current = null;
    setOpenKey(null);
    setDetail(null);
    setDetailError(null);
    loadList(true);
  };

  const live = openKey !== null ? detail?.summary.state === "live" : (page?.transfers.some((t) => t.state === "live") ?? false);
  const shownCount = page?.transfers.length ?? 0;
  useEffect(() => {
    if (!live) return;
    const timer = setInterval(() => {
      if (document.hidden) return;
      if (openKey !== null) loadDetail(openKey, true);
      else if (document.activeElement?.id !== "hq" && pagingRef.current !== "loading") loadList(true);
    }, LIVE_REFRESH_MS);
    return () => clearInterval(timer);
  }, [live, openKey, shownCount, paging, loadDetail, loadList]);

  const pick = (p: PeriodKey, r: DayRange | null) => {
    setPreset(p);
    setRange(r);
  };

  let body;
  if (openKey !== null) {
    if (detail) {
      body = <TransferDetails detail={detail} login={login} onBack={back} />;
    } else {
      body = (
        <>
          <button type="button" className="h-back" onClick={back}><HIcon name="left" />История</button>
          {detailError !== null ? (
            <div className="tk-block tk-hstate">
              <HIcon name="alert" size={28} />
              <h3>Не удалось открыть перенос</h3>
              <p>{detailError}</p>
              <button type="button" className="tk-hbtn" onClick={() => openTransfer(openKey)}>Повторить</button>
            </div>
          ) : (
            <div className="tk-mut tk-hwait"><HIcon name="loader" className="spinning" />Открываем перенос…</div>
          )}
        </>
      );
    }
    return <div ref={rootRef} className="content live-content unified-workspace tk-libpage tk-histpage">{body}</div>;
  }

  return (
    <div ref={rootRef} className="content live-content unified-workspace tk-libpage tk-histpage">
      <div ref={headRef} className={"h-head" + (wrapped ? " wrapped" : "")}>
        <div ref={titleRef} className="h-title">
          <h1>История</h1>
          <p>Что и на какой iPhone переносили с этого компьютера.</p>
        </div>
        <div className="h-tools">
          <div ref={pickerRef}>
            <PeriodPicker preset={preset} range={range} today={today} onPick={pick} />
          </div>
          <label className="h-search">
            <HIcon name="search" />
            <input id="hq" type="search" placeholder="Номер, iPhone, приложение, Apple ID" aria-label="Поиск в истории" autoComplete="off"
              value={search} onChange={(e) => setSearch(e.target.value)} />
            {search !== "" && (
              <button type="button" className="h-clear" aria-label="Очистить поиск" onClick={() => setSearch("")}><HIcon name="x" size={14} /></button>
            )}
          </label>
        </div>
      </div>
      <ListBody page={page} listError={listError} paging={paging} search={search} preset={preset} today={today} login={login}
        onRetry={() => loadList(false)} onTransfer={onTransfer} onAll={() => pick("all", null)} onMore={loadMore} onOpen={openTransfer} />
    </div>
  );
}

const damagedLine = (n: number) => "Повреждённых записей: " + n + ". Они не показаны.";

function ListBody({ page, listError, paging, search, preset, today, login, onRetry, onTransfer, onAll, onMore, onOpen }: {
  page: TransferPage | null; listError: string | null; paging: Paging; search: string; preset: PeriodKey; today: string; login: Login | null;
  onRetry: () => void; onTransfer: () => void; onAll: () => void; onMore: () => void; onOpen: (key: string) => void;
}) {
  if (listError !== null)
    return (
      <div className="tk-block tk-hstate">
        <HIcon name="alert" size={28} />
        <h3>Не удалось открыть историю</h3>
        <p>{listError}</p>
        <button type="button" className="tk-hbtn" onClick={onRetry}>Повторить</button>
      </div>
    );
  if (page === null) return <div className="tk-mut tk-hwait"><HIcon name="loader" className="spinning" />Открываем историю…</div>;
  if (!page.any)
    return (
      <div className="tk-block tk-hstate">
        <span className="tk-hph lg"><HIcon name="history" size={28} /></span>
        <h3>Переносов пока не было</h3>
        <p>Каждый перенос появится здесь:<br />телефон, время и что установилось.</p>
        {page.unreadable > 0 && <p>{damagedLine(page.unreadable)}</p>}
        <button type="button" className="tk-hbtn primary" onClick={onTransfer}>К переносу<HIcon name="arrow" /></button>
      </div>
    );
  if (page.transfers.length === 0)
    return (
      <div className="h-emptybox">
        <b>{search !== "" ? "Ничего не найдено" : "За эти дни переносов нет"}</b>
        <span>{search !== "" ? "Попробуйте номер переноса, модель iPhone или название приложения." : "Выберите другие даты."}</span>
        {preset !== "all" && <button type="button" className="h-lnk" onClick={onAll}>Показать всё время</button>}
      </div>
    );

  const days: string[] = [];
  for (const t of page.transfers) if (!days.includes(t.day)) days.push(t.day);
  const shown = page.transfers.length;
  return (
    <>
      {days.map((day) => (
        <section key={day} className="h-group">
          <div className="h-day">
            <span>{dayHeading(day, today)}</span>
            <span>{countText(page.days[day] ?? 0, TRANSFER_FORMS)}</span>
          </div>
          <div className="tk-block h-list">
            {page.transfers.filter((t) => t.day === day).map((t) => (
              <TransferRow key={t.key} summary={t} login={login} onOpen={onOpen} />
            ))}
          </div>
        </section>
      ))}
      <div className="h-morerow">
        <span>{"Показано " + shown + " из " + page.total}</span>
        {page.next !== null && (
          <button type="button" className="tk-hbtn" disabled={paging === "loading"} onClick={onMore}>
            {paging === "loading" ? <><Spinner />Загружаем…</> : "Показать ещё " + Math.min(PAGE_SIZE, page.total - shown)}
          </button>
        )}
        {paging === "error" && <span className="tk-lerr"><HIcon name="alert" size={14} />Не удалось загрузить. Попробуйте ещё раз.</span>}
        {page.unreadable > 0 && <span>{damagedLine(page.unreadable)}</span>}
      </div>
      <p className="h-foot">Одна запись — один перенос: один iPhone за один день. Все попытки за день собраны внутри.</p>
    </>
  );
}

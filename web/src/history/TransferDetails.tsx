// One transfer in detail: the phones, how each application ended, every
// attempt of the day, and per application its steps and a diagnosis.
import { Fragment, useState } from "react";
import type { HistoryAccount, HistoryStep, HistoryStop, RunItem, RunView, StatusCounts, TransferDetail } from "../bridge/history";
import { PhoneFigure } from "../transfer/PhonesPanel";
import type { Dot } from "../transfer/views";
import { AppIconChip, HIcon, OriginIcon, Pill, StatusBar, ToneDot } from "./parts";
import {
  accountText, ATTEMPT_FORMS, attemptStopSummary, blockedText, cancelledText, countText, dayLabel, dayKey, deviceLabel, diagnosis,
  diagnosisTitle, effectiveCode, ERROR_FORMS, isStoreRefusal, originLabel, sizeText, stateLook, STEP_LABELS, stopWord, storeLine,
  timeText, viewStatus, type Login, type Tone, type ViewStatus,
} from "./wording";

type Status = ViewStatus | null;

const ALL_INSTALLED: Dot[] = Array(8).fill("inst");

// Helpers over the attempts of one transfer

const isBlocked = (run: RunView): boolean => run.kind === "blocked";

export const itemInAttempt = (detail: TransferDetail, bundleId: string, index: number): RunItem | null =>
  detail.attempts[index]?.items.find((i) => i.bundleId === bundleId) ?? null;

export function statusInAttempt(detail: TransferDetail, bundleId: string, index: number): Status {
  const item = itemInAttempt(detail, bundleId, index);
  if (!item) return null;
  return isBlocked(detail.attempts[index]) ? "none" : viewStatus(item.status);
}

export function latestItem(detail: TransferDetail, bundleId: string): RunItem | null {
  let first: RunItem | null = null;
  for (let i = detail.attempts.length - 1; i >= 0; i--) {
    const item = itemInAttempt(detail, bundleId, i);
    if (!item) continue;
    if (!isBlocked(detail.attempts[i])) return item;
    first = item;
  }
  return first;
}

export function dominantBuyAccount(attempts: RunView[]): HistoryAccount | null {
  const seen = new Map<string, { account: HistoryAccount; count: number }>();
  for (const run of attempts)
    for (const item of run.items) {
      if ((item.from ?? "src") !== "src" || !item.buy) continue;
      const entry = seen.get(item.buy.mask) ?? { account: item.buy, count: 0 };
      entry.count++;
      seen.set(item.buy.mask, entry);
    }
  let best: { account: HistoryAccount; count: number } | null = null;
  for (const entry of seen.values()) if (!best || entry.count > best.count) best = entry;
  return best?.account ?? null;
}

export function itemBuyAccount(item: RunItem | null, source: HistoryAccount | null): HistoryAccount | null {
  if (!item) return null;
  if (item.buy) return item.buy;
  // The account an application was taken under is the one its row used: with
  // that record's fingerprint it is told as the other rows are.
  if (item.account) return item.use?.mask === item.account ? item.use : { mask: item.account };
  return (item.from ?? "src") === "src" ? source : null;
}

export const differentBuyAccount = (item: RunItem | null, use: HistoryAccount | null | undefined): boolean =>
  !!item?.buy?.fp && !!use?.fp && item.buy.fp !== use.fp;

function lastStepTime(item: RunItem | null, status: Status): number | null {
  if (!item?.steps?.length || (status !== "installed" && status !== "failed" && status !== "skipped")) return null;
  return Math.max(...item.steps.map((s) => s.at));
}

export interface StepEntry {
  label: string;
  tone: "ok" | "bad" | "live" | "no";
  at: number | null;
}

// The steps an application went through in one attempt, named in the order they happen.
export function stepsOf(item: RunItem | null, status: Status, attempt: RunView | null): StepEntry[] {
  const steps = item?.steps ?? [];
  const has = (name: string) => steps.some((s) => s.step === name);
  const fromFile = !!item?.fromFile || has("file");
  const pinned = !fromFile && has("download_pinned");
  const first = fromFile ? "file" : "download";
  const names = [first, ...(pinned ? ["download_pinned"] : []), "verify", "install", "check"];
  const size = sizeText(item?.size);
  const label = (name: string): string => {
    let text = name === "download" && pinned ? "Скачивание последней версии" : STEP_LABELS[name];
    if (name === "download_pinned" && item?.version) text += " · " + item.version;
    if ((name === "download" || name === "file") && size) text += " · " + size;
    return text;
  };
  if (!attempt || isBlocked(attempt) || status === "none" || status === null) return names.map((n) => ({ label: label(n), tone: "no", at: null }));
  if (!attempt.kind) return [];
  const recorded = new Map<string, HistoryStep>();
  for (const s of steps) recorded.set(s.step === "file" || s.step === "download" ? first : s.step, s);
  if (status === "skipped") return [{ label: "Уже было на телефоне, не ставили", tone: "ok", at: recorded.get("check")?.at ?? null }];
  const word = stopWord(attempt.stop?.code) ?? stopWord(item?.errorCode);
  let liveGiven = false;
  return names.map((name): StepEntry => {
    const step = recorded.get(name);
    if (step) return { label: label(name) + (step.stopped && word ? " · " + word : ""), tone: step.ok ? "ok" : "bad", at: step.at };
    if (status === "installing" && !liveGiven) {
      liveGiven = true;
      return { label: label(name), tone: "live", at: null };
    }
    return { label: label(name), tone: "no", at: null };
  });
}

function countsOf(detail: TransferDetail): StatusCounts {
  const c: StatusCounts = { all: detail.apps.length, installed: 0, skipped: 0, failed: 0, cancelled: 0, pending: 0, installing: 0, none: 0 };
  for (const app of detail.apps) if (app.status in c && app.status !== "all") c[app.status as Exclude<keyof StatusCounts, "all">]++;
  return c;
}

export function AttemptButton({ attempt, index, pressed, onPick }: { attempt: RunView; index: number; pressed: boolean; onPick: () => void }) {
  let head: string;
  let line: string;
  let tone: Tone;
  if (isBlocked(attempt)) {
    head = "Не началась";
    line = blockedText(attempt);
    tone = attempt.stop?.code === "user_stopped" ? "mute" : "bad";
  } else {
    const installed = attempt.items.filter((i) => i.status === "installed").length;
    const problems = attempt.items.filter((i) => i.status === "failed" || i.status === "unavailable").length;
    head = attempt.running ? "Идёт сейчас" : installed + " из " + attempt.items.length + " установлено";
    const summary = attemptStopSummary(attempt);
    if (summary) {
      line = summary.text;
      tone = summary.tone;
    } else {
      line = problems > 0 ? countText(problems, ERROR_FORMS) : attempt.running ? installed + " готово" : attempt.outcome === "failed" ? "Не всё установлено" : "Без ошибок";
      tone = attempt.running ? "live" : problems > 0 || attempt.outcome === "failed" ? "warn" : "ok";
    }
  }
  return (
    <button type="button" className="h-att" aria-pressed={pressed} onClick={onPick}>
      <span className="t"><span>Попытка {index + 1}</span><span>{timeText(attempt.startedAt)}</span></span>
      <span className="h"><ToneDot tone={tone} />{head}</span>
      <span className="d">{line}</span>
    </button>
  );
}

export function AppStateCell({ state, item, index, many, stop }: { state: Status; item: RunItem | null; index: number; many: boolean; stop: HistoryStop | null }) {
  const mark = many && index >= 0 ? <small>попытка {index + 1}</small> : null;
  if (state === "installing") return <span className="h-s live"><span className="tk-spin" aria-hidden="true" />Устанавливается</span>;
  if (state === "failed") {
    const title = diagnosisTitle(effectiveCode(item), item?.status);
    return <span className="h-s bad" title={title}><ToneDot tone="bad" />{title}{mark}</span>;
  }
  if (state === "installed") return <span className="h-s ok"><ToneDot tone="ok" />Установлено{mark}</span>;
  const userSkipped = item?.errorCode === "user_skipped";
  let text: string;
  if (state === "skipped") text = "Уже было на телефоне";
  else if (state === "cancelled") {
    if (item?.status === "account_skipped") text = userSkipped ? "Пропущено" : "Вход отменён";
    else text = item ? cancelledText(item, stop) : "Отменено";
  } else if (state === "pending") text = "В очереди";
  else if (state === "none") text = userSkipped ? "Пропущено" : "Не началось";
  else text = "Не входило в попытку";
  const tone = state === "none" && !userSkipped ? " bad" : " mute";
  return <span className={"h-s" + tone} title={text}>{text}{mark}</span>;
}

export function AppDetail({ detail, bundleId, state, index, login }: { detail: TransferDetail; bundleId: string; state: Status; index: number; login: Login | null }) {
  const attempt = index >= 0 ? (detail.attempts[index] ?? null) : null;
  const item = itemInAttempt(detail, bundleId, index);
  const latest = latestItem(detail, bundleId);
  const summary = detail.summary;
  const sourceAccount = dominantBuyAccount(detail.attempts);
  const useAccount = item?.use ?? summary.login;
  const useText = accountText(useAccount, login);
  const buyText = accountText(item?.buy, login);
  const purchaseText = accountText(itemBuyAccount(latest, sourceAccount), login);
  const many = detail.attempts.length > 1;
  const steps = stepsOf(item, state, attempt);
  const fromSrc = (latest?.from ?? "src") === "src";
  const source = summary.source;
  const code = effectiveCode(item);

  let diag: { title: string; lines: string[] } | null = null;
  if (state === "failed") {
    let laterAttempt: number | null = null;
    for (let i = index + 1; i < detail.attempts.length; i++)
      if (statusInAttempt(detail, bundleId, i) === "installed") {
        laterAttempt = i + 1;
        break;
      }
    diag = diagnosis(code, item?.status, {
      source: fromSrc && source ? deviceLabel(source) : null, buy: buyText, buySure: !!item?.buy?.fp, use: useText,
      stub: latest?.from === "stub", laterAttempt, reason: item?.reason ?? null, stop: attempt?.stop ?? null,
    });
    const store = storeLine(item ?? latest);
    if (store?.why && isStoreRefusal(code)) diag = { ...diag, lines: [...diag.lines, store.text + ".", store.why] };
  }
  const versionOf = item ?? latest;
  const store = storeLine(item ?? latest);
  const version = versionOf?.version
    ? versionOf.version + (versionOf.versionFrom === "phone" ? " · с телефона" : versionOf.versionFrom ? " · последняя" : "")
    : "—";

  return (
    <div className="h-detail">
      <div>
        <h4>Ход установки{many && index >= 0 ? " · попытка " + (index + 1) : ""}</h4>
        {steps.length > 0 ? (
          <ol className="h-steps">
            {steps.map((s, i) => (
              <li key={i} className={"s-" + s.tone}>
                <span className="c">{s.tone === "ok" ? <HIcon name="check" size={11} /> : s.tone === "bad" ? <HIcon name="x" size={11} /> : null}</span>
                <span>{s.label}</span>
                <time>{timeText(s.at)}</time>
              </li>
            ))}
          </ol>
        ) : (
          <p className="h-old">Ход установки не сохранялся: перенос сделан прежней версией программы.</p>
        )}
        {diag && (
          <div className="h-notice bad h-diag">
            <b>{diag.title}</b>
            {diag.lines.map((l, i) => (
              <p key={i}>{l}</p>
            ))}
          </div>
        )}
      </div>
      <div>
        <h4>Приложение</h4>
        <dl className="h-kv">
          <dt>Откуда</dt>
          <dd>{originLabel(latest?.from) + (fromSrc && source ? " · " + deviceLabel(source) : "")}</dd>
          {store && (
            <>
              <dt>App Store</dt>
              <dd>{store.text}</dd>
            </>
          )}
          <dt>Версия</dt>
          <dd>{version}</dd>
          <dt>Размер</dt>
          <dd>{latest?.size ? Math.round(latest.size / 1e6) + " МБ" : "—"}</dd>
          <dt>Apple ID покупки</dt>
          <dd>{purchaseText ?? "—"}{differentBuyAccount(latest, useAccount) && <span className="h-flag">другой</span>}</dd>
          <dt>Ставили под</dt>
          <dd>{useText ?? "—"}</dd>
        </dl>
      </div>
    </div>
  );
}

export function TransferDetails({ detail, login, onBack }: { detail: TransferDetail; login: Login | null; onBack: () => void }) {
  const [view, setView] = useState<"final" | number>("final");
  const [problemsOnly, setProblemsOnly] = useState(false);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const { summary, attempts, apps } = detail;
  const today = dayKey(new Date());
  const counts = countsOf(detail);
  const live = summary.state === "live";
  const look = stateLook(summary.state, summary.stopCode, counts.failed);
  const sourceAccount = dominantBuyAccount(attempts);
  const otherApps = summary.source && sourceAccount
    ? apps.map((a) => latestItem(detail, a.bundleId)).filter((i): i is RunItem => !!i && (i.from ?? "src") === "src" && !!i.buy && i.buy.mask !== sourceAccount.mask)
    : [];
  const origins = ([["src", " со старого iPhone"], ["stub", " из заглушек"], ["lib", " из библиотеки"]] as const)
    .filter(([k]) => summary.from[k] > 0).map(([k, text]) => summary.from[k] + text).join(" · ");
  const many = attempts.length > 1;

  const pickView = (v: "final" | number) => {
    setView(v);
    setExpanded(new Set());
  };

  const selected = view === "final" ? null : (attempts[view] ?? null);
  const stateOf = (bundleId: string): { state: Status; index: number } => {
    if (view === "final") {
      const app = apps.find((a) => a.bundleId === bundleId);
      return { state: (app?.status ?? null) as Status, index: app?.attempt ?? -1 };
    }
    return { state: statusInAttempt(detail, bundleId, view), index: view };
  };
  const problem = (s: Status) => s === "failed" || s === "none";
  let listed = apps.map((a) => a.bundleId);
  if (selected && !isBlocked(selected)) listed = listed.filter((b) => selected.items.some((i) => i.bundleId === b));
  const problemCount = listed.filter((b) => problem(stateOf(b).state)).length;
  if (problemsOnly) listed = listed.filter((b) => problem(stateOf(b).state));

  let notice = null;
  if (selected && isBlocked(selected)) {
    notice = (
      <div className="h-notice bad">
        <b>Попытка {(view as number) + 1} не дошла до установки</b>
        <p>{blockedText(selected) + "."}<br />Приложения были выбраны, но ничего не скачивалось.</p>
      </div>
    );
  } else if (view === "final" && apps.length > 0 && apps.every((a) => a.status === "none")) {
    const blocked = [...attempts].reverse().find(isBlocked) ?? attempts[attempts.length - 1];
    notice = (
      <div className="h-notice bad">
        <b>Перенос не начался</b>
        <p>{(blocked ? blockedText(blocked) : "") + "."}<br />Приложения были выбраны, но ничего не скачивалось.</p>
      </div>
    );
  } else if (view === "final" && otherApps.length > 0 && counts.failed > 0) {
    notice = (
      <div className="h-notice warn">
        <b>На старом iPhone несколько Apple ID</b>
        <p>
          {otherApps.map((i) => i.name).join(", ") + " — под " + accountText(otherApps[0].buy, login) + "."}
          <br />
          {"Ставили под " + (accountText(summary.login, login) ?? "—") + "."}
        </p>
      </div>
    );
  }

  const copyNumber = () => {
    const text = "№ " + summary.number;
    try {
      navigator.clipboard?.writeText(text).catch(() => undefined);
    } catch {
      // no clipboard: nothing to tell the user
    }
  };

  const target = deviceLabel(summary.target);
  const heading = summary.source ? deviceLabel(summary.source) + " → " + target : target;
  const counters: [number, string, string][] = [
    [counts.all, "Выбрано", ""],
    [counts.installed, "Установлено", "c-ok"],
    live ? [counts.installing + counts.pending, "Осталось", "c-live"] : [counts.skipped, "Уже было", "c-warn"],
    [counts.failed + counts.none, "Ошибки", "c-bad"],
    [counts.cancelled, "Отменено", ""],
  ];

  return (
    <>
      <button type="button" className="h-back" onClick={onBack}><HIcon name="left" />История</button>
      <div className="tk-block h-hero">
        <div className="h-pair">
          {summary.source && (
            <>
              <span className="h-mini src"><PhoneFigure kind="source" small dots={ALL_INSTALLED} label={deviceLabel(summary.source)} /></span>
              <span className="h-arrow"><HIcon name="arrow" /></span>
            </>
          )}
          <span className="h-mini"><PhoneFigure kind="target" small dots={ALL_INSTALLED} label={target} /></span>
        </div>
        <div className="h-herotext">
          <h2>{heading}</h2>
          <div className="h-sub">
            <Pill tone={look.tone}>{look.text}</Pill>
            <span>{counts.installed + " из " + counts.all + " установлено" + (look.manual ? " · остановлено вручную" : "")}</span>
          </div>
          <StatusBar counts={counts} live={live} />
        </div>
        {summary.number !== null ? (
          <div className="h-num">
            <b>№ {summary.number}</b>
            <small>Номер переноса</small>
            <button type="button" className="h-lnk" onClick={copyNumber}>Скопировать</button>
          </div>
        ) : (
          <div className="h-num" />
        )}
        <dl className="h-facts">
          <div><dt>Время</dt><dd>{dayLabel(summary.day, today) + ", " + timeText(summary.startedAt) + (summary.finishedAt !== null ? "–" + timeText(summary.finishedAt) : " · идёт")}</dd></div>
          <div><dt>Откуда приложения</dt><dd>{origins ? origins[0].toLocaleUpperCase("ru") + origins.slice(1) : "—"}</dd></div>
          {summary.source && (
            <div>
              <dt>Apple ID на старом iPhone</dt>
              <dd>{accountText(sourceAccount, login) ?? "—"}{otherApps.length > 0 && <span className="h-flag">{"+" + otherApps.length + " под другим"}</span>}</dd>
            </div>
          )}
          <div><dt>Вход при установке</dt><dd>{accountText(summary.login, login) ?? "—"}</dd></div>
        </dl>
        <div className="h-counts">
          {counters.map(([n, caption, cls]) => (
            <div key={caption} className={n !== 0 && cls ? cls : undefined}>
              <b className="num">{n}</b>
              <span>{caption}</span>
            </div>
          ))}
        </div>
      </div>

      {(many || (attempts[0] && (isBlocked(attempts[0]) || attempts[0].stop))) && (
        <>
          <div className="h-sec"><h3>Попытки</h3></div>
          <div className="h-tl">
            <button type="button" className="h-att" aria-pressed={view === "final"} onClick={() => pickView("final")}>
              <span className="t"><span>Итог</span><span>{countText(attempts.length, ATTEMPT_FORMS)}</span></span>
              <span className="h"><ToneDot tone={look.tone} />{counts.installed + " из " + counts.all + " на телефоне"}</span>
              <span className="d">Последнее состояние каждого приложения</span>
            </button>
            {attempts.map((a, i) => (
              <AttemptButton key={a.id} attempt={a} index={i} pressed={view === i} onPick={() => pickView(i)} />
            ))}
          </div>
        </>
      )}

      {notice}

      <div className="h-sec">
        <h3>Приложения{view !== "final" ? " · попытка " + (view + 1) : ""}</h3>
        {(problemCount > 0 || problemsOnly) && (
          <button type="button" className="h-toggle" aria-pressed={problemsOnly} onClick={() => setProblemsOnly(!problemsOnly)}>
            <span className="h-sw" />
            {"Только проблемные · " + problemCount}
          </button>
        )}
      </div>
      <div className="tk-block h-tbl">
        <div className="h-tr th">
          <span>Приложение</span><span>Apple ID покупки</span><span>Откуда</span><span>Состояние</span><span>Время</span><span />
        </div>
        {listed.length === 0 && <div className="h-empty">Проблемных приложений нет.</div>}
        {listed.map((bundleId) => {
          const { state, index } = stateOf(bundleId);
          const item = itemInAttempt(detail, bundleId, index);
          const latest = latestItem(detail, bundleId);
          const open = expanded.has(bundleId);
          const buy = accountText(itemBuyAccount(latest, sourceAccount), login) ?? "—";
          const toggle = () => {
            const next = new Set(expanded);
            if (open) next.delete(bundleId);
            else next.add(bundleId);
            setExpanded(next);
          };
          return (
            <Fragment key={bundleId}>
              <button type="button" className={"h-tr" + (open ? " open" : "")} aria-expanded={open} onClick={toggle}>
                <span className="h-app">
                  <AppIconChip item={latest ?? { bundleId, name: bundleId }} big dim={state === null || state === "none" || state === "pending" || state === "cancelled"} />
                  <b title={latest?.name ?? bundleId}>{latest?.name ?? bundleId}</b>
                </span>
                <span className="h-c2 h-acc" title={buy}>
                  <span className="h-acct">{buy}</span>
                  {differentBuyAccount(latest, item?.use ?? summary.login) && <span className="h-flag">другой</span>}
                </span>
                <span className="h-c2 h-from2">
                  <span><OriginIcon from={latest?.from} />{originLabel(latest?.from)}</span>
                  {latest?.store === true && <small>Есть в App Store</small>}
                </span>
                <AppStateCell state={state} item={item} index={index} many={many} stop={attempts[index]?.stop ?? null} />
                <span className="h-c2">{timeText(lastStepTime(item, state))}</span>
                <span className="h-chev"><HIcon name="right" /></span>
              </button>
              {open && <AppDetail detail={detail} bundleId={bundleId} state={state} index={index} login={login} />}
            </Fragment>
          );
        })}
      </div>
    </>
  );
}

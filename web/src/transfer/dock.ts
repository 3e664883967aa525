// What the dock of an open transfer queue says and offers, from the run's state.
import type { AppleAccount, DownloadProgress } from "../bridge";
import {
  accountKey, accountLabelOrOther, compareAccounts, knownAccountEmail, purchaseAccountOf,
  underOtherAccountPhrase, underPurchaseAccountPhrase, type PurchaseAccount,
} from "./purchaseAccount";
import { overallPercent, rowDownloadPercent, runSummary, type RunRow, type SummaryInfo } from "./runRows";
import type { SavedOffer } from "./runner";
import { pluralRu } from "./wording";

export type DockAction = "start" | "stop" | "done" | "files" | "login" | "other" | "skip" | "logoutDone";

export interface DockButton {
  label: string;
  action: DockAction;
  disabled?: boolean;
  count?: number | null;
  kind?: "primary" | "sec";
}

export interface DockView {
  phase: "prepare" | "work" | "stopping" | "login" | "done";
  title: string;
  sub: string[];
  now: string | null;
  percent: number | null;
  error: string | null;
  done: "ok" | "stop" | "warn" | null;
  primary: DockButton;
  secondary?: DockButton;
  alt?: DockButton;
  back: boolean;
  deleteFiles?: { count: number; bytes: number };
  logout: boolean;
}

export interface DockInput {
  rows: RunRow[];
  progress: DownloadProgress | null;
  running: boolean;
  stopping: boolean;
  finished: boolean;
  error: string;
  loginPending: boolean;
  awaitingAccount: PurchaseAccount | null;
  ready: boolean;
  targetAccessible: boolean;
  preferenceSaving: boolean;
  authenticating: boolean;
  choice: SavedOffer | null;
  accountFiles: { count: number; bytes: number } | null;
  reminder: string[];
  switchTo: { email: string | null; signed: boolean } | null;
  tryCurrent: AppleAccount | null;
  account: AppleAccount | null;
  result: Omit<SummaryInfo, "error" | "reminder">;
}

const waitingFor = (rows: RunRow[], expected: PurchaseAccount | null) =>
  rows.filter((r) => r.phase === "queued" && accountKey(purchaseAccountOf(r.app)) === accountKey(expected));

export function dockView(i: DockInput): DockView {
  const n = i.rows.length;
  const percent = overallPercent(i.rows, i.progress);
  const base = { now: null, error: i.error || null, done: null, back: false, logout: false } as const;
  const signed = !!i.account?.available;
  if (i.finished && !i.running) {
    const s = runSummary(i.rows, { ...i.result, error: i.error, reminder: i.reminder });
    const head = { ...base, phase: "done" as const, title: s.title, sub: s.sub, percent: null, done: s.icon };
    if (s.kind === "done" && signed && i.accountFiles?.count && !i.result.loggedOut) {
      return { ...head, deleteFiles: i.accountFiles, primary: { label: "Выйти и завершить", action: "logoutDone", kind: "primary" },
        secondary: { label: "Остаться в аккаунте", action: "done" } };
    }
    return { ...head, primary: { label: s.kind === "done" ? "Готово" : "Закрыть", action: "done", kind: "primary" }, logout: s.kind !== "done" && signed };
  }
  if (i.running && i.stopping) {
    return { ...base, phase: "stopping", title: "Останавливаем…", sub: ["Завершаем текущий шаг.", "Готовые приложения останутся на телефоне."], percent,
      primary: { label: "Останавливаем…", action: "stop", disabled: true, kind: "sec" } };
  }
  if (i.running && i.loginPending && i.choice) {
    const one = i.choice.count === 1;
    return { ...base, phase: "login", title: "Сохранённые файлы: " + i.choice.count, percent,
      sub: [(one ? "Скачан" : "Скачаны") + " под " + i.choice.email + ".", "Поставим " + (one ? "его" : "их") + " без входа в Apple ID.", "На телефоне приложение попросит войти в этот аккаунт."],
      primary: { label: "Поставить из файлов", action: "files", count: i.choice.count, kind: "primary" }, secondary: { label: "Войти в Apple ID", action: "login" } };
  }
  if (i.running && i.loginPending && i.tryCurrent && i.awaitingAccount) {
    const awaited = i.awaitingAccount;
    const waiting = waitingFor(i.rows, awaited);
    const marked = waiting.filter((r) => r.app.accountBorrowed || r.app.accountSubstituted);
    const kind = marked.length && waiting.every((r) => r.app.accountBorrowed) ? "library" : marked.length ? "mixed" : "own";
    const other = compareAccounts(awaited, i.tryCurrent) === "other";
    const k = i.tryCurrent.email || "другой Apple ID";
    const a = other ? underOtherAccountPhrase(awaited) : underPurchaseAccountPhrase(awaited);
    const sub = kind === "library" ? ["Сейчас вход в " + k + ".", "Приложения из библиотеки ставим под Apple ID этого iPhone."]
      : other && kind === "mixed" ? ["Сейчас вход в " + k + ", а эти приложения ставим " + a + ".", "Под текущим входом Apple может их не выдать."]
        : other ? ["Сейчас вход в " + k + ", а эти приложения скачивали " + a + ".", "Под текущим входом Apple может их не выдать."]
          : ["Вход в " + k + " не удалось сверить с аккаунтом покупки.", "Войдите в " + (knownAccountEmail(awaited) ?? "нужный Apple ID") + " или попробуйте под текущим."];
    return { ...base, phase: "login", title: "Дальше " + waiting.length + " " + a, sub, percent,
      primary: { label: "Войти в нужный Apple ID", action: "login", kind: "primary" }, secondary: { label: "Попробовать под текущим", action: "other" },
      alt: { label: "Пропустить эти приложения", action: "skip" } };
  }
  if (i.running && i.loginPending) {
    const awaited = i.awaitingAccount;
    const v = waitingFor(i.rows, awaited).length;
    const view: DockView = awaited
      ? { ...base, phase: "login", percent, title: "Дальше " + v + " под " + accountLabelOrOther(awaited), sub: ["Войдите в этот Apple ID в окне входа.", "Перенос продолжится сам."],
        primary: { label: "Остановить", action: "stop", kind: "sec" } }
      : { ...base, phase: "login", percent, title: "Нужен вход в Apple ID", sub: ["Войдите в Apple ID в окне входа.", "Перенос продолжится сам."],
        primary: { label: "Остановить", action: "stop", kind: "sec" } };
    if (i.switchTo && awaited) {
      const label = i.switchTo.email ? "Нет доступа? Поставить под " + i.switchTo.email
        : i.switchTo.signed ? "Нет доступа? Поставить под текущим Apple ID" : "Нет доступа? Войти в другой Apple ID";
      view.alt = { label, action: "other" };
    }
    return view;
  }
  if (i.running) {
    const done = i.rows.filter((r) => r.phase === "done").length;
    const inst = i.rows.find((r) => r.phase === "installing");
    const dl = i.rows.find((r) => r.phase === "downloading");
    const p = dl ? rowDownloadPercent(dl, i.progress) : null;
    const now = inst ? inst.app.name + " · ставим" : dl ? dl.app.name + " · " + (p === null ? "скачиваем" : "скачиваем " + Math.floor(p) + "%") : null;
    return { ...base, phase: "work", title: "Скачиваем и ставим · " + Math.min(done + 1, n) + " из " + n,
      sub: ["Не отключайте кабель.", "Готовое приложение сразу появится на экране телефона."], now, percent,
      primary: { label: "Остановить", action: "stop", kind: "sec" } };
  }
  const disabled = i.authenticating || i.preferenceSaving || !i.ready || !i.targetAccessible || n === 0;
  const title = i.error ? "Не удалось подготовить перенос" : !i.targetAccessible ? "Получатель не подключён" : !i.ready ? "Готовим перенос…" : "Установим " + n + " " + pluralRu(n, "app");
  const sub = i.error ? [] : i.authenticating ? ["Идёт вход в Apple ID.", "Кнопка станет доступна после входа."]
    : i.preferenceSaving ? ["Сохраняем настройку выхода из аккаунта…"]
      : i.targetAccessible ? ["Это займёт несколько секунд."] : ["Подключите и разблокируйте новый iPhone."];
  return { ...base, phase: "prepare", title, sub, percent: null, back: true,
    primary: { label: !i.ready && !i.error ? "Готовим…" : "Установить", action: "start", disabled, count: disabled ? null : n, kind: "primary" } };
}

// What the history page and the transfer details say about the codes the
// journal stores: states, stages, stops, steps, diagnoses, storefronts, days.
import type { HistoryAccount, HistoryDeviceRef, HistoryStop, RunItem, RunView, TransferState } from "../bridge/history";
import { maskEmail, normalizeEmail } from "../transfer/purchaseAccount";
import { phoneModelLabel } from "../transfer/wording";

export type Tone = "ok" | "warn" | "bad" | "live" | "mute";
export type Forms = readonly [string, string, string];

export const TRANSFER_FORMS: Forms = ["перенос", "переноса", "переносов"];
export const ATTEMPT_FORMS: Forms = ["попытка", "попытки", "попыток"];
export const ERROR_FORMS: Forms = ["ошибка", "ошибки", "ошибок"];

export function pluralOf(n: number, [one, few, many]: Forms): string {
  const d = Math.abs(Math.trunc(n)) % 100;
  if (d >= 11 && d <= 19) return many;
  if (d % 10 === 1) return one;
  if (d % 10 >= 2 && d % 10 <= 4) return few;
  return many;
}

export const countText = (n: number, forms: Forms): string => n + " " + pluralOf(n, forms);

const upperFirst = (s: string): string => (s ? s[0].toLocaleUpperCase("ru") + s.slice(1) : s);
export const lowerFirst = (s: string): string => (s ? s[0].toLocaleLowerCase("ru") + s.slice(1) : s);

// Devices and accounts

export function deviceLabel(ref: HistoryDeviceRef | null | undefined): string {
  if (!ref) return "iPhone";
  if (ref.label) return ref.label;
  return phoneModelLabel(ref.model);
}

export interface Login {
  email: string;
  fp: string;
}

// A stored account as the user reads it: the signed-in address when it is the
// same Apple ID, else its mask. Masks are compared in the form the journal
// stores them, so an account kept without a fingerprint is still recognised.
export function accountText(account: HistoryAccount | null | undefined, login: Login | null): string | null {
  if (!account) return null;
  if (login) {
    if (account.fp && account.fp === login.fp) return login.email;
    if (!account.fp && normalizeEmail(account.mask) === maskEmail(login.email)) return maskEmail(login.email);
  }
  return account.mask;
}

// Statuses and states

export type ViewStatus = "installed" | "skipped" | "cancelled" | "pending" | "installing" | "failed" | "none";

export function viewStatus(status: string): ViewStatus {
  switch (status) {
    case "installed":
    case "skipped":
    case "pending":
      return status;
    case "cancelled":
    case "account_skipped":
      return "cancelled";
    case "downloading":
    case "installing":
      return "installing";
    default:
      return "failed";
  }
}

export const isManualStop = (state: string, stopCode: string | null | undefined, failed: number): boolean =>
  state === "stopped" && stopCode === "user_stopped" && failed === 0;

export const STATE_LOOK: Record<TransferState, { tone: Tone; text: string }> = {
  live: { tone: "live", text: "Идёт установка" },
  ok: { tone: "ok", text: "Всё установлено" },
  warn: { tone: "warn", text: "Не всё установлено" },
  bad: { tone: "bad", text: "Не установлено" },
  none: { tone: "bad", text: "Не началось" },
  stopped: { tone: "mute", text: "Остановлено" },
};

// The pill of a transfer: a transfer the user stopped with nothing failed is not an alarm.
export function stateLook(state: TransferState, stopCode: string | null | undefined, failed: number): { tone: Tone; text: string; manual: boolean } {
  const manual = isManualStop(state, stopCode, failed);
  const look = manual ? { tone: "mute" as Tone, text: "Не всё установлено" } : (STATE_LOOK[state] ?? STATE_LOOK.bad);
  return { ...look, manual };
}

const STAGES: Record<string, string> = { device: "Подключение iPhone", login: "Вход в Apple ID" };
export const stageText = (stage: string | null | undefined): string | null => (stage && STAGES[stage]) || null;

const ORIGINS: Record<string, string> = { src: "Со старого iPhone", stub: "Заглушка", lib: "Библиотека" };
export const originLabel = (from: string | null | undefined): string => ORIGINS[from ?? "src"] ?? ORIGINS.src;

// Stops

const STOPS: Record<string, { text: string; step: string; before: string | null }> = {
  user_stopped: { text: "Остановили на компьютере", step: "остановили на компьютере", before: "Не запускалось: попытку остановили на компьютере" },
  app_closed: { text: "Программу закрыли", step: "программу закрыли", before: "Не запускалось: программу закрыли" },
  queue_halted: { text: "Программа остановила очередь", step: "программа остановила очередь", before: null },
  crashed: { text: "Сбой программы", step: "сбой программы", before: "Не запускалось: сбой программы" },
};

export const isStopCode = (code: string | null | undefined): boolean => !!code && code in STOPS;

export const HALT_DETAILS: Record<string, string> = {
  apple_rate_limit: "Apple ограничила запросы",
  apple_login: "Apple попросила войти заново",
  network: "нет связи с Apple",
  apple_prepare: "не подготовилась подпись запросов Apple",
  apple_unavailable: "Apple временно не выдаёт приложение",
  apple: "Apple не ответила",
  update_required: "нужна новая версия программы",
};

const haltText = (stop: HistoryStop): string | null => (stop.detail && Object.hasOwn(HALT_DETAILS, stop.detail) ? HALT_DETAILS[stop.detail] : null);

export function stopText(stop: HistoryStop | null | undefined): string {
  if (!stop) return "Остановлено";
  if (stop.code === "queue_halted") {
    const detail = haltText(stop);
    if (detail) return upperFirst(detail);
  }
  return STOPS[stop.code]?.text ?? "Остановлено";
}

// The stop as a step reads it, in lower case.
export const stopWord = (code: string | null | undefined): string | null => (code && STOPS[code]?.step) || null;

export function notStartedText(stop: HistoryStop | null | undefined): string {
  if (stop?.code === "queue_halted") return "Не запускалось: " + (haltText(stop) ?? "программа остановила очередь");
  return (stop && STOPS[stop.code]?.before) || "Не запускалось";
}

// The whole seconds (rounded) choose the unit: under a minute they read in
// seconds, under an hour in rounded minutes, so 59.6 s reads "1 мин" and
// 3599 s, still under an hour, "60 мин".
export function durationText(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return s + " с";
  if (s < 3600) return Math.round(s / 60) + " мин";
  // From an hour on the minutes are rounded first and the hours taken from
  // them, so rounding carries into the hours: 7170 s reads "2 ч 0 мин", not
  // "1 ч 60 мин".
  const minutes = Math.round(s / 60);
  return Math.floor(minutes / 60) + " ч " + (minutes % 60) + " мин";
}

export function blockedText(attempt: Pick<RunView, "stage" | "stop" | "reason">): string {
  const head = stageText(attempt.stage) ?? "До установки";
  let tail: string;
  if (attempt.stop) {
    tail = stopText(attempt.stop);
    if (attempt.reason && attempt.stop.code !== "user_stopped" && attempt.stop.code !== "app_closed") tail += " · " + attempt.reason;
  } else {
    tail = attempt.reason || "причина не сохранилась";
  }
  return head + ": " + lowerFirst(tail);
}

export function attemptStopSummary(attempt: RunView): { text: string; tone: Tone } | null {
  if (attempt.running || attempt.kind === "blocked") return null;
  const started = attempt.items.filter((i) => (i.steps?.length ?? 0) > 0).length;
  const r = started + " из " + attempt.items.length + " начато";
  if (attempt.stop) {
    let text = stopText(attempt.stop);
    if (attempt.stop.at !== undefined) text += " через " + durationText(attempt.stop.at - attempt.startedAt);
    return { text: text + " · " + r, tone: attempt.stop.code === "user_stopped" ? "mute" : "warn" };
  }
  if (attempt.outcome === "stopped") return { text: "Остановлено · " + r, tone: "mute" };
  return null;
}

const downloaded = (item: RunItem): boolean => (item.steps ?? []).some((s) => s.ok && (s.step === "download" || s.step === "download_pinned"));

export function cancelledText(item: RunItem, stop: HistoryStop | null | undefined): string {
  if (!stop) return "Отменено";
  const steps = item.steps ?? [];
  if (downloaded(item) && !steps.some((s) => s.step === "install")) return "Скачано, но не установлено";
  if (isStopCode(item.errorCode) && steps.length > 0) return stopText(stop);
  return notStartedText(stop);
}

// Steps and sizes

export const STEP_LABELS: Record<string, string> = {
  download: "Скачивание",
  download_pinned: "Скачивание версии с телефона",
  file: "Файл из библиотеки",
  verify: "Проверка файла",
  install: "Установка на iPhone",
  check: "Проверка на телефоне",
};

// Decimal units; a value that rounds to 1000 of one unit is shown in the next.
export function sizeText(bytes: number | null | undefined): string {
  if (!bytes || bytes <= 0) return "";
  if (bytes >= 1e9) return (bytes / 1e9).toFixed(1).replace(".", ",") + " ГБ";
  if (bytes >= 1e6) return Math.round(bytes / 1e6) + " МБ";
  return Math.max(1, Math.round(bytes / 1000)) + " КБ";
}

// App Store line

const STOREFRONT_NAMES: Record<string, string> = { ru: "России", us: "США" };
const SIGNIN_ADJECTIVES: Record<string, string> = { ru: "российский", us: "американский" };

export function storeLine(item: RunItem | null | undefined): { text: string; why?: string } | null {
  if (!item) return null;
  const missing = "В App Store недоступно" + (downloaded(item) ? " · скачивали из покупок" : "");
  if (Array.isArray(item.storeIn)) {
    if (item.storeIn.length === 0) return { text: missing };
    const names = item.storeIn.map((c) => STOREFRONT_NAMES[c] ?? c.toUpperCase()).join(" и ");
    const front = item.storefront;
    if ((front === "ru" || front === "us") && !item.storeIn.includes(front))
      return { text: "Есть только в App Store " + names + ", а вход — " + SIGNIN_ADJECTIVES[front], why: "Если скачивание не удалось, причина в этом." };
    if (front && front !== "ru" && front !== "us") return { text: "Есть в App Store " + names };
    return { text: "Есть в App Store" };
  }
  if (item.store === undefined || item.store === null) return null;
  return { text: item.store ? "Есть в App Store" : missing };
}

// Failure diagnosis

export interface DiagnosisContext {
  source: string | null;
  buy: string | null;
  buySure: boolean;
  use: string | null;
  stub: boolean;
  laterAttempt: number | null;
  reason: string | null;
  stop: HistoryStop | null;
}

const EMPTY_CONTEXT: DiagnosisContext = { source: null, buy: null, buySure: false, use: null, stub: false, laterAttempt: null, reason: null, stop: null };

export function effectiveCode(item: RunItem | null | undefined): string | null {
  if (!item) return null;
  if (item.errorCode === "purchase_account_mismatch" && (item.steps ?? []).some((s) => s.step === "install" && !s.ok)) return "signature_rejected";
  return item.errorCode ?? null;
}

export const isStoreRefusal = (code: string | null | undefined): boolean =>
  code === "app_not_available" || code === "app_delisted" || code === "purchase_unverified";

export function diagnosis(code: string | null | undefined, status: string | null | undefined, ctx: DiagnosisContext = EMPTY_CONTEXT): { title: string; lines: string[] } {
  const c = code || (status === "unavailable" ? "app_not_available" : "");
  const d = (title: string, ...lines: (string | false | null | undefined)[]) => ({ title, lines: lines.filter((l): l is string => typeof l === "string") });
  switch (c) {
    case "purchase_account_mismatch":
      if (!ctx.buySure && ctx.use)
        return d("Куплено под другим Apple ID",
          "Приложение куплено под другим Apple ID" + (ctx.buy ? " (по данным телефона — " + ctx.buy + ")" : "") + ", а ставили под " + ctx.use + ".",
          "Войдите в Apple ID покупки и повторите.");
      if (ctx.buy && ctx.use)
        return d("Куплено под другим Apple ID",
          "На " + (ctx.source ?? "этом iPhone") + " приложение скачано под " + ctx.buy + ", а ставили под " + ctx.use + ".",
          "Войдите в " + ctx.buy + " и повторите.");
      return d("Куплено под другим Apple ID", "Скорее всего, приложение куплено под другим Apple ID.", "Войдите в Apple ID покупки и повторите.");
    case "purchase_refused":
      return d("Покупка не выдаётся", "Apple не выдала приложение тому же Apple ID, под которым его скачивали.",
        "Покупку, вероятно, отменили или приложение сняли с продажи.");
    case "purchase_unverified":
      return d("Нет права на скачивание", "Apple не выдала приложение" + (ctx.use ? " " + ctx.use : " этому Apple ID") + ".",
        "Сверить вход с аккаунтом покупки не удалось: возможно, приложение куплено под другим Apple ID.");
    case "app_not_available":
      return d("Apple не выдала", "Apple не выдала приложение этому Apple ID" + (ctx.stub ? ", заглушка осталась на телефоне" : "") + ".",
        "Возможно, оно недоступно этому аккаунту или нет права на скачивание.", "Поставить можно файлом из библиотеки, если он там есть.");
    case "signature_rejected":
      return d("iPhone не принял подпись", "iPhone не подтвердил подпись или право на эту копию.", "Скачайте её заново и повторите.");
    case "install_interrupted":
      return d("Передача оборвалась", "Передача файла на iPhone оборвалась, хотя телефон оставался подключён.", "Повторите установку.");
    case "app_delisted":
      return d("Нет в App Store", "Приложения нет в App Store, и Apple не выдала его этому Apple ID.", "Поставить можно только из библиотеки, если файл там есть.");
    case "version_unavailable":
      return d("Версия не выдаётся", "Apple больше не выдаёт эту версию приложения этому Apple ID.");
    case "device_disconnected":
      return d("Телефон отключился", "Связь с iPhone пропала во время установки.",
        "Проверьте кабель и нажмите «Доверять» на телефоне." + (ctx.laterAttempt ? " В попытке " + ctx.laterAttempt + " приложение установилось." : ""));
    case "install_not_verified":
      return d("Не найдено на телефоне", "Установка закончилась без ошибки, но на iPhone приложения нет.", "Мы не считаем это успехом. Попробуйте ещё раз.");
    case "device_storage_full":
      return d("Не хватило места", "На iPhone не хватило свободного места.", "Освободите место и повторите.");
    case "package_mismatch":
      return d("Не тот файл", "Файл не подходит к приложению на iPhone.", "Скачайте его заново или возьмите из библиотеки.");
    case "incompatible_os":
      return d("Не подходит к iOS", "Эта версия приложения не подходит к этому iPhone или его версии iOS.");
    case "device_locked":
      return d("iPhone заблокирован", "Во время установки iPhone был заблокирован.", "Разблокируйте его и повторите.");
    case "not_confirmed":
      return d("Итог не подтверждён", "Программа не узнала, чем закончилась установка.",
        ctx.stop && "Причина остановки: " + lowerFirst(stopText(ctx.stop)) + ".", "Проверьте iPhone перед повтором.");
    case "download_failed":
      return ctx.reason ? d("Не скачалось", ctx.reason) : d("Не скачалось", "Скачать не удалось.", "Попробуйте ещё раз.");
    default:
      return d("Не установилось", ctx.reason || "Программа не сохранила причину.");
  }
}

export const diagnosisTitle = (code: string | null | undefined, status: string | null | undefined): string => diagnosis(code, status).title;

// Days and times, in the computer's local time zone

const GENITIVE = ["января", "февраля", "марта", "апреля", "мая", "июня", "июля", "августа", "сентября", "октября", "ноября", "декабря"];
export const MONTHS = ["Январь", "Февраль", "Март", "Апрель", "Май", "Июнь", "Июль", "Август", "Сентябрь", "Октябрь", "Ноябрь", "Декабрь"];
const WEEKDAYS = ["воскресенье", "понедельник", "вторник", "среда", "четверг", "пятница", "суббота"];

const two = (n: number): string => String(n).padStart(2, "0");

export const dayKey = (date: Date): string => date.getFullYear() + "-" + two(date.getMonth() + 1) + "-" + two(date.getDate());

export function parseDay(day: string): Date {
  const [y, m, d] = day.split("-").map(Number);
  return new Date(y, m - 1, d);
}

export function addDays(day: string, n: number): string {
  const date = parseDay(day);
  return dayKey(new Date(date.getFullYear(), date.getMonth(), date.getDate() + n));
}

export const daysBetween = (a: string, b: string): number => Math.round((parseDay(b).getTime() - parseDay(a).getTime()) / 86_400_000);

export function dayLabel(day: string, today: string): string {
  const between = daysBetween(day, today);
  if (between === 0) return "Сегодня";
  if (between === 1) return "Вчера";
  const date = parseDay(day);
  const label = date.getDate() + " " + GENITIVE[date.getMonth()];
  return date.getFullYear() === parseDay(today).getFullYear() ? label : label + " " + date.getFullYear();
}

export function dayHeading(day: string, today: string): string {
  if (daysBetween(day, today) < 2) return dayLabel(day, today);
  return dayLabel(day, today) + ", " + WEEKDAYS[parseDay(day).getDay()];
}

export function timeText(ms: number | null | undefined): string {
  if (ms === null || ms === undefined) return "";
  const date = new Date(ms);
  return two(date.getHours()) + ":" + two(date.getMinutes());
}

export function timeRange(start: number, end: number | null | undefined): string {
  const a = timeText(start);
  const b = timeText(end);
  return b && b !== a ? a + "–" + b : a;
}

// Periods of the history filter

export type PeriodKey = "all" | "today" | "yesterday" | "week" | "month" | "custom";
export interface DayRange {
  from: string;
  to: string;
}

export const PERIODS: readonly (readonly [Exclude<PeriodKey, "custom">, string])[] = [
  ["all", "Всё время"], ["today", "Сегодня"], ["yesterday", "Вчера"], ["week", "7 дней"], ["month", "30 дней"],
];

export function presetRange(key: string, today: string): DayRange | null {
  switch (key) {
    case "today":
      return { from: today, to: today };
    case "yesterday": {
      const day = addDays(today, -1);
      return { from: day, to: day };
    }
    case "week":
      return { from: addDays(today, -6), to: today };
    case "month":
      return { from: addDays(today, -29), to: today };
    default:
      return null;
  }
}

export function periodLabel(key: string, range: DayRange | null, today: string): string {
  if (key !== "custom" || !range) return PERIODS.find(([k]) => k === key)?.[1] ?? "Всё время";
  if (range.from === range.to) return dayLabel(range.from, today);
  const from = parseDay(range.from);
  const to = parseDay(range.to);
  if (from.getFullYear() === to.getFullYear() && from.getMonth() === to.getMonth())
    return from.getDate() + "–" + to.getDate() + " " + GENITIVE[to.getMonth()];
  return dayLabel(range.from, today) + " – " + dayLabel(range.to, today);
}

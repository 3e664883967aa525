// What a run's rows look like on screen: the state line of each card, the
// overall percent, the counts and the closing summary.
import type { AppleAccount, DownloadProgress } from "../bridge";
import { accountKey, purchaseAccountOf, type AccountFields } from "./purchaseAccount";
import type { ListView, RunTagView } from "./views";

export interface RunApp extends AccountFields {
  bundleId: string;
  name: string;
  appStoreId?: string | null;
  version?: string | null;
  externalVersionId?: string | null;
  versionSource?: string | null;
  storeCountry?: string | null;
  fromLibrary?: boolean;
  catalogKey?: string;
  accountUnknown?: boolean;
  inAppStore?: boolean | null;
  storeIn?: string[] | null;
}

export type RunPhase = "queued" | "downloading" | "ready" | "installing" | "done";

export interface RunRow {
  app: RunApp;
  phase: RunPhase;
  status: string;
  message: string;
  fromFile?: string;
  noLogin?: boolean;
}

export interface InstallProgress {
  bundleId: string;
  phase: string;
  percent: number | null;
}

type Progress = Pick<DownloadProgress, "appStoreId" | "bytes" | "totalBytes" | "percent"> & { phase: string };

export function initialRow(app: RunApp): RunRow {
  return { app, phase: "queued", status: "queued", message: app.appStoreId ? "Ожидает установки" : "iPhone не передал данные App Store" };
}

const clamp = (n: number) => Math.min(100, Math.max(0, n));

export function rowDownloadPercent(row: RunRow, progress: Progress | null | undefined): number | null {
  if (!progress || !row.app.appStoreId || progress.appStoreId !== row.app.appStoreId) return null;
  if (progress.phase === "verifying" || progress.phase === "processing") return 100;
  if (typeof progress.percent === "number") return clamp(progress.percent);
  if (progress.bytes && progress.totalBytes) return clamp((progress.bytes / progress.totalBytes) * 100);
  return null;
}

export const isUnconfirmed = (row: RunRow): boolean => row.status === "cancelled" && /проверьте (iphone|телефон)/i.test(row.message);

export const isKeptFile = (row: RunRow): boolean =>
  (!row.fromFile && row.status === "installed") || isUnconfirmed(row) || (row.status === "cancelled" && /^скачано/i.test(row.message));

export function runRowView(row: RunRow, progress: Progress | null | undefined, install: InstallProgress | null | undefined): RunTagView {
  const base = { why: null, bar: null, spin: false, tone: null } as const;
  const why = row.message || null;
  switch (row.status) {
    case "installed":
      return { ...base, kind: "installed", text: "Установлено", tone: "ok", ...(row.fromFile ? { note: "Из файла · под " + row.fromFile } : {}) };
    case "skipped":
      return { ...base, kind: "skipped", text: "Уже на телефоне", tone: "muted" };
    case "account_skipped":
      return { ...base, kind: "cancelled", text: "Пропущено", why, tone: "muted" };
    case "unavailable":
    case "error":
    case "stop":
      return { ...base, kind: "failed", text: "Не удалось", why, tone: "err" };
    case "cancelled":
      return { ...base, kind: "cancelled", text: row.message || "Не выполнялось", tone: isUnconfirmed(row) ? "warn" : "muted" };
  }
  if (row.phase === "ready") return { ...base, kind: "ready", text: "Скачано, ждёт установки" };
  if (row.phase === "queued") return { ...base, kind: "queued", text: "В очереди" };
  if (row.phase === "downloading") {
    const mine = progress && row.app.appStoreId && progress.appStoreId === row.app.appStoreId;
    if (mine && (progress.phase === "verifying" || progress.phase === "processing")) {
      return { ...base, kind: "downloading", text: "Проверяем файл", bar: "ind", spin: true };
    }
    const p = rowDownloadPercent(row, progress);
    return { ...base, kind: "downloading", text: p === null ? "Скачиваем…" : "Скачиваем " + Math.floor(p) + "%", bar: p ?? "ind", spin: true };
  }
  if (row.phase === "installing") {
    const p = install && install.bundleId === row.app.bundleId && typeof install.percent === "number" ? clamp(install.percent) : "ind";
    return { ...base, kind: "installing", text: "Ставим…", bar: p, spin: true };
  }
  return { ...base, kind: "failed", text: "Не удалось", why, tone: "err" };
}

export function runListView(rows: readonly RunRow[], progress: Progress | null | undefined, install: InstallProgress | null | undefined, savedIds: ReadonlySet<string>): ListView {
  return {
    layout: "target", grouped: false, total: rows.length, groups: null, chips: [], active: null, selectAllIds: [],
    canSelectMissing: false, selectedCount: 0, empty: null,
    cards: rows.map((r) => ({
      id: r.app.bundleId, ...(r.app.catalogKey ? { hueId: r.app.catalogKey } : {}), name: r.app.name, selected: false, certificate: false, tag: null, tip: null, badge: null,
      saved: savedIds.has(r.app.bundleId), run: runRowView(r, progress, install),
    })),
  };
}

export interface RunCounts {
  installed: number;
  skipped: number;
  failed: number;
  unfinished: number;
  passed: number;
  unconfirmed: number;
  total: number;
}

export function runCounts(rows: readonly RunRow[]): RunCounts {
  const c: RunCounts = { installed: 0, skipped: 0, failed: 0, unfinished: 0, passed: 0, unconfirmed: 0, total: rows.length };
  for (const r of rows) {
    if (r.status === "installed") c.installed++;
    else if (r.status === "skipped") c.skipped++;
    else if (r.status === "account_skipped") c.passed++;
    else if (r.status === "cancelled") {
      c.unfinished++;
      if (isUnconfirmed(r)) c.unconfirmed++;
    } else if (r.phase === "done") c.failed++;
  }
  return c;
}

export function overallPercent(rows: readonly RunRow[], progress: Progress | null | undefined): number {
  if (rows.length === 0) return 0;
  let sum = 0;
  for (const r of rows) {
    if (r.phase === "done") sum += 1;
    else if (r.phase === "installing") sum += 0.9;
    else if (r.phase === "ready") sum += 0.8;
    else if (r.phase === "downloading") sum += (0.8 * (rowDownloadPercent(r, progress) ?? 0)) / 100;
  }
  return Math.round((100 * sum) / rows.length);
}

export function runAccountLabel(rows: readonly RunRow[]): string | null {
  if (rows.length === 0) return null;
  const accounts = rows.map((r) => purchaseAccountOf(r.app));
  const first = accountKey(accounts[0]);
  if (first === "unknown" || accounts.some((a) => accountKey(a) !== first)) return null;
  return accounts[0]!.emailAmbiguous ? null : (accounts[0]!.emailMasked ?? null);
}

export interface RunSummary {
  kind: "done" | "stop" | "err";
  title: string;
  sub: string[];
  icon: "ok" | "stop" | "warn";
}

export interface SummaryInfo {
  outcome: string | null;
  error: string;
  reminder: string[];
  loggedOut: boolean;
  account: AppleAccount | null;
  autoLogout: boolean;
  filesOnly: boolean;
  mode: "personal" | "service" | null;
  filesCleaned: boolean;
}

export function runSummary(rows: readonly RunRow[], info: SummaryInfo): RunSummary {
  const c = runCounts(rows);
  const n = rows.length;
  const kind: RunSummary["kind"] =
    info.outcome === "stopped" ? "stop"
      : c.failed + c.unfinished + c.passed === 0 && !info.error && info.outcome !== "failed" && info.outcome !== "skipped" ? "done"
        : "err";
  const allSkipped = n > 0 && c.skipped === n;
  const title = kind === "stop" ? "Остановлено: установлено " + c.installed + " из " + n
    : kind === "done" ? (allSkipped ? "Все приложения уже были на телефоне" : "Всё готово: установлено " + c.installed)
      : "Установлено " + c.installed + " из " + n;
  const pairs: [string, number][] = [
    ["Уже были", allSkipped ? 0 : c.skipped], ["Не удалось", c.failed], ["Пропущено", c.passed], ["Не завершено", c.unfinished - c.unconfirmed],
  ];
  const kept = pairs.filter(([, v]) => v > 0);
  const sub: string[] = [];
  if (kept.length === 1 && kept[0][0] === "Уже были") sub.push("Уже были на телефоне: " + c.skipped);
  else if (kept.length) sub.push(kept.map(([l, v]) => l + " " + v).join(" · "));
  if (c.unconfirmed > 0) sub.push("Итог не подтверждён " + c.unconfirmed + " — проверьте iPhone");
  const fromFiles = rows.filter((r) => r.fromFile && r.noLogin && r.status === "installed");
  const emails = [...new Set(fromFiles.map((r) => r.fromFile!))];
  if (emails.length === 1) sub.push("Откройте " + (fromFiles.length === 1 ? "его" : "их") + " на iPhone и войдите в " + emails[0] + ", когда попросит.");
  else if (emails.length > 1) sub.push("Откройте их на iPhone и войдите в Apple ID, указанный на карточке.");
  const signed = !!info.account?.available;
  if (info.reminder.length) sub.push(...info.reminder);
  else if (info.loggedOut && !signed) sub.push("Вы вышли из аккаунта");
  else if (info.autoLogout && info.outcome === "ok" && !signed && !info.filesOnly) sub.push("Вы вышли из " + (runAccountLabel(rows) ?? "Apple ID"));
  else if (signed && info.account?.email) sub.push("Вы остались в " + info.account.email);
  if (info.mode === "personal" && info.filesCleaned && rows.some(isKeptFile)) sub.push("Скачанные файлы удалены");
  if (info.mode === "service" && rows.some((r) => r.status === "installed" && !r.fromFile)) sub.push("Копии сохранены в программе");
  return { kind, title, sub, icon: kind === "done" ? "ok" : kind === "stop" ? "stop" : "warn" };
}

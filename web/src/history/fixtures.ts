// Transfers and runs as the native history answers them, for the page tests.
import type { RunItem, RunView, StatusCounts, TransferDetail, TransferPage, TransferSummary } from "../bridge/history";

export const counts = (extra: Partial<StatusCounts> = {}): StatusCounts => ({
  all: 0, installed: 0, skipped: 0, failed: 0, cancelled: 0, pending: 0, installing: 0, none: 0, ...extra,
});

export function summary(key: string, extra: Partial<TransferSummary> = {}): TransferSummary {
  return {
    key, day: "2026-03-14", number: null, startedAt: Date.UTC(2026, 2, 14, 6, 0), finishedAt: Date.UTC(2026, 2, 14, 6, 20), state: "ok",
    problem: false, attempts: 1, blockedStage: null, blockedReason: null, stopCode: null, target: { model: "iPhone17,1", label: "" }, source: null,
    from: { src: 1, stub: 0, lib: 0 }, login: null, counts: counts({ all: 1, installed: 1 }), current: null, preview: [], ...extra,
  };
}

// One page of a filtered list, cut the way the native side cuts it.
export function pageOf(list: TransferSummary[], before: string | null, limit: number): TransferPage {
  const start = before === null ? 0 : list.findIndex((t) => t.key === before) + 1;
  const transfers = start === 0 && before !== null ? [] : list.slice(start, start + limit);
  const days: Record<string, number> = {};
  for (const t of list) if (transfers.some((p) => p.day === t.day)) days[t.day] = (days[t.day] ?? 0) + 1;
  const last = transfers[transfers.length - 1];
  return { transfers, days, total: list.length, next: last && start + transfers.length < list.length ? last.key : null, unreadable: 0, any: true };
}

export const item = (bundleId: string, extra: Partial<RunItem> = {}): RunItem => ({
  bundleId, name: bundleId.split(".").pop() ?? bundleId, appStoreId: null, version: "1.0", status: "installed", reason: null, account: null,
  fromFile: false, icon: null, from: "src", ...extra,
});

export const run = (id: string, items: RunItem[], extra: Partial<RunView> = {}): RunView => ({
  id, startedAt: Date.UTC(2026, 2, 14, 6, 0), finishedAt: Date.UTC(2026, 2, 14, 6, 20), outcome: "ok",
  device: { model: "iPhone17,1", name: "", ios: "" }, placeholders: 0, accounts: [], items, kind: "run", running: false, ...extra,
});

export function detailOf(attempts: RunView[], apps: [string, string, number][], extra: Partial<TransferSummary> = {}): TransferDetail {
  const c = counts({ all: apps.length });
  for (const [, status] of apps) c[status as Exclude<keyof StatusCounts, "all">]++;
  return { summary: summary("k", { counts: c, attempts: attempts.length, ...extra }), attempts, apps: apps.map(([bundleId, status, attempt]) => ({ bundleId, status, attempt })) };
}

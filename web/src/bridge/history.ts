// The history views as the native journal answers them: pages of transfers,
// one transfer in detail, the month calendar and the account fingerprint.
import { customSchemeUrl, invokeCommand, isDesktop } from "./native";

export interface HistoryDeviceRef {
  model: string;
  label: string;
}

// A stored Apple ID: its mask, and its keyed fingerprint when the journal has one.
export interface HistoryAccount {
  mask: string;
  fp?: string;
}

export interface StatusCounts {
  all: number;
  installed: number;
  skipped: number;
  failed: number;
  cancelled: number;
  pending: number;
  installing: number;
  none: number;
}

export interface PreviewItem {
  bundleId: string;
  name: string;
  icon: string | null;
  status: "failed" | "done" | "pending";
}

export type TransferState = "none" | "live" | "ok" | "warn" | "bad" | "stopped";

export interface TransferSummary {
  key: string;
  day: string;
  number: number | null;
  startedAt: number;
  finishedAt: number | null;
  state: TransferState;
  problem: boolean;
  attempts: number;
  blockedStage: string | null;
  blockedReason: string | null;
  stopCode: string | null;
  target: HistoryDeviceRef;
  source: HistoryDeviceRef | null;
  from: { src: number; stub: number; lib: number };
  login: HistoryAccount | null;
  counts: StatusCounts;
  current: string | null;
  preview: PreviewItem[];
}

export interface TransferPage {
  transfers: TransferSummary[];
  days: Record<string, number>;
  total: number;
  next: string | null;
  unreadable: number;
  any: boolean;
}

export interface HistoryStep {
  step: string;
  at: number;
  ok: boolean;
  stopped?: boolean;
}

export interface HistoryStop {
  code: string;
  detail?: string;
  phase?: string;
  at?: number;
}

export interface RunItem {
  bundleId: string;
  name: string;
  appStoreId: string | null;
  version: string;
  status: string;
  reason: string | null;
  account: string | null;
  fromFile: boolean;
  icon: string | null;
  from?: "src" | "stub" | "lib";
  size?: number;
  sha256?: string;
  buy?: HistoryAccount;
  use?: HistoryAccount;
  errorCode?: string;
  steps?: HistoryStep[];
  store?: boolean;
  storeIn?: string[];
  storefront?: string;
  versionFrom?: string;
  latestCode?: string;
  detail?: string;
}

export interface RunView {
  id: string;
  startedAt: number;
  finishedAt: number;
  outcome: string;
  device: { model: string; name: string; ios: string };
  placeholders: number;
  accounts: string[];
  items: RunItem[];
  restored?: boolean;
  kind?: string;
  stage?: string;
  reasonCode?: string;
  reason?: string;
  deviceLabel?: string;
  source?: HistoryDeviceRef;
  appVersion?: string;
  rev?: number;
  phoneKey?: string;
  stop?: HistoryStop;
  running: boolean;
}

export interface ItemStatus {
  bundleId: string;
  status: string;
  attempt: number;
}

export interface TransferDetail {
  summary: TransferSummary;
  attempts: RunView[];
  apps: ItemStatus[];
}

export interface TransferQuery {
  from: string | null;
  to: string | null;
  q: string;
  models: string[];
  accountFp: string | null;
  before: string | null;
  limit: number;
  tzOffset: number;
}

// Minutes of UTC minus local time, as the history groups local days (Moscow: -180).
export const tzOffset = (): number => new Date().getTimezoneOffset();

export const historyTransfers = (query: TransferQuery) => invokeCommand<TransferPage>("history_transfers", { query });
export const historyTransfer = (key: string, offset: number = tzOffset()) =>
  invokeCommand<TransferDetail>("history_transfer", { key, tzOffset: offset });
export const historyCalendar = (month: string, offset: number = tzOffset()) =>
  invokeCommand<Record<string, [number, number]>>("history_calendar", { month, tzOffset: offset });
export const historyAccountFp = (hash: string) => invokeCommand<string | null>("history_account_fp", { hash });

// The icon the journal keeps for an application, by the appicon scheme.
export function historyIconUrl(bundleId: string, icon: string | null | undefined): string | null {
  if (!isDesktop) return null;
  return customSchemeUrl(bundleId, "appicon") + (icon ? "?s=" + icon : "");
}

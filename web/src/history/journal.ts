// The transfer journal as the page feeds it: an attempt opened when a run
// starts, its changes in order, and the finished run. Journal calls never hold
// up a transfer: their failures are swallowed here or by the caller.
import { invokeCommand, isDesktop } from "../bridge";
import { loginTrail, type LoginEvent } from "../session/loginTrail";
import { isPlaceholderApp, withAccountAmbiguity, type AccountFields } from "../transfer/purchaseAccount";
import { phoneModelName } from "../transfer/wording";

export interface JournalApp extends AccountFields {
  bundleId: string;
  name: string;
  appStoreId?: string | null;
  version?: string | null;
  fromLibrary?: boolean;
  inAppStore?: boolean | null;
  storeIn?: string[] | null;
}

export interface BeginItem {
  bundleId: string;
  name: string;
  appStoreId: string | null;
  version: string;
  from: "src" | "stub" | "lib";
  buy: { email: string | null; hash: string | null } | null;
  store: boolean | null;
  storeIn: string[] | null;
}

export interface DeviceRef {
  model: string;
  label: string;
}

export interface BeginInput {
  id: string;
  startedAt: number;
  target: DeviceRef;
  source: DeviceRef | null;
  placeholders: number;
  udid: string;
  deviceName?: string;
  items: BeginItem[];
}

export interface StopInput {
  code: string;
  detail?: string;
  at?: number;
}

export type Progress = Record<string, unknown>;

export interface ItemInput {
  bundleId: string;
  name: string;
  appStoreId: string | null;
  version: string;
  status: string;
  code: string | null;
  reason: string | null;
  account: string | null;
  fromFile: boolean;
}

export interface RunInput {
  id: string;
  startedAt: number;
  finishedAt: number;
  outcome: string;
  reasonCode: string | null;
  reason: string | null;
  device: { model: string; name: string; ios: string };
  placeholders: number;
  items: ItemInput[];
  stop: StopInput | null;
}

export const deviceRef = (device: { model?: string | null }): DeviceRef => ({ model: device.model ?? "", label: phoneModelName(device) });

export const itemOrigin = (app: JournalApp): BeginItem["from"] => (app.fromLibrary ? "lib" : isPlaceholderApp(app) ? "stub" : "src");

export function buyAccount(app: JournalApp): BeginItem["buy"] {
  if (app.accountSubstituted || app.accountBorrowed) return null;
  const email = app.accountEmailFull || app.accountEmailMasked || null;
  const hash = app.accountEmailHash || null;
  return email || hash ? { email, hash } : null;
}

export function beginItems(apps: JournalApp[]): BeginItem[] {
  return withAccountAmbiguity(apps).map((app) => ({
    bundleId: app.bundleId,
    name: app.name,
    appStoreId: app.appStoreId || null,
    version: app.version ?? "",
    from: itemOrigin(app),
    buy: buyAccount(app),
    store: app.inAppStore ?? null,
    storeIn: app.storeIn ?? null,
  }));
}

const DOWNLOAD_CODES = new Set([
  "app_not_available", "purchase_refused", "purchase_unverified", "download_failed", "purchase_account_mismatch", "app_delisted", "version_unavailable",
]);

export function stepOfCode(code: string | null | undefined): "download" | "install" | "check" {
  if (code && DOWNLOAD_CODES.has(code)) return "download";
  if (code === "install_not_verified") return "check";
  return "install";
}

export function recordedStatus(status: string | undefined, installing: boolean): string {
  if (status === "installed" || status === "skipped" || status === "unavailable" || status === "account_skipped") return status;
  if (status === undefined || status === "cancelled") return installing ? "failed" : "cancelled";
  if (status === "ready" || status === "queued") return "cancelled";
  return "failed";
}

export interface RunFlags {
  userStopped: boolean;
  queueBegun: boolean;
  stage: string;
  userSkipped: boolean;
  loginCancelled: boolean;
  errorText: string;
  crashed: boolean;
}

export function runReason(f: RunFlags): { reasonCode: string | null; reason: string | null } {
  if (f.userStopped) return { reasonCode: "user_stopped", reason: "Остановлено на компьютере" };
  if (f.queueBegun) return { reasonCode: null, reason: f.errorText || null };
  if (f.stage === "device") return { reasonCode: "device_unavailable", reason: f.errorText || null };
  if (f.userSkipped && !f.loginCancelled && !f.errorText) return { reasonCode: "user_skipped", reason: "Пропущено на компьютере" };
  if (f.loginCancelled) return { reasonCode: "login_cancelled", reason: "Вход в Apple ID отменён" };
  return { reasonCode: "login_failed", reason: f.errorText || "Вход в Apple ID не выполнен" };
}

export function runStop(f: RunFlags, halt: StopInput | null, at: number): StopInput | null {
  if (f.userStopped) return { code: "user_stopped", at };
  if (f.crashed) return { code: "crashed", at };
  return halt ? { ...halt, at } : null;
}

export async function attemptBegin(input: BeginInput): Promise<void> {
  if (!isDesktop) return;
  try {
    await invokeCommand("history_attempt_begin", { input });
  } catch {
    // the run goes on without its attempt
  }
}

export async function attemptProgress(id: string, bundleId: string | null, change: Progress): Promise<void> {
  if (!isDesktop) return;
  try {
    await invokeCommand("history_attempt_progress", { id, bundleId, change });
  } catch {
    // a lost change is not worth stopping a transfer for
  }
}

export async function recordRun(run: RunInput, icons: Record<string, string | null | undefined>): Promise<void> {
  if (!isDesktop) return;
  const ids = new Set(run.items.map((i) => i.bundleId));
  const kept: Record<string, string> = {};
  for (const [id, url] of Object.entries(icons)) if (ids.has(id) && typeof url === "string" && url.startsWith("data:image/png;base64,")) kept[id] = url;
  await invokeCommand("history_record", { run, icons: kept });
}

// The transfer page's current choice, for the journal of failed sign-ins.
export interface SelectionSnapshot {
  target: { udid: string; model: string; name: string; iosVersion: string };
  source: { model: string } | null;
  placeholders: number;
  apps: JournalApp[];
}

let selectionSource: (() => SelectionSnapshot | null) | null = null;

export function registerSelectionSource(source: () => SelectionSnapshot | null): () => void {
  selectionSource = source;
  return () => {
    if (selectionSource === source) selectionSource = null;
  };
}

export const currentSelection = (): SelectionSnapshot | null => selectionSource?.() ?? null;

// ---------------------------------------------------------------------------
// A failed sign-in outside a run: journaled on its own, as a failed attempt
// with the chosen applications left untouched.

const WINDOW_OPEN_REACH_MS = 60_000;
const BEGUN_EVENTS = ["apple_check", "code_sent", "prepare_failed"];
const FAILURE_EVENTS = new Set([
  "password_wrong", "code_wrong", "apple_limit", "account_locked", "apple_no_answer", "keychain_failed", "prepare_failed", "login_failed", "wrong_account",
]);

// When a sign-in began: the dialog's opening when it is recent, else now.
export function signInStartTime(now: number = Date.now()): number {
  const trail = loginTrail();
  for (let i = trail.length - 1; i >= 0; i--) {
    if (trail[i].e !== "window_open") continue;
    return now - trail[i].at < WINDOW_OPEN_REACH_MS ? trail[i].at : now;
  }
  return now;
}

export interface FailedLogin {
  begin: BeginInput;
  trail: LoginEvent[];
  record: RunInput;
}

// The journal entry of a sign-in that began at `since` and ended at `now`
// without success; null when it succeeded, never reached Apple, or the
// transfer page has nothing chosen on a phone that answers.
export function failedLoginAttempt(since: number, now: number, id: string): FailedLogin | null {
  const trail = loginTrail().filter((e) => e.at >= since);
  const has = (e: string) => trail.some((t) => t.e === e);
  if (has("signed_in") || !BEGUN_EVENTS.some(has)) return null;
  const failed = trail.some((t) => FAILURE_EVENTS.has(t.e));
  const reasonCode = failed ? "login_failed" : "login_cancelled";
  const reason = failed ? "Вход в Apple ID не выполнен" : "Вход в Apple ID отменён";
  const selection = currentSelection();
  if (!selection || selection.apps.length === 0) return null;
  const startedAt = Math.min(since, now);
  const { target, source, placeholders, apps } = selection;
  return {
    begin: {
      id, startedAt, target: deviceRef(target), source: source ? deviceRef(source) : null, placeholders, udid: target.udid, items: beginItems(apps),
    },
    trail,
    record: {
      id, startedAt, finishedAt: now, outcome: "failed", reasonCode, reason,
      device: { model: target.model, name: target.name, ios: target.iosVersion },
      placeholders,
      items: apps.map((a) => ({
        bundleId: a.bundleId, name: a.name, appStoreId: a.appStoreId || null, version: a.version ?? "",
        code: null, status: "cancelled", reason: null, account: null, fromFile: false,
      })),
      stop: null,
    },
  };
}

// Sends the entry, one call after the other; a failed record is the caller's.
export async function recordFailedLogin(attempt: FailedLogin): Promise<void> {
  const id = attempt.begin.id;
  await attemptBegin(attempt.begin);
  await attemptProgress(id, null, { stage: "login" });
  await attemptProgress(id, null, { loginTrail: attempt.trail });
  await recordRun(attempt.record, {});
}

// A sign-in to an Apple ID that fails while applications are chosen on the
// transfer page, outside a run, is journaled as an attempt of its own: begun,
// stuck at the sign-in stage, with the trail of what happened, and recorded.
import { useEffect, useRef } from "react";
import { loginTrail, type LoginEvent } from "../session/loginTrail";
import { attemptBegin, attemptProgress, beginItems, currentSelection, deviceRef, recordRun, type BeginInput, type RunInput } from "./journal";

const WINDOW_OPEN_REACH_MS = 60_000;
const REACHED_APPLE = ["apple_check", "code_sent", "prepare_failed"];
const FAILURES = ["password_wrong", "code_wrong", "apple_limit", "account_locked", "apple_no_answer", "keychain_failed", "prepare_failed", "login_failed", "wrong_account"];

// The sign-in began when its window opened, if that was a moment ago.
export function signInStartTime(now: number = Date.now()): number {
  const trail = loginTrail();
  for (let i = trail.length - 1; i >= 0; i--)
    if (trail[i].e === "window_open") return now - trail[i].at < WINDOW_OPEN_REACH_MS && trail[i].at <= now ? trail[i].at : now;
  return now;
}

export interface FailedLogin {
  begin: BeginInput;
  trail: LoginEvent[];
  record: RunInput;
}

export function failedLoginAttempt(since: number, now: number, id: string): FailedLogin | null {
  const trail = loginTrail().filter((e) => e.at >= since);
  const has = (name: string) => trail.some((e) => e.e === name);
  if (has("signed_in") || !REACHED_APPLE.some(has)) return null;
  const failed = FAILURES.some(has);
  const reasonCode = failed ? "login_failed" : "login_cancelled";
  const reason = failed ? "Вход в Apple ID не выполнен" : "Вход в Apple ID отменён";
  const selection = currentSelection();
  if (!selection || selection.apps.length === 0) return null;
  const start = Math.min(since, now);
  const { target, source, placeholders, apps } = selection;
  return {
    begin: {
      id, startedAt: start, target: deviceRef(target), source: source ? deviceRef(source) : null, placeholders, udid: target.udid, items: beginItems(apps),
    },
    trail,
    record: {
      id, startedAt: start, finishedAt: now, outcome: "failed", reasonCode, reason,
      device: { model: target.model, name: target.name, ios: target.iosVersion }, placeholders,
      items: apps.map((app) => ({
        bundleId: app.bundleId, name: app.name, appStoreId: app.appStoreId || null, version: app.version ?? "",
        code: null, status: "cancelled", reason: null, account: null, fromFile: false,
      })),
      stop: null,
    },
  };
}

export async function recordFailedLogin(attempt: FailedLogin): Promise<void> {
  const id = attempt.begin.id;
  await attemptBegin(attempt.begin);
  await attemptProgress(id, null, { stage: "login" });
  await attemptProgress(id, null, { loginTrail: attempt.trail });
  await recordRun(attempt.record, {});
}

function newId(): string {
  return typeof crypto !== "undefined" && typeof crypto.randomUUID === "function"
    ? crypto.randomUUID()
    : "10000000-1000-4000-8000-100000000000".replace(/[018]/g, (c) => (Number(c) ^ (Math.random() * 16) >> (Number(c) / 4)).toString(16));
}

// Watches the sign-in flag of the sidebar's account block: a sign-in opened
// while no transfer runs and closed without success is journaled.
export function useFailedSignInJournal(session: { authenticating: boolean; busy: boolean; transferOpen: boolean }): void {
  const start = useRef<number | null>(null);
  const { authenticating, busy, transferOpen } = session;
  const context = useRef({ busy, transferOpen });
  context.current = { busy, transferOpen };
  useEffect(() => {
    if (authenticating) {
      if (!context.current.busy && !context.current.transferOpen && start.current === null) start.current = signInStartTime();
      return;
    }
    const since = start.current;
    if (since === null) return;
    start.current = null;
    const attempt = failedLoginAttempt(since, Date.now(), newId());
    if (attempt) recordFailedLogin(attempt).catch(() => undefined);
  }, [authenticating]);
}

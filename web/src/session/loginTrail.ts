// What happened during sign-in, oldest first: the history journals it with
// the transfer or, for a failed sign-in outside one, on its own. Event names
// only, never an answer the user typed.

export interface LoginEvent {
  e: string;
  at: number;
}

export const LOGIN_TRAIL_MAX = 120;

let trail: LoginEvent[] = [];
const listeners = new Set<(trail: LoginEvent[]) => void>();

export function noteLoginEvent(event: string, at: number = Date.now()): void {
  if (trail.length > 0 && trail[trail.length - 1].e === event) return;
  trail = [...trail, { e: event, at }];
  if (trail.length > LOGIN_TRAIL_MAX) trail = trail.slice(trail.length - LOGIN_TRAIL_MAX);
  for (const l of [...listeners]) l(trail);
}

export const loginTrail = (): LoginEvent[] => trail;

export function clearLoginTrail(): void {
  trail = [];
}

export function subscribeLoginTrail(listener: (trail: LoginEvent[]) => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

const OWN_EVENTS = new Set(["password_wrong", "code_wrong", "apple_limit", "account_locked", "apple_no_answer", "keychain_failed", "prepare_failed"]);

export const loginTrailEventOf = (reason: string | null | undefined): string =>
  reason && OWN_EVENTS.has(reason) ? reason : "login_failed";

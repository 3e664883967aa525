// The sign-in session as the native side reports it, and as the dialog shows it.
export interface LoginStatus {
  sessionId: number;
  phase: string;
  message: string;
  reason?: string | null;
}

export interface DialogState {
  sessionId: number;
  phase: string;
  message: string;
  reason?: string | null;
}

// The native session's message while the App Store client prepares its first
// sign-in (it fetches its signing runtime once, for minutes): the password is
// not being checked yet, and the wait is long by nature.
export const PREPARING_MESSAGE =
  "Готовим первый вход. Это нужно один раз на этом компьютере и может занять несколько минут.";

export const isPreparingSignIn = (d: DialogState): boolean => d.phase === "waiting" && d.message === PREPARING_MESSAGE;

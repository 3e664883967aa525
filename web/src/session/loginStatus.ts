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

// The page-wide Apple ID session: the signed-in account, the sign-out and
// keep-downloads choices, run flags, and the request channels through which
// any page asks the one sign-in component to open, close or sign out.
import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from "react";
import { errorText, invokeCommand, isDesktop, type AppleAccount } from "../bridge";
import type { PurchaseAccount } from "../transfer/purchaseAccount";

export const AUTO_LOGOUT_KEY = "tamrisk-auto-logout";
export const ACCOUNT_CHANGED_EVENT = "tamrisk-account-changed";

export interface AppleSession {
  account: AppleAccount | null;
  setAccount: (account: AppleAccount | null) => void;
  autoLogout: boolean;
  setAutoLogout: (value: boolean) => void;
  preferenceSaving: boolean;
  preferenceError: string;
  keepDownloads: boolean;
  setKeepDownloads: (value: boolean) => void;
  transferOpen: boolean;
  setTransferOpen: (value: boolean) => void;
  busy: boolean;
  setBusy: (value: boolean) => void;
  authenticating: boolean;
  setAuthenticating: (value: boolean) => void;
  loginRequest: number;
  expectedAccount: PurchaseAccount | null;
  requestLogin: (expected?: PurchaseAccount | null) => void;
  loginCancelled: number;
  cancelLogin: () => void;
  logoutRequest: number;
  logoutDeleteFiles: boolean;
  requestLogout: (deleteFiles?: boolean) => Promise<boolean>;
  logoutHandled: (ok: boolean) => void;
  loginClose: number;
  closeLogin: (silent?: boolean) => Promise<void>;
  loginClosed: () => void;
}

const SessionContext = createContext<AppleSession | null>(null);

export function readAutoLogout(): boolean {
  try {
    return window.localStorage.getItem(AUTO_LOGOUT_KEY) === "true";
  } catch {
    return false;
  }
}

interface LogoutBatch {
  deleteFiles: boolean;
  answers: ((ok: boolean) => void)[];
}

export function AppleSessionProvider({ children }: { children?: ReactNode }) {
  const [account, setAccount] = useState<AppleAccount | null>(null);
  const [autoLogout, setAutoLogoutValue] = useState(readAutoLogout);
  const [preferenceSaving, setPreferenceSaving] = useState(false);
  const [preferenceError, setPreferenceError] = useState("");
  const [keepDownloads, setKeepDownloads] = useState(false);
  const [transferOpen, setTransferOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [authenticating, setAuthenticating] = useState(false);
  const [loginRequest, setLoginRequest] = useState(0);
  const [expectedAccount, setExpectedAccount] = useState<PurchaseAccount | null>(null);
  const [loginCancelled, setLoginCancelled] = useState(0);
  const [logoutRequest, setLogoutRequest] = useState(0);
  const [logoutDeleteFiles, setLogoutDeleteFiles] = useState(false);
  const [loginClose, setLoginClose] = useState(0);

  const saving = useRef(false);
  const busyRef = useRef(busy);
  busyRef.current = busy;
  const silentClose = useRef(false);
  const closeAnswers = useRef<(() => void)[]>([]);
  // Sign-out requests in batches of one "delete files" choice: requests with
  // the same choice share an answer; another choice waits for its own turn,
  // so no request is answered with the outcome of a different sign-out.
  const logoutBatches = useRef<LogoutBatch[]>([]);

  const requestLogin = useCallback((expected: PurchaseAccount | null = null) => {
    setExpectedAccount(expected);
    setLoginRequest((n) => n + 1);
  }, []);

  const cancelLogin = useCallback(() => {
    if (!silentClose.current) setLoginCancelled((n) => n + 1);
  }, []);

  const activate = useCallback((batch: LogoutBatch) => {
    setLogoutDeleteFiles(batch.deleteFiles);
    setLogoutRequest((n) => n + 1);
  }, []);

  const requestLogout = useCallback(
    (deleteFiles = false): Promise<boolean> => {
      if (!isDesktop) return Promise.resolve(false);
      return new Promise<boolean>((resolve) => {
        const batches = logoutBatches.current;
        const last = batches[batches.length - 1];
        if (last && last.deleteFiles === deleteFiles) {
          last.answers.push(resolve);
          return;
        }
        batches.push({ deleteFiles, answers: [resolve] });
        if (batches.length === 1) activate(batches[0]);
      });
    },
    [activate],
  );

  const logoutHandled = useCallback(
    (ok: boolean) => {
      const batches = logoutBatches.current;
      const done = batches.shift();
      done?.answers.forEach((answer) => answer(ok));
      if (batches.length > 0) activate(batches[0]);
    },
    [activate],
  );

  const closeLogin = useCallback((silent = false): Promise<void> => {
    if (!isDesktop) return Promise.resolve();
    return new Promise<void>((resolve) => {
      silentClose.current = silent;
      closeAnswers.current.push(resolve);
      setLoginClose((n) => n + 1);
    });
  }, []);

  const loginClosed = useCallback(() => {
    silentClose.current = false;
    const answers = closeAnswers.current.splice(0);
    answers.forEach((answer) => answer());
  }, []);

  const setAutoLogout = useCallback((value: boolean) => {
    if (saving.current || busyRef.current) return;
    saving.current = true;
    setPreferenceSaving(true);
    setPreferenceError("");
    void (async () => {
      try {
        if (isDesktop) await invokeCommand<void>("set_logout_preference", { keepLogin: !value });
        try {
          window.localStorage.setItem(AUTO_LOGOUT_KEY, value ? "true" : "false");
        } catch {
          // The native side has the choice; storage is only for the next start.
        }
        setAutoLogoutValue(value);
      } catch (e) {
        setPreferenceError(errorText(e));
      } finally {
        saving.current = false;
        setPreferenceSaving(false);
      }
    })();
  }, []);

  const value = useMemo<AppleSession>(
    () => ({
      account, setAccount, autoLogout, setAutoLogout, preferenceSaving, preferenceError,
      keepDownloads, setKeepDownloads, transferOpen, setTransferOpen, busy, setBusy,
      authenticating, setAuthenticating, loginRequest, expectedAccount, requestLogin,
      loginCancelled, cancelLogin, logoutRequest, logoutDeleteFiles, requestLogout, logoutHandled,
      loginClose, closeLogin, loginClosed,
    }),
    [account, setAutoLogout, autoLogout, preferenceSaving, preferenceError, keepDownloads, transferOpen, busy,
      authenticating, loginRequest, expectedAccount, requestLogin, loginCancelled, cancelLogin, logoutRequest,
      logoutDeleteFiles, requestLogout, logoutHandled, loginClose, closeLogin, loginClosed],
  );

  return <SessionContext.Provider value={value}>{children}</SessionContext.Provider>;
}

export function useAppleSession(): AppleSession {
  const session = useContext(SessionContext);
  if (!session) throw new Error("AppleSessionProvider is required");
  return session;
}

export const useOptionalAppleSession = (): AppleSession | null => useContext(SessionContext);

// Packages saved under one account: distinct applications and their bytes.
export async function accountFiles(email: string): Promise<{ count: number; bytes: number }> {
  const packages = await invokeCommand<{ bundleId: string; accountEmail: string | null; bytes: number }[]>("list_install_packages");
  const want = email.trim().toLowerCase();
  const mine = packages.filter((p) => (p.accountEmail ?? "").trim().toLowerCase() === want);
  return { count: new Set(mine.map((p) => p.bundleId)).size, bytes: mine.reduce((sum, p) => sum + (p.bytes || 0), 0) };
}

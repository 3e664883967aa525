// The one sign-in component: it owns the account shown in the sidebar and
// drives the native sign-in session (e-mail, password, six-digit code) in a
// modal dialog. Every asynchronous flow remembers the generation it began in
// and stops as soon as an open, cancel, restart or unmount moves it on.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { appleAccount, appleLogout, errorText, invokeCommand, type AppleAccount } from "../bridge";
import { hasCyrillic } from "../transfer/wording";
import { sameAccount, type PurchaseAccount } from "../transfer/purchaseAccount";
import { ACCOUNT_CHANGED_EVENT } from "./AppleSession";
import { loginTrailEventOf, noteLoginEvent } from "./loginTrail";
import { preparationBlocker, useLoginPreparation } from "./preparation";
import { UpdateHint } from "../update/UpdateBanner";
import type { DialogState, LoginStatus } from "./loginStatus";
import { SignInScreens, wrongAccountMessage } from "./SignInScreens";

export const STATUS_POLL_MS = 350;
export const PHASE_WAIT_MS = 20_000;
export const PREPARATION_WAIT_MS = 900_000;
export const LAYOUT_POLL_MS = 400;
export const SLOW_MS = 15_000;

const ONLY_DSID_MESSAGE =
  "В метаданных есть только ID аккаунта. Этот вход не позволяет его сверить. Обновите список приложений после проверки на телефоне.";

export interface PlaqueProps {
  account: AppleAccount | null;
  checking: boolean;
  loginOpen: boolean;
  login: () => void;
  logout: (deleteFiles?: boolean) => Promise<boolean>;
  // Why the last sign-out failed; empty once one starts again.
  logoutFailure: string;
}

export interface AppleSignInDialogProps {
  expectedAccount: PurchaseAccount | null;
  account?: AppleAccount | null;
  onAccountChange: (account: AppleAccount | null) => void;
  busy: boolean;
  onLoginActiveChange: (open: boolean) => void;
  preferenceSaving: boolean;
  preferenceError: string;
  autoLogout: boolean;
  onAutoLogoutChange: (value: boolean) => void;
  loginRequest: number;
  onLoginCancel: () => void;
  logoutRequest: number;
  logoutDeleteFiles: boolean;
  onLogoutHandled: (ok: boolean) => void;
  loginClose: number;
  onLoginClosed: () => void;
  renderPlaque: (p: PlaqueProps) => ReactNode;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
const cancelSession = (sessionId: number) =>
  invokeCommand<void>("apple_login_cancel", { sessionId }).catch(() => undefined);

export function AppleSignInDialog(props: AppleSignInDialogProps) {
  const [dialog, setDialogState] = useState<DialogState | null>(null);
  const [account, setAccount] = useState<AppleAccount | null>(null);
  const [checkingCount, setCheckingCount] = useState(0);
  const [failureText, setFailureText] = useState("");
  const [logoutFailure, setLogoutFailure] = useState("");
  const [value, setValue] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [passwordVisible, setPasswordVisible] = useState(false);
  const [expected, setExpected] = useState<PurchaseAccount | null>(null);
  const [enteredEmail, setEnteredEmail] = useState("");
  const [waitingForPreparation, setWaitingForPreparation] = useState(false);
  const [preparationShown, setPreparationShown] = useState(false);
  const [wrongPasswordCount, setWrongPasswordCount] = useState(0);
  const [codeHelpOpen, setCodeHelpOpen] = useState(false);
  const [slow, setSlow] = useState(false);
  const [layoutName, setLayoutName] = useState<string | null>(null);
  const [codeSent, setCodeSent] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const checking = checkingCount > 0;
  const preparation = useLoginPreparation();

  const mounted = useRef(true);
  const generation = useRef(0);
  const nativeSessionId = useRef(0);
  const pendingStart = useRef<Promise<LoginStatus> | null>(null);
  // The e-mail on its way to the client (the generation it belongs to).
  const handover = useRef<{ gen: number; promise: Promise<number> } | null>(null);
  const cancelOp = useRef<Promise<void> | null>(null);
  const dialogRef = useRef<DialogState | null>(null);
  const expectedRef = useRef<PurchaseAccount | null>(null);
  const enteredEmailRef = useRef("");
  const propsRef = useRef(props);
  propsRef.current = props;
  const handledLogin = useRef(props.loginRequest);
  const handledLogout = useRef(props.logoutRequest);
  const handledClose = useRef(props.loginClose);

  // Entering another phase fills or empties the field and ends a submission.
  const setDialog = useCallback((next: DialogState | null) => {
    const prev = dialogRef.current;
    dialogRef.current = next;
    setDialogState(next);
    if (!next) {
      setValue("");
      setSubmitting(false);
      return;
    }
    if (!prev || prev.phase !== next.phase) {
      setSubmitting(false);
      setPasswordVisible(false);
      setSlow(false);
      setValue(next.phase === "email" ? enteredEmailRef.current || expectedRef.current?.email || "" : "");
    }
  }, []);

  const beginChecking = () => setCheckingCount((n) => n + 1);
  const endChecking = () => {
    if (mounted.current) setCheckingCount((n) => Math.max(0, n - 1));
  };

  const readAccount = useCallback(async (): Promise<AppleAccount | null> => {
    beginChecking();
    try {
      const a = await appleAccount();
      if (mounted.current) {
        setAccount(a);
        propsRef.current.onAccountChange(a);
        setFailureText("");
      }
      return a;
    } catch (e) {
      if (mounted.current) setFailureText(errorText(e));
      return null;
    } finally {
      endChecking();
    }
  }, []);

  const logout = useCallback(async (deleteFiles = false): Promise<boolean> => {
    beginChecking();
    setLogoutFailure("");
    try {
      await appleLogout(deleteFiles);
      const off: AppleAccount = { available: false, email: null };
      if (mounted.current) {
        setAccount(off);
        propsRef.current.onAccountChange(off);
        setFailureText("");
      }
      window.dispatchEvent(new Event(ACCOUNT_CHANGED_EVENT));
      return true;
    } catch (e) {
      if (mounted.current) {
        setFailureText(errorText(e));
        setLogoutFailure(errorText(e));
      }
      return false;
    } finally {
      endChecking();
    }
  }, []);

  const open = useCallback(
    (exp: PurchaseAccount | null) => {
      generation.current++;
      enteredEmailRef.current = "";
      setEnteredEmail("");
      setWrongPasswordCount(0);
      setPreparationShown(false);
      setWaitingForPreparation(false);
      setFailureText("");
      setCodeHelpOpen(false);
      expectedRef.current = exp;
      setExpected(exp);
      nativeSessionId.current = 0;
      handover.current = null;
      noteLoginEvent("window_open");
      dialogRef.current = null;
      setDialog({ sessionId: 0, phase: "email", message: "" });
    },
    [setDialog],
  );

  // Waits until the native session reaches a phase; a moved-on generation
  // ends the wait silently (the caller's failure branch then does nothing).
  const waitForPhase = async (phase: string, first: LoginStatus, gen: number) => {
    const began = Date.now();
    let status = first;
    while (status.phase !== phase) {
      if (generation.current !== gen) throw new Error("superseded");
      if (status.phase === "error" || status.phase === "cancelled" || Date.now() - began >= PHASE_WAIT_MS)
        throw { message: status.message || "Не удалось начать вход. Попробуйте ещё раз." };
      await sleep(100);
      status = await invokeCommand<LoginStatus>("apple_login_status");
    }
  };

  // A failure of the page's own calls: the native session, if any, ends too.
  const fail = useCallback(
    (e: unknown, gen: number) => {
      if (generation.current !== gen || !mounted.current) return;
      const sid = nativeSessionId.current;
      nativeSessionId.current = 0;
      handover.current = null;
      if (sid) void cancelSession(sid);
      noteLoginEvent("login_failed");
      setDialog({ sessionId: 0, phase: "error", message: errorText(e) });
      setSubmitting(false);
    },
    [setDialog],
  );

  // Starts a native session and hands it the e-mail; answers the session id.
  const startSession = useCallback(async (email: string, gen: number): Promise<number> => {
    const start = invokeCommand<LoginStatus>("apple_login_begin");
    pendingStart.current = start;
    let begun: LoginStatus;
    try {
      begun = await start;
    } finally {
      if (pendingStart.current === start) pendingStart.current = null;
    }
    if (generation.current !== gen) {
      void cancelSession(begun.sessionId);
      throw new Error("superseded");
    }
    nativeSessionId.current = begun.sessionId;
    await waitForPhase("email", begun, gen);
    await invokeCommand<void>("apple_login_input", { sessionId: begun.sessionId, value: email });
    return begun.sessionId;
  }, []);

  // The e-mail goes to the client while the password field is already shown,
  // so nothing typed after Enter is lost; the password waits for it.
  const sendEmail = useCallback(
    (email: string) => {
      const gen = generation.current;
      const live = dialogRef.current?.sessionId ?? 0;
      setFailureText("");
      setDialog({ sessionId: 0, phase: "password", message: "" });
      const promise = live
        ? invokeCommand<void>("apple_login_input", { sessionId: live, value: email }).then(() => live)
        : startSession(email, gen);
      handover.current = { gen, promise };
      promise.then(
        (sid) => {
          const d = dialogRef.current;
          // From now on the session's status is polled beside the field.
          if (generation.current === gen && d?.phase === "password" && d.sessionId === 0) setDialog({ sessionId: sid, phase: "password", message: "" });
        },
        (e) => fail(e, gen),
      );
    },
    [setDialog, startSession, fail],
  );

  // A password or a code: the step list shows at once that it is being
  // checked, while the answer waits for the client to ask for it.
  const send = useCallback(
    async (answer: string, step: string) => {
      const gen = generation.current;
      const live = dialogRef.current?.sessionId ?? 0;
      setFailureText("");
      setValue("");
      setCodeSent(step === "code");
      setDialog({ sessionId: 0, phase: "waiting", message: "" });
      try {
        let sessionId: number;
        const h = handover.current;
        if (step === "code") sessionId = live;
        else if (h && h.gen === gen) sessionId = await h.promise;
        else if (nativeSessionId.current) sessionId = nativeSessionId.current;
        else sessionId = await startSession(enteredEmailRef.current, gen);
        if (generation.current !== gen) return;
        if (step === "password") await waitForPhase("password", await invokeCommand<LoginStatus>("apple_login_status"), gen);
        if (generation.current !== gen) return;
        await invokeCommand<void>("apple_login_input", { sessionId, value: answer });
        if (step === "password") noteLoginEvent("apple_check");
        if (generation.current === gen) setDialog({ sessionId, phase: "waiting", message: "" });
      } catch (e) {
        fail(e, gen);
      }
    },
    [setDialog, startSession, fail],
  );

  const cyrillicWarning = !!dialog && (dialog.phase === "email" || dialog.phase === "password") && hasCyrillic(value);

  // `shown` is the phase the form was drawn for: a second Enter that reaches
  // a form already moved on submits nothing.
  const submit = (shown: string) => {
    const d = dialogRef.current;
    if (!d || d.phase !== shown || cancelOp.current || submitting || waitingForPreparation || props.preferenceSaving || !value || cyrillicWarning) return;
    if (d.phase === "code" && !/^\d{6}$/.test(value)) return;
    if (d.phase === "email") {
      enteredEmailRef.current = value;
      setEnteredEmail(value);
      noteLoginEvent("email_sent");
      sendEmail(value);
      return;
    }
    if (d.phase === "password") noteLoginEvent("password_sent");
    else if (d.phase === "code") noteLoginEvent("code_sent");
    else return;
    if (d.phase === "password" && preparation.view.state !== "ready") {
      setPreparationShown(true);
      setWaitingForPreparation(true);
      noteLoginEvent("prepare_wait");
      return;
    }
    void send(value, d.phase);
  };

  const restartAt = (phase: string) => {
    generation.current++;
    const sid = nativeSessionId.current;
    nativeSessionId.current = 0;
    handover.current = null;
    if (sid) void cancelSession(sid);
    setSubmitting(false);
    setWaitingForPreparation(false);
    setDialog({ sessionId: 0, phase, message: "" });
  };

  const cancel = useCallback((): Promise<void> => {
    if (cancelOp.current) return cancelOp.current;
    generation.current++;
    const sid = nativeSessionId.current;
    const start = pendingStart.current;
    nativeSessionId.current = 0;
    handover.current = null;
    setValue("");
    setSubmitting(false);
    setWaitingForPreparation(false);
    const wait = sid !== 0 || start !== null;
    if (wait) beginChecking();
    setCancelling(true);
    const self: { op: Promise<void> | null } = { op: null };
    const op = (async () => {
      // Begin after cancelOp holds this operation, so its end can clear it.
      await Promise.resolve();
      try {
        if (sid) await invokeCommand<void>("apple_login_cancel", { sessionId: sid });
        else if (start) {
          // The start's own flow cancels the session it opened; wait for it.
          await Promise.race([start.catch(() => undefined), sleep(PHASE_WAIT_MS)]);
        }
      } catch (e) {
        if (mounted.current) setFailureText(errorText(e));
      } finally {
        if (mounted.current) {
          setDialog(null);
          if (wait) endChecking();
          setCancelling(false);
        }
        if (cancelOp.current === self.op) cancelOp.current = null;
        propsRef.current.onLoginCancel();
      }
    })();
    self.op = op;
    cancelOp.current = op;
    return op;
  }, [setDialog]);

  const userCancel = () => {
    noteLoginEvent("cancelled");
    void cancel();
  };

  const retry = () => {
    const d = dialogRef.current;
    noteLoginEvent("retry");
    if (d?.reason === "wrong_account") {
      open(expectedRef.current);
      return;
    }
    if (enteredEmailRef.current) restartAt("password");
    else {
      setDialog(null);
      open(expectedRef.current);
    }
  };

  // Status polling while a native session is live.
  const phase = dialog?.phase;
  const sessionId = dialog?.sessionId ?? 0;
  useEffect(() => {
    if (!sessionId || phase === "success" || phase === "error" || phase === "cancelled") return;
    let inFlight = false;
    const timer = setInterval(async () => {
      if (inFlight) return;
      inFlight = true;
      try {
        const s = await invokeCommand<LoginStatus>("apple_login_status");
        if (!mounted.current || s.sessionId !== nativeSessionId.current || s.sessionId === 0) return;
        // The page holds its own step (an answer on its way): no poll replaces it.
        if (!dialogRef.current?.sessionId) return;
        // Beside the password field the client may not ask for it yet.
        if (dialogRef.current.phase === "password" && ["starting", "email", "waiting"].includes(s.phase)) return;
        if (s.phase === "code" && dialogRef.current?.phase === "waiting")
          noteLoginEvent(s.reason === "code_wrong" ? "code_wrong" : "code_asked");
        if (s.phase === "error") {
          setWaitingForPreparation(false);
          noteLoginEvent(loginTrailEventOf(s.reason));
          if (s.reason === "password_wrong") {
            nativeSessionId.current = 0;
            handover.current = null;
            setWrongPasswordCount((n) => n + 1);
            setSubmitting(false);
            setDialog({ sessionId: 0, phase: "password", message: "", reason: "password_wrong" });
            return;
          }
        }
        setDialog(s);
        if (s.phase === "success") {
          nativeSessionId.current = 0;
          const a = await readAccount();
          if (!mounted.current) return;
          const exp = expectedRef.current;
          if (a && a.available && sameAccount(exp, a)) {
            noteLoginEvent("signed_in");
            setDialog(null);
            window.dispatchEvent(new Event(ACCOUNT_CHANGED_EVENT));
            return;
          }
          noteLoginEvent("wrong_account");
          if (a && a.available && exp?.dsid && !exp.emailHash && !a.dsid)
            setDialog({ ...s, phase: "error", message: ONLY_DSID_MESSAGE });
          else if (a && a.available)
            setDialog({ ...s, phase: "error", reason: "wrong_account", message: wrongAccountMessage(a, exp) });
          else setDialog({ ...s, phase: "error", message: "Не удалось подтвердить сохранённый вход. Попробуйте ещё раз." });
        }
      } catch (e) {
        if (mounted.current) setFailureText(errorText(e));
      } finally {
        inFlight = false;
      }
    }, STATUS_POLL_MS);
    return () => clearInterval(timer);
  }, [sessionId, phase, readAccount, setDialog]);

  // The preparation a password waits for. One that cannot finish until
  // something is set up returns to the password step, which says what.
  const prepState = preparation.view.state;
  const prepBlocked = preparationBlocker(preparation.view) !== null;
  useEffect(() => {
    if (!waitingForPreparation) return;
    if (prepBlocked) {
      setWaitingForPreparation(false);
      noteLoginEvent("prepare_failed");
    } else if (prepState === "ready") {
      setWaitingForPreparation(false);
      noteLoginEvent("prepare_ready");
      void send(value, "password");
    } else if (prepState === "failed") noteLoginEvent("prepare_failed");
  }, [prepState, prepBlocked, waitingForPreparation]);

  useEffect(() => {
    if (!waitingForPreparation) return;
    const timer = setTimeout(() => {
      setWaitingForPreparation(false);
      setValue("");
    }, PREPARATION_WAIT_MS);
    return () => clearTimeout(timer);
  }, [waitingForPreparation]);

  useEffect(() => {
    if (phase !== "waiting") return;
    const timer = setTimeout(() => setSlow(true), SLOW_MS);
    return () => clearTimeout(timer);
  }, [phase, codeSent]);

  // Keyboard layout while an e-mail or a password is typed.
  useEffect(() => {
    if (phase !== "email" && phase !== "password") return;
    let inFlight = false;
    let live = true;
    const query = async () => {
      if (inFlight) return;
      inFlight = true;
      try {
        const name = await invokeCommand<string | null>("keyboard_layout");
        if (live) setLayoutName(typeof name === "string" ? name : null);
      } catch {
        if (live) setLayoutName(null);
      } finally {
        inFlight = false;
      }
    };
    void query();
    const timer = setInterval(query, LAYOUT_POLL_MS);
    window.addEventListener("focus", query);
    return () => {
      live = false;
      clearInterval(timer);
      window.removeEventListener("focus", query);
    };
  }, [phase]);

  // The account: at mount, on window focus and on account changes.
  useEffect(() => {
    void readAccount();
  }, [readAccount]);

  useEffect(() => {
    const onChange = () => {
      if (!propsRef.current.busy) void readAccount();
    };
    window.addEventListener("focus", onChange);
    window.addEventListener(ACCOUNT_CHANGED_EVENT, onChange);
    return () => {
      window.removeEventListener("focus", onChange);
      window.removeEventListener(ACCOUNT_CHANGED_EVENT, onChange);
    };
  }, [readAccount]);

  useEffect(() => {
    if (props.account !== undefined) setAccount(props.account);
  }, [props.account]);

  const isOpen = dialog !== null;
  useEffect(() => {
    propsRef.current.onLoginActiveChange(isOpen);
  }, [isOpen]);

  // Requests from the session: open, close, sign out.
  useEffect(() => {
    if (props.loginRequest > handledLogin.current && !isOpen && !props.busy && !checking) {
      handledLogin.current = props.loginRequest;
      open(props.expectedAccount);
    }
  }, [props.loginRequest, isOpen, props.busy, checking, props.expectedAccount, open]);

  useEffect(() => {
    if (props.loginClose <= handledClose.current) return;
    handledClose.current = props.loginClose;
    handledLogin.current = propsRef.current.loginRequest;
    if (!dialogRef.current && !cancelOp.current) propsRef.current.onLoginClosed();
    else void cancel().then(() => propsRef.current.onLoginClosed());
  }, [props.loginClose, cancel]);

  useEffect(() => {
    if (props.logoutRequest <= handledLogout.current) return;
    handledLogout.current = props.logoutRequest;
    if (propsRef.current.busy || dialogRef.current) {
      propsRef.current.onLogoutHandled(false);
      return;
    }
    void logout(propsRef.current.logoutDeleteFiles).then((ok) => propsRef.current.onLogoutHandled(ok));
  }, [props.logoutRequest, logout]);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      generation.current++;
      const sid = nativeSessionId.current;
      nativeSessionId.current = 0;
      if (sid) void cancelSession(sid);
      propsRef.current.onLoginActiveChange(false);
    };
  }, []);

  const login = () => {
    if (props.busy || checking || dialogRef.current) return;
    open(null);
  };

  return (
    <>
      {props.renderPlaque({ account, checking, loginOpen: isOpen, login, logout, logoutFailure })}
      {!isOpen && (failureText || props.preferenceError) ? (
        <div className="connection-warning error" role="alert">
          {failureText || props.preferenceError}
        </div>
      ) : null}
      {dialog ? (
        <SignInScreens
          dialog={dialog}
          value={value}
          setValue={setValue}
          submitting={submitting}
          checking={checking}
          cancelling={cancelling}
          expected={expected}
          enteredEmail={enteredEmail}
          waitingForPreparation={waitingForPreparation}
          preparationShown={preparationShown}
          preparation={preparation}
          wrongPasswordCount={wrongPasswordCount}
          codeSent={codeSent}
          slow={slow}
          layoutName={layoutName}
          codeHelpOpen={codeHelpOpen}
          setCodeHelpOpen={setCodeHelpOpen}
          passwordVisible={passwordVisible}
          setPasswordVisible={setPasswordVisible}
          failureText={failureText || props.preferenceError}
          busy={props.busy}
          autoLogout={props.autoLogout}
          preferenceSaving={props.preferenceSaving}
          onAutoLogoutChange={props.onAutoLogoutChange}
          cyrillicWarning={cyrillicWarning}
          onSubmit={submit}
          onCancel={userCancel}
          onEscape={userCancel}
          onRestart={restartAt}
          onRetry={retry}
          updateHint={<UpdateHint busy={props.busy} />}
        />
      ) : null}
    </>
  );
}

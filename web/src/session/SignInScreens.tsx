// What the sign-in dialog shows for each of its states. Every text from the
// native side is rendered as text, never as markup.
import { Fragment, useEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { errorText, invokeCommand, type AppleAccount } from "../bridge";
import { CheckIcon, EyeIcon, LockIcon, SpinnerIcon } from "../frame/icons";
import {
  accountEmailLabel,
  accountEmails,
  dsidTail,
  emailDiffersFrom,
  type PurchaseAccount,
} from "../transfer/purchaseAccount";
import {
  preparationAmount,
  preparationBlocker,
  preparationFailureText,
  preparationPercent,
  preparationProgressLines,
  type PrepareStatus,
} from "./preparation";
import { noteLoginEvent } from "./loginTrail";
import { isPreparingSignIn, type DialogState, type LoginStatus } from "./loginStatus";

export const PASSWORD_RESET_SITE = "iforgot.apple.com";
const EMAIL_PLACEHOLDER = "name@example.com";
const DIAG_CLICKS = 10;
const DIAG_WINDOW_MS = 4000;

const lines = (text: string): ReactNode =>
  text.split("\n").map((line, i) => (
    <Fragment key={i}>
      {i > 0 ? <br /> : null}
      {line}
    </Fragment>
  ));

function joinList(items: string[], last: string): string {
  if (items.length <= 1) return items.join("");
  return items.slice(0, -1).join(", ") + last + items[items.length - 1];
}

function boldList(items: string[], last: string): ReactNode {
  return items.map((item, i) => (
    <Fragment key={i}>
      {i === 0 ? null : i === items.length - 1 ? last : ", "}
      <b className="auth-email">{item}</b>
    </Fragment>
  ));
}

export function wrongAccountMessage(account: AppleAccount, expected: PurchaseAccount | null): string {
  const first = account.email ? "Вы вошли в " + account.email + "." : "Вход выполнен с другой почтой.";
  const addresses = accountEmails(expected);
  const list = addresses.length <= 2 ? addresses.join(" или ") : joinList(addresses, " или ");
  const second =
    addresses.length === 0
      ? "Нужен Apple ID с другой почтой."
      : expected?.emailAmbiguous
        ? "Нужен Apple ID, под которым покупали. В его покупках встречаются адреса " + list + "."
        : "Нужен Apple ID " + list + ".";
  return [first, second, "Возможно, у владельца два Apple ID или почта менялась."].join("\n");
}

const ERROR_TITLES: Record<string, string> = {
  wrong_account: "Нужен другой вход",
  apple_limit: "Apple временно ограничила попытки",
  account_locked: "Этот Apple ID заблокирован",
  apple_no_answer: "Apple не отвечает",
  keychain_failed: "Вход не сохранился",
  code_wrong: "Код не подошёл",
};

export interface SignInScreensProps {
  dialog: DialogState;
  value: string;
  setValue: (v: string) => void;
  submitting: boolean;
  checking: boolean;
  cancelling: boolean;
  expected: PurchaseAccount | null;
  enteredEmail: string;
  waitingForPreparation: boolean;
  preparationShown: boolean;
  preparation: { view: PrepareStatus; speed: number; retry: () => Promise<void> };
  wrongPasswordCount: number;
  codeSent: boolean;
  slow: boolean;
  layoutName: string | null;
  codeHelpOpen: boolean;
  setCodeHelpOpen: (open: boolean) => void;
  passwordVisible: boolean;
  setPasswordVisible: (v: boolean) => void;
  failureText: string;
  busy: boolean;
  autoLogout: boolean;
  preferenceSaving: boolean;
  onAutoLogoutChange: (value: boolean) => void;
  cyrillicWarning: boolean;
  onSubmit: (shown: string) => void;
  onCancel: () => void;
  onEscape: () => void;
  onRestart: (phase: string) => void;
  onRetry: () => void;
  updateHint?: ReactNode;
}

const Privacy = () => (
  <span className="apple-auth-privacy">
    <LockIcon />
    Пароль не сохраняется
  </span>
);

function Diagnostics({ text, onClose }: { text: string; onClose: () => void }) {
  const [copied, setCopied] = useState(false);
  const preRef = useRef<HTMLPreElement>(null);
  const copyRef = useRef<HTMLButtonElement>(null);
  useEffect(() => copyRef.current?.focus(), []);
  return (
    <div className="apple-auth-diag" role="dialog" aria-label="Ответ инструмента входа">
      <h2>Ответ инструмента входа</h2>
      <pre id="apple-auth-diag-text" ref={preRef}>{text}</pre>
      <div className="auth-actions">
        <button type="button" className="apple-auth-cancel" onClick={onClose}>
          Закрыть
        </button>
        <button
          ref={copyRef}
          type="button"
          className="apple-auth-submit"
          onClick={async () => {
            try {
              await navigator.clipboard.writeText(text);
              setCopied(true);
            } catch {
              const range = document.createRange();
              if (preRef.current) range.selectNodeContents(preRef.current);
              const sel = window.getSelection();
              sel?.removeAllRanges();
              sel?.addRange(range);
            }
          }}
        >
          {copied ? "Скопировано" : "Скопировать"}
        </button>
      </div>
    </div>
  );
}

export function SignInScreens(p: SignInScreensProps) {
  const { dialog, expected } = p;
  const phase = dialog.phase;
  const form = phase === "email" || phase === "password" || phase === "code";
  const waitingView = phase === "waiting" || p.waitingForPreparation;
  const dialogRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const clicks = useRef<number[]>([]);
  const [diagnostics, setDiagnostics] = useState<string | null>(null);
  const diagRef = useRef(diagnostics);
  diagRef.current = diagnostics;
  const escapeRef = useRef(p.onEscape);
  escapeRef.current = p.onEscape;

  useEffect(() => {
    if (form && !p.waitingForPreparation) inputRef.current?.focus();
  }, [phase, form, p.waitingForPreparation]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      if (diagRef.current !== null) setDiagnostics(null);
      else escapeRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const addresses = accountEmails(expected);
  const title =
    phase === "error" ? (ERROR_TITLES[dialog.reason ?? ""] ?? "Вход в Apple ID") : phase === "code" ? "Подтвердите вход" : "Вход в Apple ID";

  const openDiagnostics = async () => {
    const own =
      `Окно: шаг ${phase}, сеанс ${dialog.sessionId || 0}, занято ${p.busy}, отправка ${p.submitting}, ` +
      `проверка ${p.checking}, сохранение настройки ${p.preferenceSaving}, отмена ${p.cancelling}, есть значение ${p.value !== ""}`;
    let native: string;
    try {
      const s = await invokeCommand<LoginStatus>("apple_login_status");
      native = `Программа: шаг ${s.phase}, сеанс ${s.sessionId}, «${s.message}»`;
    } catch {
      native = "Программа: нет ответа";
    }
    let tool: string;
    try {
      tool = await invokeCommand<string>("apple_login_diagnostics");
    } catch (e) {
      tool = errorText(e);
    }
    if (!tool) tool = "Ответа инструмента нет: вход не запускался, был отменён или ещё идёт.";
    setDiagnostics(`${own}\n${native}\n\n${tool}`);
  };

  const onLeadClick = () => {
    const now = Date.now();
    clicks.current = [...clicks.current.filter((t) => now - t < DIAG_WINDOW_MS), now];
    if (clicks.current.length >= DIAG_CLICKS) {
      clicks.current = [];
      void openDiagnostics();
    }
  };

  // Tab stays inside the dialog.
  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key !== "Tab" || !dialogRef.current) return;
    const items = [...dialogRef.current.querySelectorAll<HTMLElement>("button:not(:disabled), input:not(:disabled)")];
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  };

  let lead: ReactNode;
  if (waitingView) lead = <b className="auth-email">{p.enteredEmail}</b>;
  else if (phase === "email" && expected) {
    if (addresses.length > 0 && expected.emailAmbiguous)
      lead = (
        <>
          В покупках нужного Apple ID встречаются адреса {boldList(addresses, " и ")}.
          <br />
          Почта могла смениться: войдите по текущей.
        </>
      );
    else if (addresses.length > 0)
      lead = (
        <>
          Нужен Apple ID {boldList(addresses, " или ")}.
          <br />
          Он может отличаться от аккаунта iCloud на телефоне.
        </>
      );
    else
      lead = (
        <>
          Почта нужного Apple ID неизвестна.
          <br />
          Он может отличаться от аккаунта iCloud на телефоне.
        </>
      );
  } else if (phase === "email") lead = "Войдите в аккаунт, под которым были куплены приложения.";
  else if (phase === "password")
    lead = (
      <>
        <b className="auth-email">{p.enteredEmail}</b>{" "}
        <button
          type="button"
          className="auth-link"
          onClick={() => {
            noteLoginEvent("email_edit");
            p.onRestart("email");
          }}
        >
          Изменить
        </button>
      </>
    );
  else if (phase === "code")
    lead = (
      <>
        Если пароль верный, на iPhone придёт запрос входа.
        <br />
        Нажмите «Разрешить», и появится код.
      </>
    );
  else if (phase === "error") {
    const needed =
      addresses.length > 0 && !expected?.emailAmbiguous && dialog.reason !== "wrong_account"
        ? "Нужен Apple ID " + accountEmailLabel(expected) + ".\n"
        : "";
    lead = lines(needed + dialog.message);
  } else lead = lines(dialog.message);

  const warning = p.failureText ? (
    <div className="connection-warning error" role="alert">
      {p.failureText}
    </div>
  ) : null;

  const privacy = <Privacy />;

  const cancelButton = (
    <button type="button" className="apple-auth-cancel" onClick={p.onCancel}>
      Отмена
    </button>
  );

  const body = waitingView ? <Steps {...p} /> : form ? <Form {...p} inputRef={inputRef} /> : (
    <>
      {phase === "error" ? null : (
        <div className="apple-auth-wait">{phase === "success" ? <CheckIcon size={40} /> : <SpinnerIcon size={28} />}</div>
      )}
      {warning}
      {phase === "error" ? p.updateHint : null}
      <div className="auth-actions">
        {privacy}
        <span className="auth-buttons">
          {cancelButton}
          {phase === "error" && dialog.reason !== "apple_limit" && dialog.reason !== "account_locked" ? (
            <button
              type="button"
              className="apple-auth-submit"
              disabled={dialog.reason === "wrong_account" && p.checking}
              onClick={p.onRetry}
            >
              {dialog.reason === "wrong_account" ? "Войти заново" : "Попробовать снова"}
            </button>
          ) : null}
        </span>
      </div>
    </>
  );

  return createPortal(
    <div className="apple-auth-overlay">
      <div
        ref={dialogRef}
        className="apple-auth-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="apple-auth-title"
        aria-describedby="apple-auth-lead"
        onKeyDown={onKeyDown}
      >
        <h2 id="apple-auth-title">{title}</h2>
        <p id="apple-auth-lead" className="apple-auth-description" onClick={onLeadClick}>
          {lead}
        </p>
        {body}
        {waitingView ? (
          <>
            {warning}
            <div className="auth-actions">
              {p.waitingForPreparation ? <span className="apple-auth-privacy">Скачанное сохранится</span> : privacy}
              <span className="auth-buttons">
                {cancelButton}
                {p.waitingForPreparation && p.preparation.view.state === "failed" ? (
                  <button
                    type="button"
                    className="apple-auth-submit"
                    onClick={() => {
                      noteLoginEvent("retry");
                      p.preparation.retry().catch(() => undefined);
                    }}
                  >
                    Повторить
                  </button>
                ) : null}
              </span>
            </div>
          </>
        ) : null}
      </div>
      {diagnostics !== null ? <Diagnostics text={diagnostics} onClose={() => setDiagnostics(null)} /> : null}
    </div>,
    document.body,
  );
}

function Steps(p: SignInScreensProps) {
  const view = p.preparation.view;
  const stalled = view.state === "waiting" || view.state === "failed";
  const blocker = preparationBlocker(view);
  const percent = preparationPercent(view);
  const [line1, line2] = preparationProgressLines(view, p.preparation.speed);
  const passwordState = p.waitingForPreparation ? "todo" : !p.codeSent ? "now" : "done";
  // The client prepares its first sign-in before Apple sees the password.
  const preparing = isPreparingSignIn(p.dialog);
  const codeState = !p.waitingForPreparation && p.codeSent ? "now" : "todo";
  return (
    <>
      <ol className="auth-steps">
        {p.preparationShown ? (
          <li className={"auth-step " + (p.waitingForPreparation ? (stalled ? "stall" : "now") : "done")}>
            <span className="auth-step-ico">{p.waitingForPreparation ? <SpinnerIcon size={14} /> : <CheckIcon size={14} />}</span>
            <span className="auth-step-title">{p.waitingForPreparation ? "Подготовка к первому входу" : "Подготовка завершена"}</span>
            {p.waitingForPreparation ? (
              <div className="auth-step-body">
                <div className="auth-progress-line">
                  <span>{preparationAmount(view)}</span>
                  <b>{percent}%</b>
                </div>
                <div className={stalled ? "auth-progress paused" : "auth-progress"} role="progressbar"
                  aria-label="Подготовка к первому входу" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
                  <span style={{ transform: `scaleX(${percent / 100})` }} />
                </div>
                <span className="auth-step-text">
                  {blocker ? (
                    blocker
                  ) : view.state === "failed" ? (
                    <>
                      {preparationFailureText(view.reason)}
                      <br />
                      Выключите VPN или подключитесь к другой сети.
                    </>
                  ) : (
                    <>
                      {line1}
                      <br />
                      {line2}
                    </>
                  )}
                </span>
              </div>
            ) : null}
          </li>
        ) : null}
        <li className={"auth-step " + passwordState}>
          <span className="auth-step-ico">
            {passwordState === "done" ? <CheckIcon size={14} /> : passwordState === "now" ? <SpinnerIcon size={14} /> : null}
          </span>
          <span className="auth-step-title">
            {passwordState === "todo"
              ? "Проверка пароля у Apple"
              : passwordState === "now"
                ? preparing
                  ? "Готовим первый вход"
                  : "Проверяем пароль у Apple"
                : "Пароль отправлен"}
          </span>
          {passwordState === "now" ? (
            <div className="auth-step-body">
              <span className="auth-step-text">
                {preparing ? (
                  <>
                    Это нужно один раз на этом компьютере.
                    <br />
                    Может занять несколько минут.
                  </>
                ) : p.slow ? (
                  <>
                    Apple отвечает дольше обычного.
                    <br />
                    Ждём ещё до 2 минут.
                  </>
                ) : (
                  "Обычно несколько секунд."
                )}
              </span>
            </div>
          ) : null}
        </li>
        <li className={"auth-step " + codeState}>
          <span className="auth-step-ico">{codeState === "now" ? <SpinnerIcon size={14} /> : null}</span>
          <span className="auth-step-title">{codeState === "now" ? "Проверяем код" : "Код подтверждения"}</span>
          {codeState === "now" && p.slow ? (
            <div className="auth-step-body">
              <span className="auth-step-text">Apple отвечает дольше обычного.</span>
            </div>
          ) : null}
        </li>
      </ol>
      {p.waitingForPreparation ? (
        <p className="auth-hint">
          Это нужно один раз на этом компьютере.
          <br />
          Следующие входы займут несколько секунд.
        </p>
      ) : null}
    </>
  );
}

function Form(p: SignInScreensProps & { inputRef: React.RefObject<HTMLInputElement | null> }) {
  const phase = p.dialog.phase;
  const expected = p.expected;
  const wrongPassword = phase === "password" && p.dialog.reason === "password_wrong";
  const wrongCode = phase === "code" && p.dialog.reason === "code_wrong";
  const bad = p.cyrillicWarning || wrongPassword || wrongCode;
  const disabled =
    p.submitting || p.preferenceSaving || p.value === "" || p.cyrillicWarning || (phase === "code" && !/^\d{6}$/.test(p.value));
  // Nothing can sign in on this computer yet: the dialog says what to set up
  // before a password is typed, and its main button checks again.
  const blocker = phase === "code" ? null : preparationBlocker(p.preparation.view);
  const checkAgain = () => {
    noteLoginEvent("retry");
    p.preparation.retry().catch(() => undefined);
  };
  const addresses = accountEmails(expected);
  const inputProps =
    phase === "email"
      ? { type: "email", inputMode: "email" as const, placeholder: expected?.email || expected?.emailMasked || EMAIL_PLACEHOLDER, maxLength: 254, autoComplete: "username" }
      : phase === "password"
        ? { type: p.passwordVisible ? "text" : "password", maxLength: 1024, autoComplete: "current-password" }
        : { type: "text", inputMode: "numeric" as const, placeholder: "••••••", maxLength: 6, autoComplete: "one-time-code", className: "auth-code" };
  const againLink = (text: string) => (
    <button
      type="button"
      className="auth-link"
      onClick={() => {
        noteLoginEvent("password_again");
        p.onRestart("password");
      }}
    >
      {text}
    </button>
  );
  return (
    <form
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        if (!disabled && !blocker) p.onSubmit(phase);
      }}
    >
      {blocker ? (
        <div className="connection-warning error" role="alert">
          {blocker}
        </div>
      ) : null}
      <div className="auth-field">
        <label htmlFor="apple-auth-input">{phase === "email" ? "Apple ID" : phase === "password" ? "Пароль" : "Код из 6 цифр"}</label>
        <div className={bad ? "auth-input-wrap bad" : "auth-input-wrap"}>
          <input
            id="apple-auth-input"
            ref={p.inputRef}
            value={p.value}
            onChange={(e) => p.setValue(e.target.value)}
            spellCheck={false}
            autoCapitalize="off"
            autoCorrect="off"
            aria-invalid={bad || undefined}
            aria-describedby={p.cyrillicWarning ? "auth-input-error" : undefined}
            {...inputProps}
          />
          {phase !== "code" && p.layoutName ? (
            <span className={p.cyrillicWarning ? "auth-layout-indicator bad" : "auth-layout-indicator"} title="Текущая раскладка клавиатуры">
              {p.layoutName}
            </span>
          ) : null}
          {phase === "password" ? (
            <button
              type="button"
              className="auth-password-eye"
              aria-label={p.passwordVisible ? "Скрыть пароль" : "Показать пароль"}
              title={p.passwordVisible ? "Скрыть пароль" : "Показать пароль"}
              onClick={() => p.setPasswordVisible(!p.passwordVisible)}
            >
              <EyeIcon size={18} off={p.passwordVisible} />
            </button>
          ) : null}
        </div>
        {phase !== "code" ? (
          <div id="auth-input-error" className="auth-input-error">
            {p.cyrillicWarning ? "Есть русские буквы. Переключите раскладку на английскую." : ""}
          </div>
        ) : null}
        {wrongPassword ? (
          <div className="auth-input-error">
            Apple не приняла Apple ID или пароль.
            <br />
            Проверьте адрес и раскладку клавиатуры.
            {p.wrongPasswordCount >= 2 ? (
              <>
                <br />
                Это {p.wrongPasswordCount}-я ошибка подряд.
                <br />
                После нескольких ошибок Apple может заблокировать Apple ID.
              </>
            ) : null}
          </div>
        ) : null}
        {wrongPassword ? <div className="auth-input-note">Забыли пароль? Сбросьте его на {PASSWORD_RESET_SITE}.</div> : null}
        {wrongCode ? (
          <div className="auth-input-error">
            Код не подошёл. Введите новый код.
            <br />
            Если запроса на iPhone не было, {againLink("введите пароль заново")}.
          </div>
        ) : null}
        {phase === "email" && expected?.email && emailDiffersFrom(p.value, expected.email) ? (
          <div className="auth-input-note">
            Это другой адрес, нужен {expected.email}.
            <br />
            Если адрес менялся, продолжайте — проверим после входа.
          </div>
        ) : null}
        {phase === "email" && expected && !expected.email ? (
          <div className="auth-input-note">
            {addresses.length > 0 ? "Полную почту" : "Почту"} можно поискать на iPhone с этими покупками: App Store → значок профиля.
            {expected.dsid ? (
              <>
                <br />
                Номер аккаунта: {dsidTail(expected)}.
              </>
            ) : null}
            {expected.dsid && !expected.emailHash ? (
              <>
                <br />
                Сверить вход с ним не получится: с телефона известен только номер.
              </>
            ) : null}
          </div>
        ) : null}
      </div>
      {phase === "code" ? (
        <div>
          <button
            type="button"
            className="auth-link"
            aria-expanded={p.codeHelpOpen}
            onClick={() => {
              if (!p.codeHelpOpen) noteLoginEvent("code_help");
              p.setCodeHelpOpen(!p.codeHelpOpen);
            }}
          >
            Код не пришёл
          </button>
          {p.codeHelpOpen ? (
            <ul className="auth-tips">
              <li>Запроса на iPhone нет — скорее всего, пароль неверный. {againLink("Ввести пароль заново")}</li>
              <li>Проверьте телефон с этим Apple ID: он должен быть включён и в сети.</li>
              <li>На iPhone: Настройки → ваше имя → Вход и безопасность → Двухфакторная аутентификация → Получить код.</li>
            </ul>
          ) : null}
        </div>
      ) : null}
      {phase === "email" ? (
        <label className="auth-logout-choice">
          <input
            type="checkbox"
            checked={p.autoLogout}
            disabled={p.busy || p.preferenceSaving}
            onChange={(e) => p.onAutoLogoutChange(e.target.checked)}
          />
          <span className="auth-check-box">
            <CheckIcon size={14} />
          </span>
          <span>
            <b>Выйти после установки</b>
            <small>
              {p.autoLogout ? (
                <>
                  Выйдем, когда всё установится.
                  <br />
                  Если что-то не получится, вход останется.
                </>
              ) : (
                "Останетесь в аккаунте после установки."
              )}
            </small>
          </span>
        </label>
      ) : null}
      {p.failureText ? (
        <div className="connection-warning error" role="alert">
          {p.failureText}
        </div>
      ) : null}
      <div className="auth-actions">
        {blocker ? null : <Privacy />}
        <span className="auth-buttons">
          <button type="button" className="apple-auth-cancel" onClick={p.onCancel}>
            Отмена
          </button>
          {blocker ? (
            <button
              type="button"
              className="apple-auth-submit"
              disabled={p.preparation.view.state === "running"}
              onClick={checkAgain}
            >
              {p.preparation.view.state === "running" ? <SpinnerIcon size={16} /> : null}
              Проверить снова
            </button>
          ) : (
            <button type="submit" className="apple-auth-submit" disabled={disabled}>
              {p.submitting ? <SpinnerIcon size={16} /> : null}
              {phase === "code" ? "Войти" : "Далее"}
            </button>
          )}
        </span>
      </div>
    </form>
  );
}

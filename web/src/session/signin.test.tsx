import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installScriptedBridge, type ScriptedBridge } from "../test/scriptedBridge";

vi.hoisted(() => {
  window.__TAMRISK_DESKTOP__ = true;
});

import type { PurchaseAccount } from "../transfer/purchaseAccount";
import { AccountBlock } from "./AccountBlock";
import { AppleSessionProvider, useAppleSession, type AppleSession } from "./AppleSession";
import { clearLoginTrail, loginTrail } from "./loginTrail";
import type { PrepareStatus } from "./preparation";
import { PREPARING_MESSAGE, type LoginStatus } from "./loginStatus";

let bridge: ScriptedBridge;
let status: LoginStatus;
let prepare: PrepareStatus;
let account: { available: boolean; email: string | null; dsid?: string | null; emailHash?: string | null };
let nextSession: number;
let session: AppleSession;

function Grab() {
  session = useAppleSession();
  return null;
}

beforeEach(() => {
  vi.useFakeTimers();
  clearLoginTrail();
  bridge = installScriptedBridge();
  nextSession = 1;
  status = { sessionId: 0, phase: "starting", message: "", reason: null };
  prepare = { state: "ready", done: 0, total: 0, attempt: 0, retryIn: 0, reason: null };
  account = { available: false, email: null, dsid: null, emailHash: null };
  bridge.on("apple_account", () => account);
  bridge.on("login_prepare_status", () => prepare);
  bridge.on("keyboard_layout", () => "ABC");
  bridge.on("apple_login_status", () => status);
  bridge.on("apple_login_begin", () => {
    status = { sessionId: nextSession++, phase: "email", message: "", reason: null };
    return { ...status, phase: "starting", message: "Подготавливаем вход…" };
  });
  bridge.on("apple_login_input", (args) => {
    if (args.sessionId !== status.sessionId) throw { code: "auth_input", message: "Проверьте введённые данные и текущий шаг входа." };
    status = { ...status, phase: "waiting", message: "Проверяем данные у Apple." };
    return null;
  });
  bridge.on("apple_login_cancel", (args) => {
    if (args.sessionId === status.sessionId) status = { ...status, phase: "cancelled", message: "Вход отменён." };
    return null;
  });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const tick = (ms = 0) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

async function mount() {
  const view = render(
    <AppleSessionProvider>
      <Grab />
      <AccountBlock />
    </AppleSessionProvider>,
  );
  await tick();
  return view;
}

async function openDialog(expected: PurchaseAccount | null = null) {
  await act(async () => session.requestLogin(expected));
  await tick();
  expect(screen.getByRole("dialog")).toBeTruthy();
}

const input = () => document.getElementById("apple-auth-input") as HTMLInputElement;
const type = (text: string) => fireEvent.change(input(), { target: { value: text } });
const submitButton = () => screen.getByRole("button", { name: /^(Далее|Войти)$/ }) as HTMLButtonElement;
async function submit(text: string) {
  type(text);
  await act(async () => fireEvent.click(submitButton()));
  await tick(150);
}
const inputs = () => bridge.calls("apple_login_input").map((c) => c.args.value);
// The native side moves to a phase; the page sees it at its next poll.
async function nativeAsks(phase: string, extra: Partial<LoginStatus> = {}) {
  status = { ...status, phase, message: "", reason: null, ...extra };
  await tick(400);
}
// Signs in up to the password and has it refused once.
async function wrongPasswordOnce() {
  await mount();
  await openDialog();
  await submit("anna@example.com");
  await nativeAsks("password");
  await submit("bad1");
  await nativeAsks("error", { reason: "password_wrong", message: "Apple не приняла Apple ID или пароль." });
}
const events = () => loginTrail().map((e) => e.e);
const acc = (p: Partial<PurchaseAccount>): PurchaseAccount => ({ bindingToken: null, dsid: null, emailHash: null, emailMasked: null, email: null, ...p });

describe("sign-in dialog", () => {
  it("signs in with e-mail, password and code, starting the native session only on the first answer", async () => {
    let changed = 0;
    window.addEventListener("tamrisk-account-changed", () => changed++);
    await mount();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Войти в Apple ID/ })));
    await tick();
    expect(session.authenticating).toBe(true);
    expect(bridge.calls("apple_login_begin")).toHaveLength(0);

    await submit("anna@example.com");
    expect(bridge.calls("apple_login_begin")).toHaveLength(1);
    expect(inputs()).toEqual(["anna@example.com"]);
    await nativeAsks("password");
    expect(input().type).toBe("password");
    await submit("s3cret");
    await nativeAsks("code");
    type("12345");
    expect(submitButton().disabled).toBe(true);
    type("12345a");
    expect(submitButton().disabled).toBe(true);
    await submit("123456");
    expect(inputs()).toEqual(["anna@example.com", "s3cret", "123456"]);

    account = { available: true, email: "anna@example.com", dsid: "7", emailHash: "h" };
    await nativeAsks("success", { message: "Вход выполнен. Проверяем аккаунт…" });
    await tick();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(session.account?.email).toBe("anna@example.com");
    expect(session.authenticating).toBe(false);
    expect(changed).toBeGreaterThan(0);
    expect(events()).toEqual(["window_open", "email_sent", "password_sent", "apple_check", "code_asked", "code_sent", "signed_in"]);
    expect(JSON.stringify(loginTrail())).not.toContain("s3cret");
  });

  it("after a wrong password asks again, and the next password re-sends the e-mail in a new session", async () => {
    await wrongPasswordOnce();
    expect(input().value).toBe("");
    expect(screen.getByText(/Apple не приняла Apple ID или пароль\./)).toBeTruthy();
    expect(screen.queryByText(/ошибка подряд/)).toBeNull();

    await submit("bad2");
    await tick(200);
    expect(bridge.calls("apple_login_begin")).toHaveLength(2);
    expect(inputs()).toEqual(["anna@example.com", "bad1", "anna@example.com"]);
    await nativeAsks("password");
    await tick(200);
    expect(inputs()).toEqual(["anna@example.com", "bad1", "anna@example.com", "bad2"]);
    expect(bridge.calls("apple_login_input").at(-1)?.args.sessionId).toBe(2);
    await nativeAsks("error", { reason: "password_wrong" });
    expect(screen.getByText(/Это 2-я ошибка подряд\./)).toBeTruthy();
    expect(screen.getByText(/Забыли пароль\?/)).toBeTruthy();
  });

  it("the password field takes keys from the moment the e-mail is sent, before the client asks for it", async () => {
    bridge.off("apple_login_begin");
    await mount();
    await openDialog();
    await submit("anna@example.com");
    // the session is still starting: the password field is already there, focused, and keeps what is typed
    expect(screen.getByLabelText("Пароль")).toBe(input());
    expect(document.activeElement).toBe(input());
    type("sec");
    await act(async () => bridge.take("apple_login_begin").resolve({ sessionId: 1, phase: "starting", message: "", reason: null }));
    status = { sessionId: 1, phase: "email", message: "", reason: null };
    nextSession = 2;
    await tick(300);
    expect(inputs()).toEqual(["anna@example.com"]);
    // the client checks the e-mail ("waiting"), then asks: the field and its text stay throughout
    await nativeAsks("waiting");
    expect(input().value).toBe("sec");
    type("secret");
    await nativeAsks("password");
    expect(input().value).toBe("secret");
    await submit("secret");
    expect(inputs()).toEqual(["anna@example.com", "secret"]);
  });

  it("a password sent before the client asks for it shows the check at once and goes out when asked", async () => {
    await wrongPasswordOnce();
    type("good");
    await act(async () => fireEvent.click(submitButton()));
    // no old error, no form: the step list says the password is being checked
    expect(screen.queryByText(/Apple не приняла/)).toBeNull();
    expect(screen.queryByRole("button", { name: "Далее" })).toBeNull();
    expect(screen.getByText("Проверяем пароль у Apple")).toBeTruthy();
    await tick(300);
    expect(inputs()).toEqual(["anna@example.com", "bad1", "anna@example.com"]);
    await nativeAsks("password");
    await tick(200);
    expect(inputs()).toEqual(["anna@example.com", "bad1", "anna@example.com", "good"]);
    expect(screen.getByText("Проверяем пароль у Apple")).toBeTruthy();
  });

  it("while the client prepares its first sign-in the step says so, not that the password is checked", async () => {
    await mount();
    await openDialog();
    await submit("anna@example.com");
    await nativeAsks("password");
    await submit("secret");
    expect(screen.getByText("Проверяем пароль у Apple")).toBeTruthy();
    await nativeAsks("waiting", { message: PREPARING_MESSAGE });
    await tick(20_000);
    expect(screen.getByText("Готовим первый вход")).toBeTruthy();
    expect(screen.getByText(/Может занять несколько минут\./)).toBeTruthy();
    expect(screen.queryByText("Проверяем пароль у Apple")).toBeNull();
    expect(screen.queryByText(/Apple отвечает дольше обычного/)).toBeNull();
    // Prepared, the client asks for the code: the step is done.
    await nativeAsks("code");
    expect(screen.queryByText("Готовим первый вход")).toBeNull();
    expect(input().type).not.toBe("password");
  });

  it("a cancel while the session start is pending waits for it and cancels the session it opened", async () => {
    bridge.off("apple_login_begin");
    await mount();
    await openDialog();
    await submit("anna@example.com");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Отмена" })));
    expect(screen.getByRole("dialog")).toBeTruthy();
    await act(async () => bridge.take("apple_login_begin").resolve({ sessionId: 9, phase: "starting", message: "", reason: null }));
    await tick();
    expect(bridge.calls("apple_login_cancel").map((c) => c.args.sessionId)).toEqual([9]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(session.loginCancelled).toBe(1);
    expect(inputs()).toEqual([]);
  });

  it("a dialog cancelled before anything was sent opens again and submits", async () => {
    await mount();
    await openDialog();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Отмена" })));
    await tick();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(events()).toEqual(["window_open", "cancelled"]);
    await openDialog();
    await submit("anna@example.com");
    expect(inputs()).toEqual(["anna@example.com"]);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Отмена" })));
    await tick();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(session.loginCancelled).toBe(2);
  });

  it("a password waits for the preparation and goes out by itself when it is ready", async () => {
    prepare = { state: "running", done: 73_400_000, total: 150_000_000, attempt: 0, retryIn: 0 };
    await mount();
    await openDialog();
    await submit("anna@example.com");
    await nativeAsks("password");
    await submit("s3cret");
    expect(inputs()).toEqual(["anna@example.com"]);
    expect(screen.getByText("Подготовка к первому входу")).toBeTruthy();
    expect(screen.getByText("73 из 150 МБ")).toBeTruthy();
    expect(screen.getByRole("progressbar", { name: "Подготовка к первому входу" }).getAttribute("aria-valuenow")).toBe("48");
    prepare = { ...prepare, state: "ready", done: prepare.total };
    await tick(600);
    await tick();
    expect(inputs()).toEqual(["anna@example.com", "s3cret"]);
    expect(screen.getByText("Подготовка завершена")).toBeTruthy();
    expect(events()).toContain("prepare_ready");
  });

  it("after fifteen minutes of waiting for the preparation the empty password step returns", async () => {
    prepare = { state: "waiting", done: 0, total: 150_000_000, attempt: 2, retryIn: 15 };
    await mount();
    await openDialog();
    await submit("anna@example.com");
    await nativeAsks("password");
    await submit("s3cret");
    expect(screen.getByText(/Повторим через 15 с, попытка 2 из 3\./)).toBeTruthy();
    await tick(900_000);
    expect(input().type).toBe("password");
    expect(input().value).toBe("");
    expect(inputs()).toEqual(["anna@example.com"]);
  });

  it("says before the password what to set up when nothing can sign in here, and checks again on request", async () => {
    const setUp =
      "Связь с App Store не настроена. Установите ipatool 2.4 или новее с github.com/majd/ipatool: файл программы должен " +
      "называться ipatool и лежать в /usr/local/bin. Из папки распакованного архива (нужны права root): " +
      "sudo install -m 0755 bin/ipatool-<версия>-linux-amd64 /usr/local/bin/ipatool";
    prepare = { state: "waiting", done: 0, total: 0, attempt: 1, retryIn: 5, reason: setUp };
    bridge.on("login_prepare_retry", () => {
      prepare = { ...prepare, state: "running" };
      return null;
    });
    await mount();
    await openDialog();
    expect(screen.getByRole("alert").textContent).toBe(setUp);
    expect(screen.queryByRole("button", { name: "Далее" })).toBeNull();
    type("anna@example.com");
    await act(async () => fireEvent.submit(input().form!));
    await tick(150);
    expect(bridge.calls("apple_login_begin")).toHaveLength(0);

    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Проверить снова" })));
    await tick(600);
    expect(bridge.calls("login_prepare_retry")).toHaveLength(1);
    expect((screen.getByRole("button", { name: "Проверить снова" }) as HTMLButtonElement).disabled).toBe(true);
    prepare = { state: "ready", done: 0, total: 0, attempt: 1, retryIn: 0, reason: null };
    await tick(600);
    expect(screen.queryByRole("alert")).toBeNull();
    await submit("anna@example.com");
    expect(bridge.calls("apple_login_begin")).toHaveLength(1);
  });

  it("a password waiting for the preparation comes back to its step when nothing can sign in here", async () => {
    prepare = { state: "running", done: 0, total: 0, attempt: 0, retryIn: 0, reason: null };
    await mount();
    await openDialog();
    await submit("anna@example.com");
    await nativeAsks("password");
    await submit("s3cret");
    expect(screen.getByText("Подготовка к первому входу")).toBeTruthy();
    prepare = { ...prepare, state: "waiting", attempt: 1, retryIn: 5, reason: "Связь с App Store не настроена." };
    await tick(600);
    expect(input().type).toBe("password");
    expect(screen.getByRole("alert").textContent).toBe("Связь с App Store не настроена.");
    expect(inputs()).toEqual(["anna@example.com"]);
    expect(events()).toContain("prepare_failed");
  });

  it("another account than the bought one ends in the wrong-account screen", async () => {
    await mount();
    await openDialog(acc({ dsid: "1", emailHash: "h1", email: "owner@example.com", emailMasked: "own***er@example.com" }));
    expect(input().value).toBe("owner@example.com");
    await submit("me@example.com");
    await nativeAsks("password");
    await submit("pw");
    account = { available: true, email: "me@example.com", dsid: "2", emailHash: "h2" };
    await nativeAsks("success");
    await tick();
    expect(screen.getByRole("heading").textContent).toBe("Нужен другой вход");
    expect(screen.getByText(/Вы вошли в me@example\.com\./).textContent).toContain("Нужен Apple ID owner@example.com.");
    expect(screen.getByRole("button", { name: "Войти заново" })).toBeTruthy();
    expect(events()).toContain("wrong_account");
  });

  it.each([
    ["apple_limit", "Apple временно ограничила попытки", null],
    ["account_locked", "Этот Apple ID заблокирован", null],
    ["code_wrong", "Код не подошёл", "Попробовать снова"],
  ])("an error %s is titled and offers its retry", async (reason, title, retry) => {
    await mount();
    await openDialog();
    await submit("anna@example.com");
    await nativeAsks("error", { reason, message: "<b>текст</b>" });
    expect(screen.getByRole("heading").textContent).toBe(title);
    expect(screen.getByText("<b>текст</b>")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Попробовать снова" })?.textContent ?? null).toBe(retry);
  });

  it("Russian letters in the e-mail disable Далее and show the layout warning", async () => {
    await mount();
    await openDialog();
    type("анна@example.com");
    expect(submitButton().disabled).toBe(true);
    expect(screen.getByText("Есть русские буквы. Переключите раскладку на английскую.")).toBeTruthy();
    expect(screen.getByText("ABC").className).toContain("bad");
  });

  it("a sign-in asked for during a transfer opens only when it ends", async () => {
    await mount();
    act(() => session.setBusy(true));
    await act(async () => session.requestLogin(null));
    await tick();
    expect(screen.queryByRole("dialog")).toBeNull();
    act(() => session.setBusy(false));
    await tick();
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it("a close request cancels a live session and then answers", async () => {
    await mount();
    await openDialog();
    await submit("anna@example.com");
    let closed = false;
    await act(async () => {
      void session.closeLogin(true).then(() => (closed = true));
    });
    await tick();
    expect(closed).toBe(true);
    expect(bridge.calls("apple_login_cancel").map((c) => c.args.sessionId)).toEqual([1]);
    expect(session.loginCancelled).toBe(0);
  });

  it("unmounting during a live session cancels it", async () => {
    const view = await mount();
    await openDialog();
    await submit("anna@example.com");
    view.unmount();
    await tick();
    expect(bridge.calls("apple_login_cancel").map((c) => c.args.sessionId)).toEqual([1]);
  });

  it("ten clicks on the description within four seconds open the diagnostics; nine do not", async () => {
    bridge.on("apple_login_diagnostics", () => "");
    await mount();
    await openDialog();
    const lead = document.getElementById("apple-auth-lead")!;
    for (let i = 0; i < 9; i++) fireEvent.click(lead);
    await tick(4100);
    fireEvent.click(lead);
    await tick();
    expect(screen.queryByRole("dialog", { name: "Ответ инструмента входа" })).toBeNull();
    for (let i = 0; i < 9; i++) fireEvent.click(lead);
    await tick();
    const diag = screen.getByRole("dialog", { name: "Ответ инструмента входа" });
    expect(diag.querySelector("pre")?.textContent).toContain("Ответа инструмента нет");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "Ответ инструмента входа" })).toBeNull();
    expect(screen.getByRole("dialog")).toBeTruthy();
  });
});

describe("sign-out", () => {
  it("signs out on request and is refused while a transfer runs", async () => {
    account = { available: true, email: "anna@example.com", dsid: "7" };
    bridge.on("apple_logout", () => {
      account = { available: false, email: null };
      return null;
    });
    await mount();
    act(() => session.setBusy(true));
    let first: boolean | undefined;
    await act(async () => {
      void session.requestLogout(true).then((ok) => (first = ok));
    });
    await tick();
    expect(first).toBe(false);
    expect(bridge.calls("apple_logout")).toHaveLength(0);
    act(() => session.setBusy(false));
    let second: boolean | undefined;
    await act(async () => {
      void session.requestLogout(true).then((ok) => (second = ok));
    });
    await tick();
    expect(second).toBe(true);
    expect(bridge.calls("apple_logout")[0].args).toEqual({ deletePackages: true });
    expect(session.account).toEqual({ available: false, email: null });
  });

  it("a failed sign-out keeps the account and shows why", async () => {
    account = { available: true, email: "anna@example.com", dsid: "7" };
    bridge.on("apple_logout", () => {
      throw { code: "logout", message: "Не удалось удалить сохранённый вход. Попробуйте ещё раз." };
    });
    await mount();
    let ok: boolean | undefined;
    await act(async () => {
      void session.requestLogout(false).then((v) => (ok = v));
    });
    await tick();
    expect(ok).toBe(false);
    expect(session.account?.email).toBe("anna@example.com");
    expect(screen.getByRole("alert").textContent).toBe("Не удалось удалить сохранённый вход. Попробуйте ещё раз.");
  });

  it("a sign-out from the menu that fails says why in the open menu, even after the account is read again, until the menu closes", async () => {
    account = { available: true, email: "anna@example.com", dsid: "7" };
    const why = "Клиент App Store не может работать, поэтому ничего не удалено.";
    bridge.on("apple_logout", () => {
      throw { code: "logout", message: why };
    });
    bridge.on("list_install_packages", () => []);
    await mount();
    fireEvent.click(screen.getByRole("button", { expanded: false }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Выйти из anna@example.com" }));
    await tick();
    fireEvent.click(screen.getByRole("button", { name: "Выйти" }));
    await tick();
    const confirm = () => screen.queryByRole("group", { name: "Подтверждение выхода" });
    const said = () => confirm()?.querySelector("[role=alert]")?.textContent ?? null;
    expect(screen.getByRole("menu")).toBeTruthy();
    expect(said()).toBe(why);
    // A read of the account (the window got the focus) ends the sidebar's
    // warning; the menu still says why its sign-out failed.
    fireEvent.focus(window);
    await tick();
    expect(screen.queryAllByRole("alert").filter((a) => !confirm()?.contains(a))).toHaveLength(0);
    expect(said()).toBe(why);
    expect((screen.getByRole("button", { name: "Выйти" }) as HTMLButtonElement).disabled).toBe(false);
    fireEvent.keyDown(screen.getByRole("button", { name: "Выйти" }), { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.click(screen.getByRole("button", { expanded: false }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Выйти из anna@example.com" }));
    await tick();
    expect(confirm()).toBeTruthy();
    expect(said()).toBeNull();
  });
});

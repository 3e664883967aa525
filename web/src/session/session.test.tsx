import { act, cleanup, fireEvent, render, renderHook, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installScriptedBridge, type ScriptedBridge } from "../test/scriptedBridge";

vi.hoisted(() => {
  window.__TAMRISK_DESKTOP__ = true;
});

import { AccountAvatar, avatarHue, avatarInitials } from "./AccountAvatar";
import { AccountMenu, type AccountMenuProps } from "./AccountMenu";
import { AppleSessionProvider, AUTO_LOGOUT_KEY, useAppleSession } from "./AppleSession";

let bridge: ScriptedBridge;
beforeEach(() => {
  bridge = installScriptedBridge();
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const wrapper = ({ children }: { children: ReactNode }) => <AppleSessionProvider>{children}</AppleSessionProvider>;
const flush = () => act(async () => {});

describe("session", () => {
  it("needs its provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useAppleSession())).toThrow("AppleSessionProvider is required");
  });

  it("turns automatic sign-out on at the native side first, then stores it", async () => {
    const { result } = renderHook(() => useAppleSession(), { wrapper });
    expect(result.current.autoLogout).toBe(false);
    act(() => result.current.setAutoLogout(true));
    expect(result.current.preferenceSaving).toBe(true);
    act(() => result.current.setAutoLogout(false));
    await flush();
    expect(bridge.calls("set_logout_preference")).toHaveLength(1);
    expect(localStorage.getItem(AUTO_LOGOUT_KEY)).toBeNull();
    await act(async () => bridge.take("set_logout_preference").resolve(null));
    expect(bridge.calls("set_logout_preference")[0].args).toEqual({ keepLogin: false });
    expect(localStorage.getItem(AUTO_LOGOUT_KEY)).toBe("true");
    expect(result.current.autoLogout).toBe(true);
    expect(result.current.preferenceSaving).toBe(false);
  });

  it("keeps the old choice and shows the failure when the native side refuses", async () => {
    const { result } = renderHook(() => useAppleSession(), { wrapper });
    bridge.on("set_logout_preference", () => {
      throw { code: "busy", message: "Выбор выхода можно изменить после завершения операции." };
    });
    await act(async () => result.current.setAutoLogout(true));
    await flush();
    expect(result.current.autoLogout).toBe(false);
    expect(result.current.preferenceError).toBe("Выбор выхода можно изменить после завершения операции.");
  });

  it("a storage that fails does not undo a saved choice", async () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    bridge.on("set_logout_preference", () => null);
    const { result } = renderHook(() => useAppleSession(), { wrapper });
    await act(async () => result.current.setAutoLogout(true));
    await flush();
    expect(result.current.autoLogout).toBe(true);
    expect(result.current.preferenceError).toBe("");
  });

  it("answers sign-out requests of one choice together and never with another choice's outcome", async () => {
    const { result } = renderHook(() => useAppleSession(), { wrapper });
    const answers: string[] = [];
    act(() => {
      void result.current.requestLogout(false).then((ok) => answers.push(`a:${ok}`));
      void result.current.requestLogout(false).then((ok) => answers.push(`b:${ok}`));
      void result.current.requestLogout(true).then((ok) => answers.push(`c:${ok}`));
    });
    expect(result.current.logoutRequest).toBe(1);
    expect(result.current.logoutDeleteFiles).toBe(false);
    await act(async () => result.current.logoutHandled(true));
    expect(answers).toEqual(["a:true", "b:true"]);
    expect(result.current.logoutRequest).toBe(2);
    expect(result.current.logoutDeleteFiles).toBe(true);
    await act(async () => result.current.logoutHandled(false));
    expect(answers).toEqual(["a:true", "b:true", "c:false"]);
  });

  it("a close the queue asked for is not counted as the user's cancellation", async () => {
    const { result } = renderHook(() => useAppleSession(), { wrapper });
    let closed = false;
    act(() => {
      void result.current.closeLogin(true).then(() => (closed = true));
    });
    act(() => result.current.cancelLogin());
    expect(result.current.loginCancelled).toBe(0);
    await act(async () => result.current.loginClosed());
    expect(closed).toBe(true);
    act(() => result.current.cancelLogin());
    expect(result.current.loginCancelled).toBe(1);
  });
});

describe("avatar", () => {
  it.each([
    ["anna.petrova@x.ru", "AN"],
    ["ёж@почта.рф", "ЁЖ"],
    ["..@__", "ID"],
    [null, "ID"],
  ])("initials of %s", (email, initials) => {
    expect(avatarInitials(email)).toBe(initials);
  });

  it("takes the hue from code points", () => {
    expect(avatarHue("a")).toBe((7 * 31 + 97) % 360);
    expect(avatarHue("😀")).toBe((7 * 31 + 0x1f600) % 360);
    render(<AccountAvatar email="a" />);
    expect(document.querySelector<HTMLElement>(".tk-av")?.style.getPropertyValue("--h")).toBe(String((7 * 31 + 97) % 360));
  });
});

describe("account menu", () => {
  function menu(over: Partial<AccountMenuProps> = {}) {
    const props: AccountMenuProps = {
      accounts: [{ id: "42", email: "anna@example.com" }],
      activeId: "42",
      checking: false,
      locked: false,
      autoLogout: false,
      preferenceSaving: false,
      onAutoLogoutChange: vi.fn(),
      keepDownloads: false,
      keepDownloadsLocked: false,
      onKeepDownloadsChange: vi.fn(),
      onLocked: vi.fn(),
      onAdd: vi.fn(),
      onLogout: vi.fn(async () => true),
      filesOf: vi.fn(async () => ({ count: 0, bytes: 0 })),
      ...over,
    };
    render(<AccountMenu {...props} />);
    return props;
  }

  it("while a transfer runs every action only says to wait", () => {
    const p = menu({ locked: true });
    fireEvent.click(screen.getByRole("button", { expanded: false }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Выйти из anna@example.com" }));
    fireEvent.click(screen.getByRole("menuitemcheckbox", { name: "Выйти после установки" }));
    fireEvent.click(screen.getByRole("menuitemcheckbox", { name: "Хранить скачанные приложения" }));
    fireEvent.click(screen.getByRole("menuitem", { name: /Добавить Apple ID/ }));
    expect(p.onLocked).toHaveBeenCalledTimes(4);
    expect(p.onAdd).not.toHaveBeenCalled();
    expect(p.onAutoLogoutChange).not.toHaveBeenCalled();
    expect(p.onKeepDownloadsChange).not.toHaveBeenCalled();
    expect(screen.queryByRole("group", { name: "Подтверждение выхода" })).toBeNull();
  });

  it("offers to delete the account's packages, checked unless downloads are kept", async () => {
    const p = menu({ filesOf: vi.fn(async () => ({ count: 3, bytes: 3 * 1048576 })) });
    fireEvent.click(screen.getByRole("button", { expanded: false }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Выйти из anna@example.com" }));
    await flush();
    const box = screen.getByRole("checkbox", { name: /Удалить скачанные файлы/ }) as HTMLInputElement;
    expect(box.checked).toBe(true);
    expect(screen.getByText("3 приложения · 3 МБ")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Выйти" })));
    expect(p.onLogout).toHaveBeenCalledWith("42", true);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("without packages there is nothing to delete", async () => {
    const p = menu({ keepDownloads: true });
    fireEvent.click(screen.getByRole("button", { expanded: false }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Выйти из anna@example.com" }));
    await flush();
    expect(screen.queryByRole("checkbox")).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Выйти" })));
    expect(p.onLogout).toHaveBeenCalledWith("42", false);
  });

  it("a failed sign-out says why under its buttons until the next try, which may fail again", async () => {
    let answer: (ok: boolean) => void = () => {};
    const p = menu({
      logoutFailure: "Не удалось удалить сохранённый вход.",
      onLogout: vi.fn(() => new Promise<boolean>((r) => (answer = r))),
    });
    fireEvent.click(screen.getByRole("button", { expanded: false }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Выйти из anna@example.com" }));
    await flush();
    const confirm = screen.getByRole("group", { name: "Подтверждение выхода" });
    // An older failure is not this confirmation's to tell.
    expect(confirm.querySelector("[role=alert]")).toBeNull();
    const press = () => act(async () => fireEvent.click(screen.getByRole("button", { name: /Выйти$|Выходим/ })));
    for (const round of [1, 2]) {
      await press();
      expect(confirm.querySelector("[role=alert]")).toBeNull();
      await act(async () => answer(false));
      expect(p.onLogout).toHaveBeenCalledTimes(round);
      const alert = confirm.querySelector("[role=alert]");
      expect(alert?.textContent).toBe("Не удалось удалить сохранённый вход.");
      // Under the buttons.
      expect(alert?.previousElementSibling?.className).toBe("tk-confirm-acts");
      expect(screen.getByRole("menu")).toBeTruthy();
    }
    await press();
    await act(async () => answer(true));
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("moves through its items with the arrows and closes on Escape back to the plaque", () => {
    menu();
    const plaque = screen.getByRole("button", { expanded: false });
    fireEvent.click(plaque);
    const items = [...screen.getByRole("menu").querySelectorAll<HTMLElement>('[role^="menuitem"]')];
    expect(document.activeElement).toBe(items[0]);
    fireEvent.keyDown(items[0], { key: "ArrowUp" });
    expect(document.activeElement).toBe(items[items.length - 1]);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(plaque);
  });

  it("without an account the plaque signs in, or waits while the account is checked", () => {
    const p = menu({ accounts: [], activeId: null, checking: true });
    const plaque = screen.getByRole("button", { name: /Войти в Apple ID/ });
    expect(plaque.getAttribute("aria-disabled")).toBe("true");
    expect(plaque.textContent).toContain("Проверяем вход…");
    fireEvent.click(plaque);
    expect(p.onAdd).not.toHaveBeenCalled();
  });
});

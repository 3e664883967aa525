import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useEffect } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installScriptedBridge, type ScriptedBridge } from "../test/scriptedBridge";

vi.hoisted(() => {
  window.__TAMRISK_DESKTOP__ = true;
});

// A fault the test puts into the sidebar's account block while it draws.
const sidebarFault = vi.hoisted(() => ({ error: null as Error | null }));
vi.mock("../session/preparation", async (load) => {
  const real = await load<typeof import("../session/preparation")>();
  return {
    ...real,
    PreparationLine: () => {
      if (sidebarFault.error) throw sidebarFault.error;
      return real.PreparationLine();
    },
  };
});

import { setAccountMode } from "../bridge";
import { bootstrapApp } from "./bootstrap";
import { FrameBoundary } from "./PageBoundary";
import { AppleSessionProvider } from "../session/AppleSession";
import { AppRoot as Frame } from "./Frame";
import { lazyPage, type PageProps } from "./pages";
import { registeredPages } from "./registeredPages";
import { THEME_KEY } from "./theme";

// A controllable "(prefers-color-scheme: dark)".
function fakeDarkQuery(initial: boolean) {
  const listeners = new Set<(e: MediaQueryListEvent) => void>();
  const q = {
    matches: initial,
    addEventListener: (_: string, l: (e: MediaQueryListEvent) => void) => listeners.add(l),
    removeEventListener: (_: string, l: (e: MediaQueryListEvent) => void) => listeners.delete(l),
  };
  window.matchMedia = vi.fn(() => q as unknown as MediaQueryList);
  return (dark: boolean) => {
    q.matches = dark;
    act(() => listeners.forEach((l) => l({ matches: dark } as MediaQueryListEvent)));
  };
}

const AppRoot = () => (
  <AppleSessionProvider>
    <Frame />
  </AppleSessionProvider>
);

let bridge: ScriptedBridge;
beforeEach(() => {
  bridge = installScriptedBridge();
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
});
afterEach(() => {
  cleanup();
  sidebarFault.error = null;
  for (const k of Object.keys(registeredPages)) delete registeredPages[k as keyof typeof registeredPages];
});

const theme = () => document.documentElement.getAttribute("data-theme");

describe("start-up clean-up", () => {
  it("blocks on a failed clean-up without its own error text, and shows the frame after a successful retry", async () => {
    const root = document.createElement("div");
    document.body.append(root);
    let started!: Promise<void>;
    act(() => {
      started = bootstrapApp(root);
    });
    expect(root.textContent).toContain("Подготавливаем приложение…");
    await act(async () => {
      await Promise.resolve();
      bridge.take("cleanup_personal_downloads").reject({ code: "cleanup", message: "Не удалось выйти из личного аккаунта. Повторите очистку." });
      await started;
    });
    expect(root.querySelector("h1")?.textContent).toBe("Нужно завершить очистку");
    expect(root.textContent).toContain("Не удалось удалить временные данные прошлого переноса.");
    expect(root.textContent).not.toContain("Не удалось выйти из личного аккаунта");
    expect(root.querySelector(".tk-nav")).toBeNull();

    bridge.on("cleanup_personal_downloads", () => null);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Повторить очистку" }));
    });
    expect(root.querySelector(".tk-nav")).not.toBeNull();
    expect(root.textContent).not.toContain("Нужно завершить очистку");
    expect(bridge.calls("cleanup_personal_downloads")).toHaveLength(2);
    act(() => root.remove());
  });

  it("a clean-up that failed runs again before the next account mode, and only then the mode is set", async () => {
    bridge.on("cleanup_personal_downloads", () => {
      throw { code: "cleanup", message: "нет" };
    });
    const root = document.createElement("div");
    await act(() => bootstrapApp(root));
    bridge.on("cleanup_personal_downloads", () => null);
    bridge.on("set_account_mode", () => null);
    await setAccountMode("personal", true);
    expect(bridge.log.map((c) => c.cmd)).toEqual(["cleanup_personal_downloads", "cleanup_personal_downloads", "set_account_mode"]);
    expect(bridge.calls("set_account_mode")[0].args).toEqual({ mode: "personal", keepLogin: true });
    await setAccountMode("service");
    expect(bridge.calls("cleanup_personal_downloads")).toHaveLength(2);
  });
});

describe("the document's own frame", () => {
  it("stays while the clean-up runs and gives way to the script's frame", async () => {
    const root = document.createElement("div");
    root.innerHTML = '<div class="shell tk-app"><main><div class="content"><p>Подготавливаем приложение…</p></div></main></div>';
    let started!: Promise<void>;
    act(() => {
      started = bootstrapApp(root);
    });
    expect(root.querySelectorAll(".tk-app")).toHaveLength(1);
    expect(root.textContent).toBe("Подготавливаем приложение…");
    await act(async () => {
      await Promise.resolve();
      bridge.take("cleanup_personal_downloads").resolve(null);
      await started;
    });
    expect(root.querySelectorAll(".tk-app")).toHaveLength(1);
    expect(root.querySelector(".tk-side-foot")?.textContent).toContain("Zembra 0.14.43");
  });
});

describe("theme", () => {
  it("follows the system while the choice is system, without storing anything else", () => {
    const setSystemDark = fakeDarkQuery(false);
    localStorage.setItem(THEME_KEY, JSON.stringify("system"));
    render(<AppRoot />);
    expect(theme()).toBe("light");
    setSystemDark(true);
    expect(theme()).toBe("dark");
    expect(localStorage.getItem(THEME_KEY)).toBe('"system"');
  });

  it.each([
    ["missing", null, "system"],
    ["not JSON", "dark", "system"],
    ["an unknown choice", '"sepia"', "system"],
    ["dark", '"dark"', "dark"],
  ])("reads a stored value that is %s", (_, stored, choice) => {
    fakeDarkQuery(false);
    if (stored !== null) localStorage.setItem(THEME_KEY, stored);
    render(<AppRoot />);
    expect(localStorage.getItem(THEME_KEY)).toBe(JSON.stringify(choice));
    expect(theme()).toBe(choice === "dark" ? "dark" : "light");
  });

  it("the sidebar button sets an explicit theme; only the settings page returns to system", () => {
    fakeDarkQuery(false);
    render(<AppRoot />);
    fireEvent.click(screen.getByRole("button", { name: "Включить тёмную тему" }));
    expect(localStorage.getItem(THEME_KEY)).toBe('"dark"');
    expect(theme()).toBe("dark");
    fireEvent.click(screen.getByRole("button", { name: "Настройки" }));
    expect(screen.getByRole("button", { name: /Тёмная/ }).className).toBe("chosen");
    fireEvent.click(screen.getByRole("button", { name: /Системная/ }));
    expect(localStorage.getItem(THEME_KEY)).toBe('"system"');
    expect(theme()).toBe("light");
    expect(screen.getByRole("button", { name: "Включить тёмную тему" })).toBeTruthy();
    // the foot note and the settings name the account as every other page does
    expect(document.body.textContent).not.toContain("Apple Account");
    // and the settings tell what the program does, not only its first steps
    const about = screen.getByRole("heading", { name: "О приложении" }).closest("section")!.textContent!;
    for (const word of ["по USB", "App Store", "Apple ID", "Библиотека", "каталог", "история"]) expect(about).toContain(word);
    expect(document.body.textContent).not.toContain("первой версии");
    expect(document.querySelector(".app-footnote")?.textContent).toContain("скачивание через ваш Apple ID");
  });
});

describe("pages", () => {
  it("keeps the transfer page mounted across page switches and locks the library while it is busy", () => {
    fakeDarkQuery(false);
    let mounts = 0;
    function Transfer({ onWorkflowBusy, active }: PageProps) {
      useEffect(() => {
        mounts++;
        onWorkflowBusy(true);
      }, [onWorkflowBusy]);
      return <div className="content">перенос {active ? "виден" : "скрыт"}</div>;
    }
    function History({ onTransfer }: PageProps) {
      return <button onClick={onTransfer}>к переносу</button>;
    }
    registeredPages.transfer = Transfer;
    registeredPages.history = History;
    render(<AppRoot />);
    expect(screen.getByRole("button", { name: "Библиотека" })).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("button", { name: "История" }));
    expect(screen.getByText("перенос скрыт").parentElement?.style.display).toBe("none");
    expect(screen.getByRole("button", { name: "История" }).getAttribute("aria-current")).toBe("page");
    fireEvent.click(screen.getByRole("button", { name: "к переносу" }));
    expect(screen.getByText("перенос виден").parentElement?.style.display).toBe("contents");
    expect(screen.queryByRole("button", { name: "к переносу" })).toBeNull();
    expect(mounts).toBe(1);
  });

  it("loads a page's module when the page is first shown", async () => {
    fakeDarkQuery(false);
    const load = vi.fn(async () => ({ HistoryScreen: () => <p>журнал</p> }));
    registeredPages.history = lazyPage(load, (m) => m.HistoryScreen);
    render(<AppRoot />);
    expect(load).not.toHaveBeenCalled();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "История" })));
    expect(load).toHaveBeenCalledTimes(1);
    expect(screen.getByText("журнал")).toBeTruthy();
  });

  it("hands each library install to the transfer page under a new id", () => {
    fakeDarkQuery(false);
    const seen: (string | undefined)[] = [];
    registeredPages.transfer = ({ libraryRequest }: PageProps) => {
      seen.push(libraryRequest?.id);
      return null;
    };
    registeredPages.library = ({ onInstall }: PageProps) => (
      <button onClick={() => onInstall([{ bundleId: "a.b", name: "A", version: "1", appStoreId: "1", versionSource: "library" }], {})}>
        установить
      </button>
    );
    render(<AppRoot />);
    fireEvent.click(screen.getByRole("button", { name: "Библиотека" }));
    fireEvent.click(screen.getByRole("button", { name: "установить" }));
    fireEvent.click(screen.getByRole("button", { name: "Библиотека" }));
    fireEvent.click(screen.getByRole("button", { name: "установить" }));
    const ids = [...new Set(seen.filter(Boolean))];
    expect(ids).toHaveLength(2);
    expect(screen.getByRole("button", { name: "Перенос" }).className).toBe("on");
  });
});

describe("a page that fails to draw", () => {
  it("shows the message in its place, keeps the frame, tells the native side and draws the page afresh on the way back", () => {
    fakeDarkQuery(false);
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    bridge.on("test_log_write", () => null);
    let broken = true;
    let mounts = 0;
    function History() {
      useEffect(() => void mounts++, []);
      if (broken) throw new TypeError("Cannot read properties of undefined (reading 'apps')");
      return <p>история</p>;
    }
    registeredPages.transfer = () => <p>перенос</p>;
    registeredPages.history = History;
    render(<AppRoot />);
    fireEvent.click(screen.getByRole("button", { name: "История" }));
    expect(screen.getByRole("alert").textContent).toContain("Страница не отобразилась");
    // the rest of the window still works
    expect(screen.getByRole("navigation", { name: "Основная навигация" })).toBeTruthy();
    const sent = bridge.calls("test_log_write").map((c) => (c.args.entries as Record<string, string>[])[0]);
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({ kind: "page_error", page: "history", message: "TypeError: Cannot read properties of undefined (reading 'apps')" });
    expect(sent[0].stack).toContain("History");
    // a fault that stays shows the message again; once it is gone the page is back
    fireEvent.click(screen.getByRole("button", { name: "Открыть страницу заново" }));
    expect(screen.getByRole("alert")).toBeTruthy();
    broken = false;
    fireEvent.click(screen.getByRole("button", { name: "Открыть страницу заново" }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("история")).toBeTruthy();
    expect(mounts).toBe(1);
    // the other pages were never touched
    fireEvent.click(screen.getByRole("button", { name: "Перенос" }));
    expect(screen.getByText("перенос")).toBeTruthy();
  });
});

describe("a part of the frame that fails to draw", () => {
  it("an error in the sidebar's account block leaves the rest of the window, says so and draws the block again", async () => {
    fakeDarkQuery(false);
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    bridge.on("test_log_write", () => null);
    registeredPages.transfer = () => <p>перенос</p>;
    registeredPages.history = () => <p>история</p>;
    sidebarFault.error = new TypeError("Cannot read properties of null (reading 'email')");
    render(<AppRoot />);
    await act(async () => undefined);
    // the account block's place says what happened and offers a redraw
    const note = screen.getByRole("alert");
    expect(note.closest(".tk-acc")).not.toBeNull();
    expect(note.textContent).toContain("не отобразилась");
    // the rest of the window stays and works
    expect(screen.getByText("перенос")).toBeTruthy();
    expect(document.querySelector(".tk-side-foot")?.textContent).toContain("Zembra 0.14.43");
    fireEvent.click(screen.getByRole("button", { name: "История" }));
    expect(screen.getByText("история")).toBeTruthy();
    // the error reached the console and the native side's diagnostics
    expect(logged.mock.calls.some((c) => c.includes(sidebarFault.error))).toBe(true);
    const sent = bridge.calls("test_log_write").map((c) => (c.args.entries as Record<string, string>[])[0]);
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({ kind: "page_error", page: "sidebar-account", message: "TypeError: Cannot read properties of null (reading 'email')" });
    expect(sent[0].stack).toContain("AccountBlock");
    // once the fault is gone the block is drawn again
    sidebarFault.error = null;
    fireEvent.click(screen.getByRole("button", { name: "Показать снова" }));
    await act(async () => undefined);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(document.querySelector(".tk-acc .tk-plaque")).not.toBeNull();
  });

  it("an error in the frame itself leaves a message with a way back, never an empty window", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    bridge.on("test_log_write", () => null);
    let broken = true;
    function Frame() {
      if (broken) throw new Error("frame");
      return <p>окно</p>;
    }
    const { container } = render(<FrameBoundary><Frame /></FrameBoundary>);
    expect(container.textContent).toContain("Окно не отобразилось");
    expect(bridge.calls("test_log_write").map((c) => (c.args.entries as Record<string, string>[])[0].page)).toEqual(["frame"]);
    broken = false;
    fireEvent.click(screen.getByRole("button", { name: "Показать окно заново" }));
    expect(container.textContent).toBe("окно");
  });
});

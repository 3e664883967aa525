import { bridge } from "./desktopBridge";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ReactNode } from "react";
import { AccountAvatar } from "../session/AccountAvatar";
import { LibraryScreen } from "./LibraryScreen";
import { LibrarySessionContext, type LibrarySession } from "./session";
import { libApp, MiB, pkg, snap } from "./fixtures";
import type { LibrarySnapshot } from "./client";
import type { SavedPackage } from "../bridge/library";

function session(email: string | null, extra: Partial<LibrarySession> = {}): LibrarySession {
  return {
    account: email ? { available: true, email, dsid: "dsid-" + email, emailHash: null } : null,
    busy: false, transferOpen: false, authenticating: false, keepDownloads: false, requestLogin: vi.fn(), ...extra,
  };
}

function withSession(s: LibrarySession | null, node: ReactNode) {
  return <LibrarySessionContext.Provider value={s}>{node}</LibrarySessionContext.Provider>;
}

let library: LibrarySnapshot;
let packages: SavedPackage[];

beforeEach(() => {
  bridge.reset();
  library = snap([
    libApp("com.ex.mail", { name: "Почта", appStoreId: "11", accounts: ["me@mail.ru", "work@corp.ru"], icon: "data:image/png;base64,QQ==" }),
    libApp("com.ex.maps", { name: "Карты", appStoreId: "22", groupId: "group-1" }),
    libApp("com.ex.notes", { name: "Заметки", appStoreId: null, lastInstalledAt: "2024-05-09T12:00:00.000Z" }),
  ]);
  packages = [pkg("com.ex.mail", "11", "me@mail.ru", 300 * MiB), pkg("com.ex.maps", "22", "work@corp.ru", 100 * MiB)];
  bridge.on("library_read", () => library);
  bridge.on("list_install_packages", () => packages);
  bridge.on("store_availability", (a) => (a.ids as string[]).map((id) => ({ appStoreId: id, status: id === "22" ? "notFound" : "ok", country: a.country, checkedAt: "" })));
});
afterEach(cleanup);

async function createFromMenu(name: string) {
  await screen.findByRole("button", { name: "Почта" });
  fireEvent.click(screen.getByRole("button", { name: /Все группы/ }));
  fireEvent.click(screen.getByRole("button", { name: /Новая группа/ }));
  fireEvent.change(screen.getByRole("textbox", { name: "Название новой группы" }), { target: { value: name } });
  fireEvent.click(screen.getByRole("button", { name: "Создать" }));
}

const card = (name: string) => screen.getByRole("button", { name }).closest(".tk-card") as HTMLElement;

describe("library page", () => {
  it("shows files per Apple ID and switches the chip with the chosen account", async () => {
    render(withSession(session("me@mail.ru"), <LibraryScreen />));
    await screen.findByRole("button", { name: "Почта" });
    await waitFor(() => expect(within(card("Почта")).getByText("Файл · 300 МБ")).toBeTruthy());
    // Two addresses stored with the application: two avatars while no account is chosen.
    expect(card("Почта").querySelectorAll(".tk-avi")).toHaveLength(2);
    expect(within(card("Заметки")).getByText("Только данные")).toBeTruthy();
    expect(within(card("Заметки")).getByText(/^Ставилось /)).toBeTruthy();
    const strip = screen.getByRole("group", { name: "Apple ID" });
    expect(within(strip).getByText("2 аккаунта")).toBeTruthy();
    // Cached verdicts only: both storefronts, "cachedOnly" set.
    await waitFor(() => expect(card("Карты").querySelector(".tk-cl.miss")).toBeTruthy());
    expect(bridge.callsOf("store_availability").map((c) => [c.country, c.cachedOnly])).toEqual([["ru", true], ["us", true]]);

    fireEvent.click(within(strip).getByRole("button", { name: /w\*\*\*k@corp\.ru/ }));
    expect(screen.queryByRole("button", { name: "Заметки" })).toBeNull();
    expect(within(card("Почта")).getByText("Без файла")).toBeTruthy();
    expect(within(card("Карты")).getByText("Файл · 100 МБ")).toBeTruthy();
  });

  it("an Apple ID keeps the sidebar's colour signed in or not; its letters are those of the text shown", async () => {
    const view = render(withSession(session("me@mail.ru"), <LibraryScreen />));
    await screen.findByRole("button", { name: "Почта" });
    const look = (av: HTMLElement) => [av.textContent, av.style.getPropertyValue("--h")];
    const avatar = () => {
      const strip = screen.getByRole("group", { name: "Apple ID" });
      const card = within(strip).getAllByRole("button").find((b) => /m\*\*\*@mail\.ru|me@mail\.ru/.test(b.textContent ?? ""))!;
      return look(card.querySelector(".tk-av") as HTMLElement);
    };
    const sidebar = (email: string) => look(render(<AccountAvatar email={email} />).container.querySelector(".tk-av") as HTMLElement);
    expect(avatar()).toEqual(sidebar("me@mail.ru"));
    expect(avatar()[0]).toBe("ME");
    view.rerender(withSession(session(null), <LibraryScreen />));
    expect(avatar()).toEqual(["MM", sidebar("me@mail.ru")[1]]);
    // the same in a card's row of avatars and in the sidebar of an address written otherwise
    expect(look(card("Почта").querySelector(".tk-avi") as HTMLElement)[1]).toBe(sidebar("me@mail.ru")[1]);
    expect(sidebar(" Me@Mail.ru")[1]).toBe(sidebar("me@mail.ru")[1]);
  });

  it("creates a group from the menu and shows it at once, even empty", async () => {
    bridge.on("library_create_group", (a) => snap(library.apps, [...library.groups, { id: "group-2", name: a.name as string }]));
    render(<LibraryScreen />);
    await createFromMenu("  Игры ");
    await screen.findByText("В группе «Игры» пока нет приложений");
    expect(screen.queryByText("Ничего не найдено")).toBeNull();
    expect(bridge.callsOf("library_create_group")).toEqual([{ name: "Игры" }]);
    expect(screen.getByRole("button", { name: /Игры/ }).getAttribute("aria-expanded")).toBe("false");
  });

  it("goes through the group menu by keyboard: the arrows move and wrap, Enter and Escape leave the focus on its button", async () => {
    render(<LibraryScreen />);
    await screen.findByRole("button", { name: "Почта" });
    const button = screen.getByRole("button", { name: /Все группы/ });
    button.focus();
    fireEvent.click(button);
    const entries = () => [...document.querySelectorAll<HTMLElement>(".tk-ddmenu .tk-ddopt")];
    const names = entries().map((e) => e.textContent);
    expect(names).toEqual(["Все группы 3", "Работа 1", "Без группы 2", "Новая группа"]);
    const key = (k: string) => fireEvent.keyDown(document.activeElement!, { key: k });
    const at = () => names[entries().indexOf(document.activeElement as HTMLElement)];
    key("ArrowDown");
    expect(at()).toBe("Все группы 3");
    key("ArrowUp");
    expect(at()).toBe("Новая группа");
    key("ArrowDown");
    expect(at()).toBe("Все группы 3");
    key("ArrowDown");
    expect(at()).toBe("Работа 1");
    // The Enter is the option's: the button does not take it as a press that opens the menu again.
    expect(key("Enter")).toBe(false);
    expect(button.getAttribute("aria-expanded")).toBe("false");
    expect(button.textContent).toContain("Работа");
    expect(document.activeElement).toBe(button);
    fireEvent.click(button);
    key("ArrowDown");
    key("ArrowDown");
    expect(at()).toBe("Работа 1");
    key("Escape");
    expect(button.getAttribute("aria-expanded")).toBe("false");
    expect(button.textContent).toContain("Работа");
    expect(document.activeElement).toBe(button);
  });

  it("an empty library offers a new group and says which installed applications it keeps", async () => {
    library = snap([]);
    bridge.on("library_create_group", (a) => snap([], [{ id: "group-2", name: a.name as string }]));
    render(<LibraryScreen />);
    await screen.findByText("Соберите свою библиотеку");
    expect(screen.getByText(/Установленные появятся здесь сами, если в меню Apple ID включено «Хранить скачанные приложения»/)).toBeTruthy();
    expect(screen.queryByRole("textbox", { name: "Поиск в библиотеке" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /Все группы/ }));
    fireEvent.click(screen.getByRole("button", { name: /Новая группа/ }));
    fireEvent.change(screen.getByRole("textbox", { name: "Название новой группы" }), { target: { value: "Работа" } });
    fireEvent.click(screen.getByRole("button", { name: "Создать" }));
    await waitFor(() => expect(bridge.callsOf("library_create_group")).toEqual([{ name: "Работа" }]));
    await screen.findByRole("button", { name: /Работа/ });
  });

  it("a failed group creation keeps the filter and shows the library's text", async () => {
    bridge.on("library_create_group", () => {
      throw "Группа с таким названием уже существует";
    });
    render(<LibraryScreen />);
    await createFromMenu("работа");
    expect((await screen.findByRole("alert")).textContent).toContain("Группа с таким названием уже существует");
    expect(screen.getAllByRole("button", { name: /Почта|Карты|Заметки/ }).length).toBeGreaterThan(0);
  });

  it("hands the selection over from the dock with icons", async () => {
    const onInstall = vi.fn();
    render(<LibraryScreen onInstall={onInstall} />);
    fireEvent.click(await screen.findByRole("button", { name: "Карты" }));
    fireEvent.click(screen.getByRole("button", { name: "Почта" }));
    expect(screen.getByText(/Перед скачиванием попросим войти/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /^Установить/ }));
    expect(onInstall).toHaveBeenCalledWith(
      [
        { bundleId: "com.ex.maps", name: "Карты", version: "1.0", appStoreId: "22", versionSource: "library" },
        { bundleId: "com.ex.mail", name: "Почта", version: "1.0", appStoreId: "11", versionSource: "library" },
      ],
      { "com.ex.maps": null, "com.ex.mail": "data:image/png;base64,QQ==" },
    );
  });

  it("the dock counts selected applications saved under the signed-in Apple ID", async () => {
    render(withSession(session("me@mail.ru"), <LibraryScreen />));
    await screen.findByRole("button", { name: "Почта" });
    await waitFor(() => expect(within(card("Почта")).getByText("Файл · 300 МБ")).toBeTruthy());
    fireEvent.click(screen.getByRole("button", { name: "Почта" }));
    fireEvent.click(screen.getByRole("button", { name: "Карты" }));
    expect(screen.getByText(/1 из 2 сохранены файлом под вашим Apple ID/)).toBeTruthy();
  });

  it("shows the read failure with a retry that reads again", async () => {
    let fail = true;
    bridge.on("library_read", () => {
      if (fail) throw "Библиотека повреждена. Файл сохранён без изменений: /x (строка 1)";
      return library;
    });
    render(<LibraryScreen />);
    expect((await screen.findByRole("alert")).textContent).toContain("Библиотека повреждена");
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Повторить" }));
    await screen.findByRole("button", { name: "Почта" });
  });
});

describe("details sheet", () => {
  const openDetails = async (name: string) => {
    fireEvent.click(await screen.findByRole("button", { name: "Подробнее о приложении " + name }));
    return screen.getByRole("dialog", { name });
  };

  it("a purchase check shows its verdict on the card and survives a new page with the same Apple ID", async () => {
    bridge.on("purchase_check", () => ({ status: "available", stop: null }));
    const s = session("me@mail.ru");
    const first = render(withSession(s, <LibraryScreen />));
    const sheet = await openDetails("Почта");
    fireEvent.click(within(sheet).getByRole("button", { name: "Проверить" }));
    await within(sheet).findByText("Есть в покупках");
    expect(bridge.callsOf("purchase_check")).toEqual([{ appStoreId: "11" }]);
    fireEvent.click(within(sheet).getByRole("button", { name: "Закрыть" }));
    // The verdict replaces the avatars on the card.
    expect(within(card("Почта")).getByText("Есть в покупках")).toBeTruthy();
    expect(card("Почта").querySelector(".tk-avs")).toBeNull();
    first.unmount();

    render(withSession(s, <LibraryScreen />));
    await screen.findByRole("button", { name: "Почта" });
    expect(within(card("Почта")).getByText("Есть в покупках")).toBeTruthy();
    cleanup();
    render(withSession(session("other@mail.ru"), <LibraryScreen />));
    await screen.findByRole("button", { name: "Почта" });
    expect(within(card("Почта")).queryByText("Есть в покупках")).toBeNull();
  });

  it("a check stopped for the sign-in shows its text and asks for the sign-in", async () => {
    bridge.on("purchase_check", () => ({ status: "stop", stop: ["apple_login", "Войдите в Apple ID, чтобы проверить покупку."] }));
    const s = session("me@mail.ru");
    render(withSession(s, <LibraryScreen />));
    const sheet = await openDetails("Карты");
    fireEvent.click(within(sheet).getByRole("button", { name: "Проверить" }));
    expect((await within(sheet).findByRole("alert")).textContent).toBe("Войдите в Apple ID, чтобы проверить покупку.");
    expect(s.requestLogin).toHaveBeenCalledTimes(1);
  });

  it("without a sign-in offers to sign in", async () => {
    const s = session(null);
    render(withSession(s, <LibraryScreen />));
    const sheet = await openDetails("Почта");
    expect(within(sheet).getByText("Войдите в Apple ID, чтобы проверить")).toBeTruthy();
    fireEvent.click(within(sheet).getByRole("button", { name: "Войти" }));
    expect(s.requestLogin).toHaveBeenCalled();
  });

  it("deleting an application removes its packages under every account first", async () => {
    packages = [pkg("com.ex.mail", "11", "me@mail.ru", 300 * MiB), pkg("com.ex.mail", "11", "work@corp.ru", 5 * MiB)];
    bridge.on("delete_install_packages", () => []);
    bridge.on("library_remove_apps", (a) => snap(library.apps.filter((x) => !(a.bundleIds as string[]).includes(x.bundleId))));
    render(<LibraryScreen />);
    await waitFor(() => expect(within(card("Почта")).getByText("Файл · 300 МБ")).toBeTruthy());
    const sheet = await openDetails("Почта");
    fireEvent.click(within(sheet).getByRole("button", { name: "Удалить" }));
    const confirm = within(sheet).getByRole("group", { name: "Подтверждение удаления" });
    expect(confirm.textContent).toContain("Вместе с сохранёнными файлами (305 МБ).");
    fireEvent.click(within(confirm).getByRole("button", { name: "Удалить" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(bridge.calls.filter((c) => c.cmd === "delete_install_packages" || c.cmd === "library_remove_apps")).toEqual([
      { cmd: "delete_install_packages", args: { bundleId: "com.ex.mail", appStoreId: "11", account: null } },
      { cmd: "library_remove_apps", args: { bundleIds: ["com.ex.mail"] } },
    ]);
    expect(screen.queryByRole("button", { name: "Почта" })).toBeNull();
  });

  it("deleting files keeps the entry; the button is absent without files under the chosen account", async () => {
    bridge.on("delete_install_packages", () => packages.filter((p) => p.bundleId !== "com.ex.mail"));
    render(<LibraryScreen />);
    await waitFor(() => expect(within(card("Почта")).getByText("Файл · 300 МБ")).toBeTruthy());
    let sheet = await openDetails("Почта");
    fireEvent.click(within(sheet).getByRole("button", { name: "Удалить файлы" }));
    fireEvent.click(within(within(sheet).getByRole("group", { name: "Подтверждение удаления" })).getByRole("button", { name: "Удалить" }));
    await waitFor(() => expect(within(sheet).queryByRole("group", { name: "Подтверждение удаления" })).toBeNull());
    expect(bridge.callsOf("delete_install_packages")).toEqual([{ bundleId: "com.ex.mail", appStoreId: "11", account: null }]);
    expect(screen.getByRole("dialog", { name: "Почта" })).toBeTruthy();
    fireEvent.click(within(sheet).getByRole("button", { name: "Закрыть" }));
    expect(within(card("Почта")).getByText("Только данные")).toBeTruthy();

    // Карты has a file under work@corp.ru only: none under me@mail.ru.
    fireEvent.click(within(screen.getByRole("group", { name: "Apple ID" })).getByRole("button", { name: /m\*\*\*|me@/ }));
    sheet = await openDetails("Почта");
    expect(within(sheet).queryByRole("button", { name: "Удалить файлы" })).toBeNull();
  });

  it("a failed deletion shows the error in the sheet and reads the packages again", async () => {
    bridge.on("delete_install_packages", () => {
      throw { code: "busy", message: "Идёт установка." };
    });
    render(<LibraryScreen />);
    await waitFor(() => expect(within(card("Почта")).getByText("Файл · 300 МБ")).toBeTruthy());
    const sheet = await openDetails("Почта");
    fireEvent.click(within(sheet).getByRole("button", { name: "Удалить файлы" }));
    fireEvent.click(within(within(sheet).getByRole("group", { name: "Подтверждение удаления" })).getByRole("button", { name: "Удалить" }));
    expect((await within(sheet).findByRole("alert")).textContent).toBe("Идёт установка.");
    expect(bridge.callsOf("list_install_packages")).toHaveLength(2);
  });

  it("closing during a confirmation and opening another application shows that one's actions", async () => {
    render(<LibraryScreen />);
    let sheet = await openDetails("Почта");
    fireEvent.click(within(sheet).getByRole("button", { name: "Удалить" }));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    sheet = await openDetails("Заметки");
    expect(within(sheet).queryByRole("group", { name: "Подтверждение удаления" })).toBeNull();
    expect(within(sheet).getByRole("button", { name: "Установить" })).toBeTruthy();
  });

  it("moving from the sheet and cancelling brings the sheet back; a move from the dock returns to the page", async () => {
    bridge.on("library_move_apps", (a) =>
      snap(library.apps.map((x) => ((a.bundleIds as string[]).includes(x.bundleId) ? { ...x, groupId: a.groupId as string | null } : x))),
    );
    render(<LibraryScreen />);
    let sheet = await openDetails("Карты");
    fireEvent.click(within(sheet).getByRole("button", { name: "Изменить" }));
    let move = screen.getByRole("dialog", { name: "Переместить в группу" });
    expect(within(move).getByRole("radio", { name: /Работа/ }).getAttribute("aria-checked")).toBe("true");
    fireEvent.click(within(move).getByRole("button", { name: "Отмена" }));
    sheet = screen.getByRole("dialog", { name: "Карты" });
    fireEvent.click(within(sheet).getByRole("button", { name: "Закрыть" }));

    // Applications in different groups: nothing is offered, and nothing moves until a group is chosen.
    fireEvent.click(screen.getByRole("button", { name: "Почта" }));
    fireEvent.click(screen.getByRole("button", { name: "Карты" }));
    fireEvent.click(screen.getByRole("button", { name: "В группу" }));
    move = screen.getByRole("dialog", { name: "Переместить в группу" });
    expect(within(move).getAllByRole("radio").filter((r) => r.getAttribute("aria-checked") === "true")).toEqual([]);
    expect(within(move).getByRole("button", { name: "Переместить" })).toHaveProperty("disabled", true);
    fireEvent.click(within(move).getByRole("button", { name: "Отмена" }));
    fireEvent.click(screen.getByRole("button", { name: "Карты" }));
    // Applications of one group: that group is offered.
    fireEvent.click(screen.getByRole("button", { name: "Заметки" }));
    fireEvent.click(screen.getByRole("button", { name: "В группу" }));
    move = screen.getByRole("dialog", { name: "Переместить в группу" });
    expect(within(move).getByText("Отмечено приложений: 2")).toBeTruthy();
    expect(within(move).getByRole("radio", { name: /Без группы/ }).getAttribute("aria-checked")).toBe("true");
    fireEvent.click(within(move).getByRole("radio", { name: /Работа/ }));
    await act(async () => fireEvent.click(within(move).getByRole("button", { name: "Переместить" })));
    expect(bridge.callsOf("library_move_apps")).toEqual([{ bundleIds: ["com.ex.mail", "com.ex.notes"], groupId: "group-1" }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.querySelector(".tk-toast")?.textContent).toBe("Перемещено в «Работа»");
  });
});

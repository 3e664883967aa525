import { bridge } from "./desktopBridge";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LibraryPickerDialog, SaveToLibraryDialog } from "./LibraryDialogs";
import { LibrarySessionContext, type LibrarySession } from "./session";
import { libApp, snap } from "./fixtures";
import type { LibrarySnapshot } from "./client";

let library: LibrarySnapshot;
let release: (() => void) | null;

beforeEach(() => {
  bridge.reset();
  library = snap([libApp("com.ex.old", { name: "Старое", accounts: ["me@mail.ru"] })]);
  release = null;
  bridge.on("library_read", () => library);
  bridge.on("apple_account", () => ({ available: true, email: "Me@Mail.ru", dsid: "1", emailHash: null }));
  bridge.on("library_save_apps", () => library);
  bridge.on("list_install_packages", () => []);
  bridge.on("store_availability", () => []);
});
afterEach(cleanup);

const listed = (n: number) =>
  Array.from({ length: n }, (_, i) => ({ bundleId: `com.ex.a${i}`, name: `прил ${i}`, version: "1", appStoreId: String(100 + i) }));

function withSession(keepDownloads: boolean, node: React.ReactNode) {
  const s: LibrarySession = {
    account: { available: true, email: "me@mail.ru", dsid: "1", emailHash: null },
    busy: false, transferOpen: false, authenticating: false, keepDownloads, requestLogin: () => {},
  };
  return <LibrarySessionContext.Provider value={s}>{node}</LibrarySessionContext.Provider>;
}

describe("save dialog", () => {
  it("previews six icons and the rest as a count, and saves into the chosen group with the account", async () => {
    const onSaved = vi.fn();
    const onClose = vi.fn();
    const icons = { "com.ex.a0": "data:image/png;base64,QQ==" };
    render(withSession(true, <SaveToLibraryDialog apps={listed(7)} icons={icons} onClose={onClose} onSaved={onSaved} />));
    const dialog = screen.getByRole("dialog", { name: "Сохранить в библиотеку" });
    expect(dialog.querySelectorAll(".library-save-preview .library-app-icon")).toHaveLength(6);
    expect(within(dialog).getByText("+1")).toBeTruthy();
    expect(within(dialog).getByText(/Для приложений без доступной иконки/)).toBeTruthy();
    fireEvent.click(await within(dialog).findByRole("button", { name: /Работа/ }));
    const box = (await within(dialog).findByRole("checkbox")) as HTMLInputElement;
    expect(box.checked).toBe(true);
    fireEvent.click(within(dialog).getByRole("button", { name: "Сохранить" }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(onSaved).toHaveBeenCalled();
    const [call] = bridge.callsOf("library_save_apps");
    const apps = call.apps as { groupId: string; accounts: string[]; icon: string | null }[];
    expect(apps).toHaveLength(7);
    expect(apps.every((a) => a.groupId === "group-1")).toBe(true);
    expect(apps[0].accounts).toEqual(["Me@Mail.ru"]);
    expect(apps[0].icon).toBe("data:image/png;base64,QQ==");
  });

  it("in a personal session the box starts ticked too; cleared, the address is not kept", async () => {
    render(withSession(false, <SaveToLibraryDialog apps={listed(1)} icons={{}} onClose={() => {}} />));
    const box = (await screen.findByRole("checkbox")) as HTMLInputElement;
    expect(box.checked).toBe(true);
    fireEvent.click(box);
    await screen.findByRole("button", { name: /Без группы/ });
    fireEvent.click(screen.getByRole("button", { name: "Сохранить" }));
    await waitFor(() => expect(bridge.callsOf("library_save_apps")).toHaveLength(1));
    expect((bridge.callsOf("library_save_apps")[0].apps as { accounts: string[]; groupId: null }[])[0]).toMatchObject({ accounts: [], groupId: null });
  });

  it("without a signed-in Apple ID says so and saves with no account", async () => {
    bridge.on("apple_account", () => ({ available: false, email: null, dsid: null, emailHash: null }));
    render(<SaveToLibraryDialog apps={listed(1)} icons={{}} onClose={() => {}} />);
    await screen.findByText("Можно сохранить без входа в Apple ID.");
    fireEvent.click(await screen.findByRole("button", { name: "Сохранить" }));
    await waitFor(() => expect(bridge.callsOf("library_save_apps")).toHaveLength(1));
    expect((bridge.callsOf("library_save_apps")[0].apps as { accounts: string[] }[])[0].accounts).toEqual([]);
  });

  it("a group created in the picker is chosen at once; an existing name is refused under the picker", async () => {
    bridge.on("library_create_group", (a) => {
      if ((a.name as string).toLowerCase() === "работа") throw "Группа с таким названием уже существует";
      return snap(library.apps, [...library.groups, { id: "group-7", name: a.name as string }]);
    });
    render(<SaveToLibraryDialog apps={listed(1)} icons={{}} onClose={() => {}} />);
    const newGroup = async (name: string) => {
      fireEvent.click(await screen.findByRole("button", { name: "Создать новую группу" }));
      fireEvent.change(screen.getByRole("textbox", { name: "Название новой группы" }), { target: { value: name } });
      fireEvent.click(screen.getByRole("button", { name: "Создать" }));
    };
    await newGroup("РАБОТА");
    expect((await screen.findByRole("alert")).textContent).toBe("Группа с таким названием уже существует");
    fireEvent.click(screen.getByRole("button", { name: "Отменить создание группы" }));
    await newGroup("Клиенты");
    const chosen = await screen.findByRole("button", { name: /Клиенты/ });
    expect(chosen.getAttribute("aria-pressed")).toBe("true");
  });

  it("a failed save keeps the dialog; Escape and the overlay do nothing while saving", async () => {
    const onClose = vi.fn();
    bridge.on("library_save_apps", () => new Promise((_, reject) => (release = () => reject("Не удалось сохранить библиотеку: диск полон"))));
    render(<SaveToLibraryDialog apps={listed(2)} icons={{}} onClose={onClose} />);
    await screen.findByRole("button", { name: /Без группы/ });
    fireEvent.click(screen.getByRole("button", { name: "Сохранить" }));
    await waitFor(() => expect(release).not.toBeNull());
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.mouseDown(document.querySelector(".library-overlay")!);
    expect((screen.getByRole("button", { name: "Закрыть" }) as HTMLButtonElement).disabled).toBe(true);
    expect(onClose).not.toHaveBeenCalled();
    release!();
    expect((await screen.findByRole("alert")).textContent).toBe("Не удалось сохранить библиотеку: диск полон");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("a failed read leaves no groups and no way to save", async () => {
    bridge.on("library_read", () => {
      throw "Библиотека занята";
    });
    render(<SaveToLibraryDialog apps={listed(1)} icons={{}} onClose={() => {}} />);
    expect((await screen.findByRole("alert")).textContent).toBe("Библиотека занята");
    expect((screen.getByRole("button", { name: "Сохранить" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("picker dialog", () => {
  it("adds the chosen library applications to the transfer and closes", async () => {
    const onAdd = vi.fn();
    const onClose = vi.fn();
    render(<LibraryPickerDialog onAdd={onAdd} onClose={onClose} />);
    const dialog = screen.getByRole("dialog", { name: "Библиотека приложений" });
    expect(within(dialog).getByText("Отметьте приложения")).toBeTruthy();
    fireEvent.click(await within(dialog).findByRole("button", { name: "Старое" }));
    fireEvent.click(within(dialog).getByRole("button", { name: /^Добавить/ }));
    expect(onAdd).toHaveBeenCalledWith([{ bundleId: "com.ex.old", name: "Старое", version: "1.0", appStoreId: null, versionSource: "library" }], { "com.ex.old": null });
    expect(onClose).toHaveBeenCalled();
    // Picker mode has no account strip, tabs or dock.
    expect(within(dialog).queryByRole("group", { name: "Apple ID" })).toBeNull();
    expect(within(dialog).queryByRole("tablist")).toBeNull();
  });
});

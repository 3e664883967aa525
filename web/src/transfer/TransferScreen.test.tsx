import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.hoisted(() => {
  window.__TAMRISK_DESKTOP__ = true;
});

import type { DeviceInfo } from "../bridge";
import { useEffect } from "react";
import { AppleSessionProvider, useAppleSession } from "../session/AppleSession";
import { installScriptedBridge, type ScriptedBridge } from "../test/scriptedBridge";
import { testSteps } from "../test/testSteps";
import { app } from "../test/transferFixtures";
import { iconHue } from "./grid";
import { TransferScreen } from "./TransferScreen";

const phone = (udid: string, model: string, name: string): DeviceInfo => ({ udid, name, model, iosVersion: "17.5", accessible: true, activationDate: null });
const mine = { accountDsid: "1", accountEmailHash: "h1", accountEmailMasked: "m***@x.ru", accountEmailFull: "me@x.ru" };
const bank = { accountDsid: "2", accountEmailHash: "h2", accountEmailMasked: "b***@x.ru", accountEmailFull: null };

let bridge: ScriptedBridge;

// The account widget would read this from the App Store client.
function SignedIn() {
  const { setAccount } = useAppleSession();
  useEffect(() => setAccount({ available: true, email: "me@x.ru", dsid: "1", emailHash: "h1" }), [setAccount]);
  return null;
}

// Every wait goes through the test's steps: a test that outlives its time
// limit stops there instead of acting on the next test's bridge.
const steps = testSteps();
const wait = (ms: number) => steps.step(() => act(async () => void (await new Promise((r) => setTimeout(r, ms)))));
const focusWindow = () => steps.step(() => act(async () => void window.dispatchEvent(new Event("focus"))));
const settle = async () => {
  for (let i = 0; i < 30; i++) await wait(0);
};

beforeEach(() => {
  steps.begin();
  bridge = installScriptedBridge();
  const old = phone("old", "iPhone14,5", "Старый");
  const fresh = phone("new", "iPhone18,3", "Новый");
  const apps: Record<string, unknown[]> = {
    old: [app("ru.bank", { ...mine, appStoreId: "501", name: "Банк" }), app("ru.maps", { ...mine, appStoreId: "502", name: "Карты" }), app("ru.same", { ...mine, appStoreId: "503", name: "Общее" })],
    new: [app("ru.same", { ...mine, appStoreId: "503", name: "Общее" })],
  };
  for (const cmd of ["prepare_installation", "set_account_mode", "prepare_downloads", "end_transfer", "cleanup_personal_downloads", "history_attempt_begin",
    "history_attempt_progress", "history_record", "download_progress", "set_logout_preference", "app_update_busy"]) bridge.on(cmd, () => null);
  bridge.on("connected_device_ids", () => ["old", "new"]);
  bridge.on("inspect_environment", () => [{ name: "idevice_id", available: true }, { name: "ipatool", available: false }]);
  bridge.on("list_devices", () => [old, fresh]);
  bridge.on("start_device_watch", () => true);
  bridge.on("list_apps", (a) => apps[a.udid as string]);
  bridge.on("device_preview", () => null);
  bridge.on("get_app_icons", (a) => (a.bundleIds as string[]).map((bundleId) => ({ bundleId, dataUrl: null })));
  bridge.on("placeholder_scan_supported", () => true);
  bridge.on("library_read", () => ({ apps: [], groups: [] }));
  bridge.on("library_record_versions", () => ({ apps: [], groups: [] }));
  bridge.on("store_availability", (a) => (a.ids as string[]).map((appStoreId) => ({ appStoreId, status: a.country === "ru" ? "available" : "notFound", country: a.country })));
  bridge.on("apple_account", () => ({ available: true, email: "me@x.ru", dsid: "1", emailHash: "h1" }));
  bridge.on("app_update_state", () => ({ required: false, enabled: true }));
  bridge.on("list_install_packages", () => []);
  bridge.on("transfer_begin", () => "q");
  bridge.on("download_app", () => ({ status: "ready", message: "", bytes: 10, version: "2.0" }));
  bridge.on("install_app", () => ({ status: "installed", message: "" }));
});

afterEach(async () => {
  await steps.end();
  cleanup();
  delete window.__TAMRISK__;
});

// The page runs many effects through real timers: give a loaded machine room.
vi.setConfig({ testTimeout: 180_000 });

describe("transfer page", () => {
  it("takes two phones from the list to installed applications and back", async () => {
    const busy = vi.fn();
    render(<AppleSessionProvider><SignedIn /><TransferScreen active libraryRequest={null} onWorkflowBusy={busy} /></AppleSessionProvider>);
    await settle();
    const panel = screen.getByRole("region", { name: "Телефоны" });
    // the older phone gives, the newer receives
    expect(within(panel).getByText("iPhone 13").closest(".tk-pside")!.textContent).toContain("Источник");
    expect(within(panel).getByText("iPhone 17").closest(".tk-pside")!.textContent).toContain("Получатель");
    const list = screen.getByRole("region", { name: "Приложения" });
    expect(within(list).getByRole("button", { name: "Банк" }).getAttribute("aria-pressed")).toBe("true");
    expect(within(list).queryByRole("button", { name: "Общее" })).toBeNull();
    // untick one, start with the other
    fireEvent.click(within(list).getByRole("button", { name: "Карты" }));
    await settle();
    await wait(520);
    const start = screen.getByRole("button", { name: /Скачать и установить/ });
    expect(start.textContent).toContain("1");
    fireEvent.click(start);
    await settle();
    expect(screen.getByRole("region", { name: "Приложения в переносе" }).textContent).toContain("Установлено");
    expect(screen.getByText("Всё готово: установлено 1")).toBeTruthy();
    const installed = bridge.calls("install_app").map((c) => (c.args.request as { bundleId: string }).bundleId);
    expect(installed).toEqual(["ru.bank"]);
    expect(bridge.calls("history_record")).toHaveLength(1);
    expect(busy).toHaveBeenCalledWith(true);
    expect(busy).toHaveBeenLastCalledWith(false);
    await wait(520);
    fireEvent.click(screen.getByRole("button", { name: "Готово" }));
    await settle();
    expect(screen.getByRole("region", { name: "Приложения" })).toBeTruthy();
  });

  it("reports applications gone from both App Stores once per phone and uploads the icons asked for", async () => {
    bridge.on("store_availability", (a) => (a.ids as string[]).map((appStoreId) => ({ appStoreId, status: "notFound", country: a.country })));
    bridge.on("catalog_report", (a) => (a.udid === "old" ? ["ru.maps"] : []));
    bridge.on("get_app_icons", (a) => (a.bundleIds as string[]).map((bundleId) => ({ bundleId, dataUrl: "data:image/png;base64,QQ==" })));
    bridge.on("catalog_icons", () => ({ accepted: ["ru.maps"], failed: [] }));
    render(<AppleSessionProvider><TransferScreen active libraryRequest={null} onWorkflowBusy={() => undefined} /></AppleSessionProvider>);
    await settle();
    const reports = bridge.calls("catalog_report").map((c) => [c.args.udid, (c.args.apps as { bundleId: string }[]).map((x) => x.bundleId), c.args.device]);
    expect(reports).toEqual([
      ["old", ["ru.bank", "ru.maps", "ru.same"], { model: "iPhone14,5", label: "iPhone 13" }],
      ["new", ["ru.same"], { model: "iPhone18,3", label: "iPhone 17" }],
    ]);
    expect(bridge.calls("catalog_icons").map((c) => (c.args.items as { bundleId: string }[]).map((i) => i.bundleId))).toEqual([["ru.maps"]]);
  });

  it("asks a phone for icons the library already shows, tells what did not load, and asks again on «Повторить»", async () => {
    const png = (s: string) => "data:image/png;base64," + s;
    bridge.on("library_read", () => ({
      groups: [],
      apps: [{ bundleId: "ru.bank", name: "Банк", version: "1.0", appStoreId: "501", icon: png("TElC"), accounts: [], groupId: null, versions: [] }],
    }));
    bridge.on("get_app_icons", (a) => (a.bundleIds as string[]).map((bundleId) => ({ bundleId, dataUrl: bundleId === "ru.bank" ? png("QkFOSw==") : null })));
    render(<AppleSessionProvider><SignedIn /><TransferScreen active libraryRequest={null} onWorkflowBusy={() => undefined} /></AppleSessionProvider>);
    await settle();
    const asked = () => bridge.calls("get_app_icons").filter((c) => c.args.udid === "old").flatMap((c) => c.args.bundleIds as string[]);
    expect(asked()).toEqual(["ru.bank", "ru.maps"]);
    const list = screen.getByRole("region", { name: "Приложения" });
    const bank = within(list).getByRole("button", { name: "Банк" });
    expect(bank.querySelector("img")?.getAttribute("src")).toBe(png("QkFOSw=="));
    const note = screen.getByText("Некоторые иконки не загрузились.");
    fireEvent.click(within(note.closest(".tk-note") as HTMLElement).getByRole("button", { name: "Повторить" }));
    await settle();
    // what the phone gave stays; only the missing one is asked again
    expect(asked()).toEqual(["ru.bank", "ru.maps", "ru.maps"]);
  });

  it("shows the waiting hero without phones and the tool failure text", async () => {
    bridge.on("connected_device_ids", () => []);
    bridge.on("inspect_environment", () => [{ name: "ideviceinfo", available: false }]);
    render(<AppleSessionProvider><TransferScreen active libraryRequest={null} onWorkflowBusy={() => undefined} /></AppleSessionProvider>);
    await settle();
    expect(screen.getByText("Ждём iPhone")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toContain("Подключение к iPhone недоступно. Переустановите приложение и попробуйте снова.");
  });
});

describe("a source phone that leaves", () => {
  it("keeps the page, carries the chosen applications over and reads the next phone", async () => {
    render(<AppleSessionProvider><SignedIn /><TransferScreen active libraryRequest={null} onWorkflowBusy={() => undefined} /></AppleSessionProvider>);
    await settle();
    let list = screen.getByRole("region", { name: "Приложения" });
    fireEvent.click(within(list).getByRole("button", { name: "Карты" }));
    await settle();
    // the old phone is unplugged; the window's focus makes the page look again
    const fresh = phone("new", "iPhone18,3", "Новый");
    bridge.on("connected_device_ids", () => ["new"]);
    bridge.on("list_devices", () => [fresh]);
    await focusWindow();
    await settle();
    const panel = screen.getByRole("region", { name: "Телефоны" });
    expect(within(panel).queryByText("iPhone 13")).toBeNull();
    fireEvent.click(within(panel).getByRole("button", { name: /Это получатель/ }));
    await settle();
    // what was chosen on the old phone and is missing here stays chosen
    list = screen.getByRole("region", { name: "Приложения" });
    expect(within(list).getByRole("button", { name: "Банк" }).getAttribute("aria-pressed")).toBe("true");
    expect(within(list).queryByRole("button", { name: "Карты" })).toBeNull();
    expect(screen.getByText("Выбрано 1 из 1")).toBeTruthy();
    // the next phone plugged in is read and gives
    bridge.on("connected_device_ids", () => ["new", "next"]);
    bridge.on("list_devices", () => [fresh, phone("next", "iPhone15,2", "Следующий")]);
    bridge.on("list_apps", (a) => (a.udid === "next" ? [app("ru.taxi", { ...mine, appStoreId: "504", name: "Такси" })] : [app("ru.same", { ...mine, appStoreId: "503", name: "Общее" })]));
    await focusWindow();
    await settle();
    expect(bridge.calls("list_apps").map((c) => c.args.udid)).toContain("next");
    expect(within(screen.getByRole("region", { name: "Телефоны" })).getByText("iPhone 14 Pro").closest(".tk-pside")!.textContent).toContain("Источник");
    list = screen.getByRole("region", { name: "Приложения" });
    expect(within(list).getByRole("button", { name: "Такси" })).toBeTruthy();
    expect(within(list).getByRole("button", { name: "Банк" })).toBeTruthy();
  });
});

describe("an application of another Apple ID", () => {
  it("stays the user's choice when phones come and go, and is never ticked without the user", async () => {
    const oldApps = [
      app("ru.bank", { ...mine, appStoreId: "501", name: "Банк" }), app("ru.maps", { ...mine, appStoreId: "502", name: "Карты" }),
      app("ru.pharmacy", { ...bank, appStoreId: "505", name: "Аптека" }), app("ru.notes", { ...mine, appStoreId: "506", name: "Заметки" }),
    ];
    const old = phone("old", "iPhone14,5", "Старый");
    const fresh = phone("new", "iPhone18,3", "Новый");
    const third = phone("third", "iPhone15,2", "Третий");
    const placeholder = app("ru.notes", { ...mine, appStoreId: "506", name: "Заметки", isPlaceholder: true });
    bridge.on("list_apps", (a) => ({
      old: oldApps,
      new: [placeholder],
      third: [app("ru.taxi", { ...mine, appStoreId: "504", name: "Такси" })],
    })[a.udid as string]);
    const plugged = async (...list: DeviceInfo[]) => {
      bridge.on("connected_device_ids", () => list.map((d) => d.udid));
      bridge.on("list_devices", () => list);
      await focusWindow();
      await settle();
    };
    const pressed = (name: string) => within(screen.getByRole("region", { name: "Приложения" })).getByRole("button", { name }).getAttribute("aria-pressed");
    bridge.on("connected_device_ids", () => ["old", "new"]);
    bridge.on("list_devices", () => [old, fresh]);
    render(<AppleSessionProvider><SignedIn /><TransferScreen active libraryRequest={null} onWorkflowBusy={() => undefined} /></AppleSessionProvider>);
    await settle();
    // the new phone waits for the notes as a placeholder the App Store still
    // has (the phone restores it itself), and the pharmacy is of another
    // Apple ID: neither is ticked; the user ticks both
    expect([pressed("Банк"), pressed("Аптека"), pressed("Заметки")]).toEqual(["true", "false", "false"]);
    fireEvent.click(within(screen.getByRole("region", { name: "Приложения" })).getByRole("button", { name: "Аптека" }));
    fireEvent.click(within(screen.getByRole("region", { name: "Приложения" })).getByRole("button", { name: "Заметки" }));
    await settle();
    // the old phone leaves: what the user chose stays chosen
    await plugged(fresh);
    expect([pressed("Банк"), pressed("Аптека"), pressed("Заметки")]).toEqual(["true", "true", "true"]);
    // it comes back: a new pair starts from the defaults
    await plugged(old, fresh);
    expect([pressed("Банк"), pressed("Аптека"), pressed("Заметки")]).toEqual(["true", "false", "false"]);
    // a third phone takes its place: the pharmacy stays on the list, unticked
    await plugged(fresh, third);
    expect(within(screen.getByRole("region", { name: "Телефоны" })).getByText("iPhone 14 Pro").closest(".tk-pside")!.textContent).toContain("Источник");
    expect([pressed("Банк"), pressed("Аптека"), pressed("Такси")]).toEqual(["true", "false", "true"]);
    expect(document.querySelector(".tk-dock")!.textContent).not.toContain("b***@x.ru");
  });
});

describe("an entry brought from the catalog", () => {
  it("keeps the colour of its letter icon that the catalog gave it", async () => {
    const request = {
      id: "r1",
      apps: [{ bundleId: "com.example.app4", name: "Приложение 4", version: "1.4", appStoreId: "1004", versionSource: "library" as const, fromCatalog: true, catalogKey: "k4" }],
      icons: { "com.example.app4": null },
    };
    render(<AppleSessionProvider><SignedIn /><TransferScreen active libraryRequest={request} onWorkflowBusy={() => undefined} /></AppleSessionProvider>);
    await settle();
    const card = within(screen.getByRole("region", { name: "Приложения" })).getByRole("button", { name: "Приложение 4" });
    expect(card.getAttribute("aria-pressed")).toBe("true");
    expect(iconHue("k4")).not.toBe(iconHue("com.example.app4"));
    expect((card.querySelector(".tk-ic") as HTMLElement).style.getPropertyValue("--h")).toBe(String(iconHue("k4")));
  });
});

import "./testBridge";
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RunItem, RunView } from "../bridge/history";
import { detailOf, item, run } from "./fixtures";
import { stepsOf, TransferDetails } from "./TransferDetails";

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date("2026-03-14T12:00:00+03:00"));
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const at = (minute: number) => Date.UTC(2026, 2, 14, 6, minute);
const rowOf = (name: string) => screen.getByText(name, { selector: ".h-app b" }).closest(".h-tr") as HTMLElement;

describe("transfer details", () => {
  it("shows no attempts strip for one plain attempt, and the hero facts", () => {
    const detail = detailOf([run("r1", [item("com.ex.maps", { name: "Карты", buy: { mask: "ann***va@mail.ru" } })])], [["com.ex.maps", "installed", 0]], {
      source: { model: "iPhone12,1", label: "" }, login: { mask: "bob***ov@mail.ru" },
    });
    render(<TransferDetails detail={detail} login={null} onBack={vi.fn()} />);
    expect(screen.queryByText("Попытки")).toBeNull();
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("iPhone 11 → iPhone 16 Pro");
    expect(screen.getByText("Сегодня, 09:00–09:20")).toBeTruthy();
    expect(screen.getByText("1 со старого iPhone")).toBeTruthy();
    expect(screen.getByText("ann***va@mail.ru", { selector: ".h-facts dd" })).toBeTruthy();
    expect(screen.getByText("bob***ov@mail.ru", { selector: ".h-facts dd" })).toBeTruthy();
    // the two phones are the small drawn ones, each screen full of installed applications
    const phones = [...document.querySelectorAll(".h-hero .h-pair .tk-prender")];
    expect(phones.map((p) => p.className)).toEqual(["tk-prender as-src sm", "tk-prender as-dst sm"]);
    for (const p of phones) expect([...p.querySelectorAll(".tk-pdots i")].map((d) => d.className)).toEqual(Array(8).fill("inst"));
    expect(document.querySelector(".h-hero .h-glyph")).toBeNull();
  });

  it("shows a catalog application's Apple ID as whole as the others when it is the signed-in one", () => {
    const me = { mask: "ann***va@mail.ru", fp: "a".repeat(32) };
    const detail = detailOf([run("r1", [
      item("com.ex.maps", { name: "Карты", buy: me, use: me, account: me.mask }),
      item("com.ex.cat", { name: "Каталожное", from: "lib", use: me, account: me.mask }),
      item("com.ex.old", { name: "Без записи входа", from: "lib", account: "bob***ov@mail.ru" }),
    ])], [["com.ex.maps", "installed", 0], ["com.ex.cat", "installed", 0], ["com.ex.old", "installed", 0]], { login: me });
    render(<TransferDetails detail={detail} login={{ email: "annushka.ivanova@mail.ru", fp: me.fp }} onBack={vi.fn()} />);
    const buy = (name: string) => rowOf(name).querySelector(".h-acc")!.getAttribute("title");
    expect(buy("Карты")).toBe("annushka.ivanova@mail.ru");
    expect(buy("Каталожное")).toBe("annushka.ivanova@mail.ru");
    expect(buy("Без записи входа")).toBe("bob***ov@mail.ru");
  });

  it("lists an attempt's own applications, collapses rows, and diagnoses with a later success", () => {
    const maps = "com.ex.maps";
    const mail = "com.ex.mail";
    const attempts: RunView[] = [
      run("r1", [item(maps, { name: "Карты", status: "failed", errorCode: "device_disconnected", steps: [{ step: "download", at: at(1), ok: true }, { step: "install", at: at(2), ok: false }] })],
        { outcome: "failed" }),
      run("r2", [item(mail, { name: "Почта" })], { startedAt: at(30) }),
      run("r3", [item(maps, { name: "Карты" }), item(mail, { name: "Почта", status: "skipped" })], { startedAt: at(40) }),
    ];
    render(<TransferDetails detail={detailOf(attempts, [[maps, "installed", 2], [mail, "skipped", 2]])} login={null} onBack={vi.fn()} />);
    fireEvent.click(rowOf("Карты"));
    expect(document.querySelector(".h-detail")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /Попытка 1/ }));
    expect(document.querySelector(".h-detail")).toBeNull();
    expect(screen.queryByText("Почта", { selector: ".h-app b" })).toBeNull();
    expect(screen.getByText("Приложения · попытка 1")).toBeTruthy();
    fireEvent.click(rowOf("Карты"));
    const diag = document.querySelector(".h-diag") as HTMLElement;
    expect(within(diag).getByText("Телефон отключился")).toBeTruthy();
    expect(within(diag).getByText("Проверьте кабель и нажмите «Доверять» на телефоне. В попытке 3 приложение установилось.")).toBeTruthy();
  });

  it("lists only the problem applications when the switch is on", () => {
    const attempts = [run("r1", [item("com.ex.a", { name: "А", status: "failed", errorCode: "device_locked" }), item("com.ex.b", { name: "Б" })], { outcome: "failed" })];
    render(<TransferDetails detail={detailOf(attempts, [["com.ex.a", "failed", 0], ["com.ex.b", "installed", 0]])} login={null} onBack={vi.fn()} />);
    expect(screen.getByText("iPhone заблокирован", { selector: ".h-s" })).toBeTruthy();
    const toggle = screen.getByRole("button", { name: "Только проблемные · 1" });
    fireEvent.click(toggle);
    expect([...document.querySelectorAll("button.h-tr .h-app b")].map((b) => b.textContent)).toEqual(["А"]);
  });

  it("reads a transfer that never started from its blocked attempt", () => {
    const attempts = [run("r1", [item("com.ex.a", { name: "А", status: "cancelled" })], { kind: "blocked", stage: "login", reason: "Вход в Apple ID отменён", outcome: "failed" })];
    render(<TransferDetails detail={detailOf(attempts, [["com.ex.a", "none", 0]], { state: "none" })} login={null} onBack={vi.fn()} />);
    expect(screen.getByText("Перенос не начался")).toBeTruthy();
    expect(screen.getByText(/Вход в Apple ID: вход в Apple ID отменён\./)).toBeTruthy();
    expect(screen.getByText("Не началось", { selector: ".h-s" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Только проблемные · 1" }));
    fireEvent.click(screen.getByRole("button", { name: "Только проблемные · 1" }));
    expect(screen.getByText("Не началась")).toBeTruthy();
  });

  it("shows the empty line when the switch leaves nothing", () => {
    const attempts = [run("r1", [item("com.ex.a", { name: "А", status: "failed" })], { outcome: "failed" }), run("r2", [item("com.ex.a", { name: "А" })], { startedAt: at(30) })];
    render(<TransferDetails detail={detailOf(attempts, [["com.ex.a", "installed", 1]])} login={null} onBack={vi.fn()} />);
    fireEvent.click(screen.getByRole("button", { name: /Попытка 1/ }));
    fireEvent.click(screen.getByRole("button", { name: "Только проблемные · 1" }));
    fireEvent.click(screen.getByRole("button", { name: /Итог/ }));
    expect(screen.getByText("Проблемных приложений нет.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Только проблемные · 0" })).toBeTruthy();
  });
});

describe("steps of an application", () => {
  const plain = run("r", []);
  const labels = (item: RunItem, status: Parameters<typeof stepsOf>[1], attempt: RunView | null = plain) =>
    stepsOf(item, status, attempt).map((s) => s.label + ":" + s.tone);

  it("names library files, retries with the phone's version, stops and the live step", () => {
    const cases: [string, RunItem, Parameters<typeof stepsOf>[1], RunView, string[]][] = [
      ["library file", item("a", { fromFile: true, size: 250_400_000, status: "installed", steps: [{ step: "file", at: 1, ok: true }, { step: "verify", at: 2, ok: true }, { step: "install", at: 3, ok: true }, { step: "check", at: 4, ok: true }] }),
        "installed", plain, ["Файл из библиотеки · 250 МБ:ok", "Проверка файла:ok", "Установка на iPhone:ok", "Проверка на телефоне:ok"]],
      ["phone's version", item("a", { version: "2.1", steps: [{ step: "download", at: 1, ok: false }, { step: "download_pinned", at: 2, ok: true }] }),
        "installing", plain, ["Скачивание последней версии:bad", "Скачивание версии с телефона · 2.1:ok", "Проверка файла:live", "Установка на iPhone:no", "Проверка на телефоне:no"]],
      ["stopped", item("a", { status: "cancelled", steps: [{ step: "download", at: 1, ok: false, stopped: true }] }),
        "cancelled", run("r", [], { stop: { code: "user_stopped" } }), ["Скачивание · остановили на компьютере:bad", "Проверка файла:no", "Установка на iPhone:no", "Проверка на телефоне:no"]],
      ["skipped", item("a", { status: "skipped", steps: [{ step: "check", at: 9, ok: true }] }), "skipped", plain, ["Уже было на телефоне, не ставили:ok"]],
      ["blocked", item("a"), "none", run("r", [], { kind: "blocked" }), ["Скачивание:no", "Проверка файла:no", "Установка на iPhone:no", "Проверка на телефоне:no"]],
      ["before steps were kept", item("a"), "installed", run("r", [], { kind: undefined }), []],
    ];
    for (const [name, it, status, attempt, want] of cases) expect(labels(it, status, attempt), name).toEqual(want);
  });

  it("shows the old-record line and the signature diagnosis in the row's detail", () => {
    const attempts = [run("r1", [
      item("com.ex.old", { name: "Старое", status: "failed", errorCode: "purchase_account_mismatch", steps: [{ step: "install", at: at(3), ok: false }] }),
    ], { kind: undefined, outcome: "failed" })];
    render(<TransferDetails detail={detailOf(attempts, [["com.ex.old", "failed", 0]])} login={null} onBack={vi.fn()} />);
    expect(screen.getByText("iPhone не принял подпись", { selector: ".h-s" })).toBeTruthy();
    fireEvent.click(rowOf("Старое"));
    expect(screen.getByText("Ход установки не сохранялся: перенос сделан прежней версией программы.")).toBeTruthy();
  });
});

import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AppTile, ListToolbar, StartDock } from "./AppList";
import { PhonesPanel, type PhonesPanelProps } from "./PhonesPanel";
import { DeleteFilesChoice } from "./TransferRun";
import type { AppCard, ListView, PhoneCard, PhoneView } from "./views";

afterEach(cleanup);

const card = (over: Partial<PhoneCard> = {}): PhoneCard => ({
  udid: "u", model: "iPhone 13", name: "Телефон", ios: "17.5", status: "ready", dots: Array(8).fill("inst"),
  account: { state: "login", email: "b***@bank.ru", more: 0, hint: "войти", title: "t", interactive: true, compact: true, expected: { dsid: "2" } as never },
  ...over,
});

const panel = (view: PhoneView, over: Partial<PhonesPanelProps> = {}) =>
  render(<PhonesPanel view={view} locked={false} scanning={false} loginBusy={false} error="" tooMany={false} placeholderScanUnsupported={false}
    onRefresh={vi.fn()} onSwap={vi.fn()} onSingleRole={vi.fn()} onLogin={vi.fn()} onGoto={vi.fn()} {...over} />);

describe("phone panel", () => {
  const pair: PhoneView = { kind: "pair", source: card(), target: card({ udid: "t", model: "iPhone 17" }), stats: [] };

  it("while a queue is open, locks swapping, refreshing and sign-in, and hides the unpair link", () => {
    panel(pair, { locked: true });
    expect((screen.getByRole("button", { name: /Поменять/ }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Перечитать телефоны" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByRole("button", { name: /b\*\*\*@bank.ru/ })).toBeNull();
    expect(screen.queryByText("Отключить второй iPhone")).toBeNull();
  });

  it("an untrusted target shows its pill and note, no account chip and no reading row", () => {
    panel({ ...pair, target: card({ status: "untrusted", account: null }), stats: null });
    expect(screen.getByText("Нужно доверие")).toBeTruthy();
    expect(screen.getByText(/Разблокируйте iPhone и нажмите «Доверять»./)).toBeTruthy();
    expect(screen.queryByText("Читаем приложения…")).toBeNull();
  });

  it("a single phone offers the chooser, then the pressed role", () => {
    const onSingleRole = vi.fn();
    const { rerender } = panel({ kind: "single", phone: card(), role: null, chooser: true, stats: null, second: null }, { onSingleRole });
    expect(screen.queryByRole("group", { name: "Роль телефона" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /Это получатель/ }));
    expect(onSingleRole).toHaveBeenCalledWith("target");
    rerender(<PhonesPanel view={{ kind: "single", phone: card(), role: "target", chooser: false, stats: [], second: "target" }} locked={false} scanning={false}
      loginBusy={false} error="" tooMany={false} placeholderScanUnsupported={false} onRefresh={vi.fn()} onSwap={vi.fn()} onSingleRole={onSingleRole}
      onLogin={vi.fn()} onGoto={vi.fn()} />);
    expect(screen.getByRole("button", { name: "Получатель" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.queryByText(/Что с ним делать/)).toBeNull();
  });
});

describe("cards and the start dock", () => {
  const app: AppCard = { id: "a", name: "Банк", selected: true, certificate: false, tag: null, tip: null, badge: null, saved: false };

  it("a card during a run is no toggle and shows the run's state", () => {
    render(<AppTile card={{ ...app, run: { kind: "installed", text: "Установлено", why: null, bar: null, spin: false, tone: "ok" } }}
      locked onToggle={vi.fn()} onBlocked={vi.fn()} onSave={vi.fn()} />);
    const hit = screen.getByRole("button", { name: "Банк" });
    expect(hit.getAttribute("aria-pressed")).toBeNull();
    expect(hit.closest(".tk-card")!.className).toBe("tk-card run ok off");
    expect(hit.textContent).toContain("Установлено");
  });

  it("ignores a click in the first half second of the dock", async () => {
    vi.useFakeTimers();
    try {
      const onStart = vi.fn();
      render(<StartDock view={{ title: "Выбрано 1 из 1", sub: [], label: "Скачать и установить", count: 1, reason: false }} disabled={false} onStart={onStart} cue={false} />);
      const button = screen.getByRole("button", { name: /Скачать и установить/ });
      fireEvent.click(button);
      expect(onStart).not.toHaveBeenCalled();
      await act(async () => void vi.advanceTimersByTime(600));
      fireEvent.click(button);
      expect(onStart).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the result dock's file choice", () => {
  it("says what the box does as it stands", () => {
    function Choice() {
      const [on, setOn] = useState(false);
      return <DeleteFilesChoice files={{ count: 2, bytes: 5 * 1048576 }} checked={on} disabled={false} onChange={setOn} />;
    }
    render(<Choice />);
    const box = screen.getByRole("checkbox", { name: /Удалить скачанные файлы этого Apple ID/ });
    const label = box.closest("label")!;
    expect(label.textContent).toContain("2 приложения · 5 МБ");
    expect(label.textContent).toContain("Файлы останутся на компьютере");
    expect(label.textContent).not.toContain("Снимите галочку");
    fireEvent.click(box);
    expect(label.textContent).toContain("Снимите галочку, если это аккаунт сервиса.");
    expect(label.textContent).not.toContain("Файлы останутся");
  });
});

describe("the list's toolbar", () => {
  it("keeps the save link in its row from the start, out of sight and reach until something is ticked", () => {
    const view = (selectedCount: number): ListView => ({
      layout: "pair", grouped: true, total: 3, groups: [], cards: [], empty: null, chips: [{ key: "all", label: "Все", count: 3 }],
      active: "all", selectAllIds: [], canSelectMissing: false, selectedCount,
    });
    const onSaveSelected = vi.fn();
    const props = { query: "", locked: false, onQuery: vi.fn(), onChip: vi.fn(), onSelectMissing: vi.fn(), onSelectAll: vi.fn(), onClear: vi.fn(), onSaveSelected, onAddFromLibrary: vi.fn() };
    const { container, rerender } = render(<ListToolbar view={view(0)} {...props} />);
    const row = () => [...container.querySelectorAll(".tk-tacts > *")].map((e) => e.textContent);
    const before = row();
    const save = () => [...container.querySelectorAll<HTMLButtonElement>(".tk-tacts button")].find((b) => b.textContent === "Сохранить отмеченные в библиотеку")!;
    expect(screen.queryByRole("button", { name: "Сохранить отмеченные в библиотеку" })).toBeNull();
    expect(save().classList.contains("tk-held") && save().disabled && save().tabIndex === -1).toBe(true);
    rerender(<ListToolbar view={view(1)} {...props} />);
    expect(row()).toEqual(before);
    fireEvent.click(screen.getByRole("button", { name: "Сохранить отмеченные в библиотеку" }));
    expect(onSaveSelected).toHaveBeenCalledTimes(1);
    expect(save().classList.contains("tk-held")).toBe(false);
  });
});

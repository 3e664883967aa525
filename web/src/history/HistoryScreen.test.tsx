import { bridge } from "./testBridge";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useEffect } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { TransferQuery, TransferSummary } from "../bridge/history";
import { AppleSessionProvider, useAppleSession } from "../session/AppleSession";
import { HistoryScreen } from "./HistoryScreen";
import { testSteps } from "../test/testSteps";
import { counts, detailOf, item, pageOf, run, summary } from "./fixtures";

// Pages of a hundred rows take seconds in jsdom, and many times that on a
// loaded machine beside a parallel build.
const SLOW = { timeout: 180_000 };
// The paging button, found by its role and name within its own row: a search
// by role through the whole page computes the style of every element, which
// over a hundred rows took three quarters of the time of a test.
const more = (name: string | RegExp) => {
  const row = document.querySelector<HTMLElement>(".h-morerow");
  if (!row) throw new Error("the list has no paging row");
  return within(row).getByRole("button", { name });
};

const NOW = new Date("2026-03-14T12:00:00+03:00");
// Every wait of a test goes through its steps: one that outlives its time
// limit stops there instead of changing the journal of the next test.
const steps = testSteps();
const flush = (ms = 0) => steps.step(() => act(async () => {
  await vi.advanceTimersByTimeAsync(ms);
}));

let journal: TransferSummary[];
const queries = (): TransferQuery[] => bridge.calls("history_transfers").map((c) => c.args.query as TransferQuery);

function SignedIn({ email, emailHash }: { email: string; emailHash: string }) {
  const session = useAppleSession();
  useEffect(() => session.setAccount({ available: true, email, emailHash }), []); // eslint-disable-line react-hooks/exhaustive-deps
  return null;
}

async function open(signedIn = false) {
  const onTransfer = vi.fn();
  render(
    <AppleSessionProvider>
      {signedIn && <SignedIn email="anna.petrova@mail.ru" emailHash={"a".repeat(64)} />}
      <HistoryScreen onTransfer={onTransfer} />
    </AppleSessionProvider>,
  );
  await flush();
  return onTransfer;
}

const many = (n: number, extra: (i: number) => Partial<TransferSummary> = () => ({})) =>
  Array.from({ length: n }, (_, i) => summary("t" + i, { day: i < 3 ? "2026-03-14" : "2026-03-12", ...extra(i) }));

beforeEach(() => {
  steps.begin();
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  vi.setSystemTime(NOW);
  bridge.log.length = 0;
  journal = many(3);
  bridge.on("history_transfers", (a) => {
    const q = a.query as TransferQuery;
    return pageOf(journal, q.before, q.limit);
  });
  bridge.on("history_account_fp", (a) => (a.hash === "a".repeat(64) ? "f".repeat(64) : null));
  bridge.on("history_calendar", () => ({ "2026-03-12": [2, 1], "2026-03-14": [3, 0] }));
});
afterEach(async () => {
  await steps.end();
  cleanup();
  vi.useRealTimers();
});

describe("the list", () => {
  it("groups transfers under day headings with the day counts of the whole list", async () => {
    await open();
    const headings = [...document.querySelectorAll(".h-day")].map((h) => h.textContent);
    expect(headings).toEqual(["Сегодня3 переноса"]);
    expect(queries()[0]).toMatchObject({ from: null, to: null, q: "", models: [], accountFp: null, before: null, limit: 20, tzOffset: -180 });
  });

  it("pages 45 transfers as 20, 40 and 45", SLOW, async () => {
    journal = many(45);
    await open();
    expect(screen.getByText("Показано 20 из 45")).toBeTruthy();
    fireEvent.click(more("Показать ещё 20"));
    await flush();
    expect(queries()[1]).toMatchObject({ before: "t19", limit: 20 });
    expect(screen.getByText("Показано 40 из 45")).toBeTruthy();
    fireEvent.click(more("Показать ещё 5"));
    await flush();
    expect(screen.getByText("Показано 45 из 45")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Показать ещё/ })).toBeNull();
    expect(document.querySelectorAll(".h-row")).toHaveLength(45);
  });

  it("shows a failed more as a line and keeps the button", async () => {
    journal = many(25);
    await open();
    bridge.on("history_transfers", () => {
      throw { code: "history", message: "Не удалось прочитать историю." };
    });
    fireEvent.click(screen.getByRole("button", { name: "Показать ещё 5" }));
    await flush();
    expect(screen.getByText("Не удалось загрузить. Попробуйте ещё раз.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Показать ещё 5" })).toBeTruthy();
  });

  it("shows a failed load with its text and loads again on Повторить", async () => {
    bridge.on("history_transfers", () => {
      throw { code: "history", message: "Не удалось прочитать историю." };
    });
    await open();
    expect(screen.getByText("Не удалось открыть историю")).toBeTruthy();
    expect(screen.getByText("Не удалось прочитать историю.")).toBeTruthy();
    bridge.on("history_transfers", (a) => pageOf(journal, null, (a.query as TransferQuery).limit));
    fireEvent.click(screen.getByRole("button", { name: "Повторить" }));
    await flush();
    expect(document.querySelectorAll(".h-row")).toHaveLength(3);
  });

  it("offers the transfer page when nothing was ever journaled", async () => {
    bridge.on("history_transfers", () => ({ transfers: [], days: {}, total: 0, next: null, unreadable: 2, any: false }));
    const onTransfer = await open();
    expect(screen.getByText("Переносов пока не было")).toBeTruthy();
    expect(screen.getByText("Повреждённых записей: 2. Они не показаны.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "К переносу" }));
    expect(onTransfer).toHaveBeenCalled();
  });

  it("draws a row: preview icons with the rest counted, a manual stop muted", async () => {
    journal = [summary("s", {
      state: "stopped", stopCode: "user_stopped", number: 1234, counts: counts({ all: 7, installed: 2, cancelled: 5 }), attempts: 2,
      source: { model: "iPhone12,1", label: "" },
      preview: ["a", "b", "c", "d", "e"].map((id, i) => ({ bundleId: "com.ex." + id, name: id, icon: null, status: i === 0 ? "failed" : "done" })),
    })];
    await open();
    const row = document.querySelector(".h-row") as HTMLElement;
    expect(row.querySelectorAll(".h-ic")).toHaveLength(5);
    expect(row.querySelectorAll(".h-ic .x")).toHaveLength(1);
    expect(within(row).getByText("+2")).toBeTruthy();
    expect(row.querySelector(".h-pill")?.className).toBe("h-pill mute");
    expect(within(row).getByText("Не всё установлено")).toBeTruthy();
    expect(row.querySelector(".h-note")?.textContent).toBe("2 из 7 · остановлено вручную2 попытки");
    expect(within(row).getByText("iPhone 11")).toBeTruthy();
    expect(within(row).getByText("№ 1234")).toBeTruthy();
  });
});

describe("search", () => {
  it("waits 250 ms after typing, sends model matches, and loads at once when cleared", async () => {
    await open();
    const input = screen.getByRole("searchbox", { name: "Поиск в истории" });
    fireEvent.change(input, { target: { value: "16" } });
    await flush(200);
    fireEvent.change(input, { target: { value: "16 pro" } });
    await flush(200);
    expect(queries()).toHaveLength(1);
    await flush(60);
    expect(queries()).toHaveLength(2);
    expect(queries()[1]).toMatchObject({ q: "16 pro", models: ["iPhone17,1", "iPhone17,2"] });
    fireEvent.change(input, { target: { value: "16" } });
    await flush(250);
    expect(queries()[2].models).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Очистить поиск" }));
    await flush();
    expect(queries()).toHaveLength(4);
    expect(queries()[3].q).toBe("");
  });

  it("sends the signed-in fingerprint for a part of the signed-in address only", async () => {
    await open(true);
    const input = screen.getByRole("searchbox", { name: "Поиск в истории" });
    fireEvent.change(input, { target: { value: "Petrova@Mail" } });
    await flush(250);
    expect(queries().at(-1)).toMatchObject({ q: "Petrova@Mail", accountFp: "f".repeat(64) });
    fireEvent.change(input, { target: { value: "ivan@mail" } });
    await flush(250);
    expect(queries().at(-1)?.accountFp).toBeNull();
  });

  it("sends no fingerprint while signed out", async () => {
    await open(false);
    fireEvent.change(screen.getByRole("searchbox", { name: "Поиск в истории" }), { target: { value: "petrova@mail" } });
    await flush(250);
    expect(queries().at(-1)?.accountFp).toBeNull();
    expect(bridge.calls("history_account_fp")).toHaveLength(0);
  });
});

describe("period picker", () => {
  it("marks days, keeps the future shut and picks a range from two days", async () => {
    await open();
    fireEvent.click(screen.getByRole("button", { name: "Всё время" }));
    await flush();
    expect(bridge.calls("history_calendar")[0].args).toEqual({ month: "2026-03", tzOffset: -180 });
    const dialog = screen.getByRole("dialog", { name: "Выбор дат" });
    expect(within(dialog).getByText("Март 2026")).toBeTruthy();
    expect((within(dialog).getByRole("button", { name: "Следующий месяц" }) as HTMLButtonElement).disabled).toBe(true);
    const day = (n: number) => within(dialog).getByRole("button", { name: new RegExp("^" + n + "$") }) as HTMLButtonElement;
    expect(day(15).disabled).toBe(true);
    expect(day(12).title).toBe("2 переноса, 1 с проблемами");
    expect(day(12).querySelector(".m")).toBeTruthy();
    expect(day(11).title).toBe("Переносов нет");

    fireEvent.click(day(12));
    await flush();
    expect(screen.getByText("Нажмите второй день для периода")).toBeTruthy();
    fireEvent.click(day(3));
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("button", { name: "3–12 марта" }).getAttribute("aria-pressed")).toBe("true");
    expect(queries().at(-1)).toMatchObject({ from: "2026-03-03", to: "2026-03-12" });
  });

  it("closes on Escape and applies a preset", async () => {
    await open();
    fireEvent.click(screen.getByRole("button", { name: "Всё время" }));
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Всё время" }));
    fireEvent.click(screen.getByRole("button", { name: "7 дней" }));
    await flush();
    expect(queries().at(-1)).toMatchObject({ from: "2026-03-08", to: "2026-03-14" });
    journal = [];
    fireEvent.click(screen.getByRole("button", { name: "7 дней" }));
    fireEvent.click(screen.getByRole("button", { name: "Сегодня" }));
    await flush();
    expect(screen.getByText("За эти дни переносов нет")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Показать всё время" }));
    await flush();
    expect(queries().at(-1)).toMatchObject({ from: null, to: null });
  });
});

describe("live refresh", () => {
  it("refreshes every 3 s while a transfer runs, never shrinking what was paged in", SLOW, async () => {
    journal = many(105, (i) => (i === 0 ? { state: "live", finishedAt: null, current: "Карты", counts: counts({ all: 3, installed: 1, installing: 1, pending: 1 }) } : {}));
    await open();
    for (let i = 0; i < 5; i++) {
      fireEvent.click(more(/Показать ещё/));
      await flush();
    }
    expect(screen.getByText("Показано 105 из 105")).toBeTruthy();
    expect(document.querySelector(".h-note")?.textContent).toBe("1 из 3 · Карты");
    const before = queries().length;
    journal = [summary("t0", { state: "ok", day: "2026-03-14" }), ...journal.slice(1)];
    await flush(3000);
    expect(queries()).toHaveLength(before + 1);
    expect(queries().at(-1)).toMatchObject({ before: null, limit: 100 });
    expect(screen.getByText("Показано 105 из 105")).toBeTruthy();
    expect(document.querySelectorAll(".h-row")).toHaveLength(105);
    expect(document.querySelector(".h-pill")?.textContent).toBe("Всё установлено");
    await flush(6000);
    expect(queries()).toHaveLength(before + 1);
  });

  it("waits while the window is hidden or the search field has the focus", async () => {
    journal = [summary("live", { state: "live", finishedAt: null })];
    await open();
    const start = queries().length;
    Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
    await flush(3000);
    expect(queries()).toHaveLength(start);
    Object.defineProperty(document, "hidden", { configurable: true, get: () => false });
    screen.getByRole("searchbox").focus();
    await flush(3000);
    expect(queries()).toHaveLength(start);
    (screen.getByRole("searchbox") as HTMLInputElement).blur();
    await flush(3000);
    expect(queries()).toHaveLength(start + 1);
    expect(queries().at(-1)?.limit).toBe(20);
  });
});

describe("opening a transfer", () => {
  it("shows the details, copies the number and goes back to a refreshed list", async () => {
    journal = [summary("k", { number: 1234 })];
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText } });
    bridge.on("history_transfer", (a) =>
      a.key === "k" ? detailOf([run("r1", [item("com.ex.maps", { name: "Карты" })])], [["com.ex.maps", "installed", 0]], { number: 1234 }) : null);
    await open();
    fireEvent.click(document.querySelector(".h-row") as HTMLElement);
    await flush();
    expect(bridge.calls("history_transfer")[0].args).toEqual({ key: "k", tzOffset: -180 });
    expect(screen.getByText("1 из 1 установлено")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Скопировать" }));
    expect(writeText).toHaveBeenCalledWith("№ 1234");
    const listLoads = queries().length;
    fireEvent.click(screen.getByRole("button", { name: "История" }));
    await flush();
    expect(queries()).toHaveLength(listLoads + 1);
    expect(document.querySelectorAll(".h-row")).toHaveLength(1);
  });

  it("shows a failed detail with Повторить", async () => {
    bridge.on("history_transfer", () => {
      throw { code: "history", message: "Перенос не найден." };
    });
    await open();
    fireEvent.click(document.querySelector(".h-row") as HTMLElement);
    await flush();
    expect(screen.getByText("Не удалось открыть перенос")).toBeTruthy();
    expect(screen.getByText("Перенос не найден.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Повторить" }));
    await flush();
    expect(bridge.calls("history_transfer")).toHaveLength(2);
  });
});

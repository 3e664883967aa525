import "./moscowTime";
import { describe, expect, it } from "vitest";
import type { RunItem, RunView } from "../bridge/history";
import {
  accountText, attemptStopSummary, blockedText, cancelledText, countText, dayHeading, dayLabel, deviceLabel, diagnosis,
  durationText, effectiveCode, notStartedText, periodLabel, presetRange, sizeText, stateLook, stopText, storeLine,
  timeRange, TRANSFER_FORMS, viewStatus,
} from "./wording";

const item = (extra: Partial<RunItem> = {}): RunItem => ({
  bundleId: "com.ex.a", name: "A", appStoreId: "1", version: "1.0", status: "failed", reason: null, account: null, fromFile: false, icon: null, ...extra,
});
const run = (extra: Partial<RunView> = {}): RunView => ({
  id: "r", startedAt: 1_000_000, finishedAt: 2_000_000, outcome: "failed", device: { model: "iPhone14,5", name: "", ios: "" },
  placeholders: 0, accounts: [], items: [], running: false, ...extra,
});

describe("counting, durations and sizes", () => {
  it("picks the Russian form by n mod 100 and n mod 10", () => {
    const cases: [number, string][] = [[1, "1 перенос"], [2, "2 переноса"], [5, "5 переносов"], [11, "11 переносов"], [21, "21 перенос"], [112, "112 переносов"], [0, "0 переносов"]];
    for (const [n, text] of cases) expect(countText(n, TRANSFER_FORMS)).toBe(text);
  });

  it("rounds durations in the unit their whole seconds fall into", () => {
    const cases: [number, string][] = [
      [59_400, "59 с"], [59_600, "1 мин"], [3_569_000, "59 мин"], [3_599_000, "60 мин"], [3_600_000, "1 ч 0 мин"], [3_660_000, "1 ч 1 мин"],
      [5_430_000, "1 ч 31 мин"], [7_170_000, "2 ч 0 мин"], [7_169_000, "1 ч 59 мин"], [-5, "0 с"],
    ];
    for (const [ms, text] of cases) expect(durationText(ms), String(ms)).toBe(text);
  });

  it("writes sizes in the decimal unit the byte count falls into", () => {
    const cases: [number, string][] = [
      [1_260_000_000, "1,3 ГБ"], [400, "1 КБ"], [0, ""], [999_600, "1000 КБ"], [1_000_000, "1 МБ"], [999_999_999, "1000 МБ"],
      [1_000_000_000, "1,0 ГБ"], [250_400_000, "250 МБ"], [12_345, "12 КБ"],
    ];
    for (const [bytes, text] of cases) expect(sizeText(bytes), String(bytes)).toBe(text);
  });
});

describe("accounts, devices and states", () => {
  const login = { email: "Anna.Petrova@mail.ru".toLowerCase(), fp: "f".repeat(64) };
  it("shows the signed-in address for the same Apple ID and the mask otherwise", () => {
    expect(accountText({ mask: "ann***va@mail.ru", fp: "f".repeat(64) }, login)).toBe("anna.petrova@mail.ru");
    // kept without a fingerprint: recognised by the mask in the journal's form
    expect(accountText({ mask: "Ann***va@Mail.ru" }, login)).toBe("ann***va@mail.ru");
    expect(accountText({ mask: "a***a@mail.ru" }, login)).toBe("a***a@mail.ru");
    expect(accountText({ mask: "bob***ov@mail.ru", fp: "e".repeat(64) }, login)).toBe("bob***ov@mail.ru");
    expect(accountText({ mask: "ann***va@mail.ru", fp: "e".repeat(64) }, null)).toBe("ann***va@mail.ru");
    expect(accountText(null, login)).toBeNull();
  });

  it("names devices by label, then by model", () => {
    expect(deviceLabel(null)).toBe("iPhone");
    expect(deviceLabel({ model: "iPhone14,5", label: "" })).toBe("iPhone 13");
    expect(deviceLabel({ model: "iPhone99,1", label: "" })).toBe("iPhone");
    expect(deviceLabel({ model: "iPhone14,5", label: "Мой" })).toBe("Мой");
  });

  it("maps item statuses and treats a manual stop without failures as muted", () => {
    expect(["installed", "account_skipped", "downloading", "unavailable"].map(viewStatus)).toEqual(["installed", "cancelled", "installing", "failed"]);
    expect(stateLook("stopped", "user_stopped", 0)).toEqual({ tone: "mute", text: "Не всё установлено", manual: true });
    expect(stateLook("stopped", "user_stopped", 1)).toEqual({ tone: "mute", text: "Остановлено", manual: false });
    expect(stateLook("none", null, 0).tone).toBe("bad");
  });
});

describe("stops and blocked attempts", () => {
  it("reads halts by detail, and unknown details as the queue stop", () => {
    expect(stopText({ code: "queue_halted", detail: "network" })).toBe("Нет связи с Apple");
    expect(stopText({ code: "queue_halted", detail: "strange" })).toBe("Программа остановила очередь");
    expect(notStartedText({ code: "queue_halted", detail: "strange" })).toBe("Не запускалось: программа остановила очередь");
    expect(notStartedText({ code: "crashed" })).toBe("Не запускалось: сбой программы");
    expect(stopText(null)).toBe("Остановлено");
  });

  it("words a blocked attempt from its stage, stop and reason", () => {
    expect(blockedText(run({ kind: "blocked" }))).toBe("До установки: причина не сохранилась");
    expect(blockedText(run({ stage: "login", reason: "Вход в Apple ID отменён" }))).toBe("Вход в Apple ID: вход в Apple ID отменён");
    expect(blockedText(run({ stage: "device", stop: { code: "crashed" }, reason: "Нет связи" }))).toBe("Подключение iPhone: сбой программы · Нет связи");
    expect(blockedText(run({ stage: "device", stop: { code: "user_stopped" }, reason: "Нет связи" }))).toBe("Подключение iPhone: остановили на компьютере");
  });

  it("sums up a stopped attempt with the time it ran and what started", () => {
    const items = [item({ steps: [{ step: "download", at: 1, ok: true }] }), item({ bundleId: "b" })];
    expect(attemptStopSummary(run({ items, stop: { code: "user_stopped", at: 1_000_000 + 125_000 } })))
      .toEqual({ text: "Остановили на компьютере через 2 мин · 1 из 2 начато", tone: "mute" });
    expect(attemptStopSummary(run({ items, outcome: "stopped" }))).toEqual({ text: "Остановлено · 1 из 2 начато", tone: "mute" });
    expect(attemptStopSummary(run({ items, running: true, stop: { code: "crashed" } }))).toBeNull();
  });

  it("says why a cancelled application did not arrive", () => {
    const stop = { code: "queue_halted", detail: "apple" };
    expect(cancelledText(item(), null)).toBe("Отменено");
    expect(cancelledText(item({ steps: [{ step: "download", at: 1, ok: true }] }), stop)).toBe("Скачано, но не установлено");
    expect(cancelledText(item({ errorCode: "queue_halted", steps: [{ step: "download", at: 1, ok: false }] }), stop)).toBe("Apple не ответила");
    expect(cancelledText(item(), stop)).toBe("Не запускалось: Apple не ответила");
  });
});

describe("store line and diagnosis", () => {
  it("tells the storefronts apart", () => {
    expect(storeLine(item({ storeIn: ["us"], storefront: "ru" }))).toEqual({
      text: "Есть только в App Store США, а вход — российский", why: "Если скачивание не удалось, причина в этом.",
    });
    expect(storeLine(item({ storeIn: ["us"], storefront: "kz" }))).toEqual({ text: "Есть в App Store США" });
    expect(storeLine(item({ storeIn: ["ru"], storefront: "ru" }))).toEqual({ text: "Есть в App Store" });
    expect(storeLine(item({ storeIn: [], steps: [{ step: "download_pinned", at: 1, ok: true }] }))).toEqual({ text: "В App Store недоступно · скачивали из покупок" });
    expect(storeLine(item({ store: false }))).toEqual({ text: "В App Store недоступно" });
    expect(storeLine(item())).toBeNull();
  });

  it("diagnoses by the effective code", () => {
    const mismatch = item({ errorCode: "purchase_account_mismatch", steps: [{ step: "install", at: 1, ok: false }] });
    expect(effectiveCode(mismatch)).toBe("signature_rejected");
    expect(diagnosis(effectiveCode(mismatch), "failed").title).toBe("iPhone не принял подпись");
    const ctx = { source: "iPhone 12", buy: "ann***va@mail.ru", buySure: true, use: "bob@mail.ru", stub: true, laterAttempt: 3, reason: null, stop: { code: "user_stopped" } };
    expect(diagnosis("device_disconnected", "failed", ctx).lines[1]).toBe("Проверьте кабель и нажмите «Доверять» на телефоне. В попытке 3 приложение установилось.");
    expect(diagnosis("purchase_account_mismatch", "failed", ctx).lines).toEqual([
      "На iPhone 12 приложение скачано под ann***va@mail.ru, а ставили под bob@mail.ru.", "Войдите в ann***va@mail.ru и повторите.",
    ]);
    expect(diagnosis(null, "unavailable", ctx).lines[0]).toBe("Apple не выдала приложение этому Apple ID, заглушка осталась на телефоне.");
    expect(diagnosis("not_confirmed", "failed", ctx).lines).toEqual([
      "Программа не узнала, чем закончилась установка.", "Причина остановки: остановили на компьютере.", "Проверьте iPhone перед повтором.",
    ]);
    expect(diagnosis("weird", "failed")).toEqual({ title: "Не установилось", lines: ["Программа не сохранила причину."] });
    expect(diagnosis("download_failed", "failed", { ...ctx, reason: "Сеть пропала" }).lines).toEqual(["Сеть пропала"]);
  });
});

describe("days and periods in local time", () => {
  const today = "2026-03-14";
  it("labels days and headings", () => {
    expect(dayLabel("2026-03-14", today)).toBe("Сегодня");
    expect(dayLabel("2026-03-13", today)).toBe("Вчера");
    expect(dayHeading("2026-03-12", today)).toBe("12 марта, четверг");
    expect(dayLabel("2025-12-31", today)).toBe("31 декабря 2025");
    expect(dayHeading("2026-03-15", today)).toBe("15 марта");
  });

  it("reads times on the local clock", () => {
    // 2026-03-14 09:05 and 09:47 in Moscow
    const start = Date.UTC(2026, 2, 14, 6, 5);
    expect(timeRange(start, start + 42 * 60_000)).toBe("09:05–09:47");
    expect(timeRange(start, start + 10_000)).toBe("09:05");
    expect(timeRange(start, null)).toBe("09:05");
  });

  it("makes preset ranges and period labels", () => {
    expect(presetRange("week", today)).toEqual({ from: "2026-03-08", to: "2026-03-14" });
    expect(presetRange("month", today)).toEqual({ from: "2026-02-13", to: "2026-03-14" });
    expect(presetRange("yesterday", "2026-03-01")).toEqual({ from: "2026-02-28", to: "2026-02-28" });
    expect(presetRange("all", today)).toBeNull();
    expect(periodLabel("custom", { from: "2026-03-03", to: "2026-03-09" }, today)).toBe("3–9 марта");
    expect(periodLabel("custom", { from: "2026-02-28", to: "2026-03-02" }, today)).toBe("28 февраля – 2 марта");
    expect(periodLabel("custom", { from: "2026-03-13", to: "2026-03-13" }, today)).toBe("Вчера");
    expect(periodLabel("week", null, today)).toBe("7 дней");
    expect(periodLabel("nonsense", null, today)).toBe("Всё время");
  });
});

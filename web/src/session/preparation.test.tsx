import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installScriptedBridge, type ScriptedBridge } from "../test/scriptedBridge";

vi.hoisted(() => {
  window.__TAMRISK_DESKTOP__ = true;
});

import { clearLoginTrail, loginTrail, noteLoginEvent, subscribeLoginTrail } from "./loginTrail";
import {
  preparationAmount,
  preparationBlocker,
  preparationFailureText,
  preparationPercent,
  preparationProgressLines,
  PreparationLine,
  remainingTimeText,
  type PrepareStatus,
} from "./preparation";

let bridge: ScriptedBridge;
beforeEach(() => {
  vi.useFakeTimers();
  bridge = installScriptedBridge();
  clearLoginTrail();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const tick = (ms = 0) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const status = (p: Partial<PrepareStatus>): PrepareStatus => ({ state: "running", done: 0, total: 0, attempt: 0, retryIn: 0, reason: null, ...p });

describe("login trail", () => {
  it("drops a repeat of the last event and keeps the newest 120", () => {
    const seen: number[] = [];
    const stop = subscribeLoginTrail((t) => seen.push(t.length));
    noteLoginEvent("email_sent", 1);
    noteLoginEvent("email_sent", 2);
    expect(loginTrail()).toEqual([{ e: "email_sent", at: 1 }]);
    noteLoginEvent("cancelled", 3);
    noteLoginEvent("window_open", 4);
    noteLoginEvent("cancelled", 5);
    expect(loginTrail().map((e) => e.e)).toEqual(["email_sent", "cancelled", "window_open", "cancelled"]);
    for (let i = 0; i < 130; i++) noteLoginEvent(i % 2 ? "a" : "b", 100 + i);
    expect(loginTrail()).toHaveLength(120);
    expect(loginTrail()[119].at).toBe(229);
    stop();
    clearLoginTrail();
    expect(loginTrail()).toEqual([]);
    expect(seen.at(-1)).toBe(120);
  });
});

describe("preparation texts", () => {
  it.each([
    [100, 0, "считаем время"],
    [5, 1, "осталось меньше 10 с"],
    [45, 1, "осталось около 50 с"],
    [60, 1, "осталось около минуты"],
    [90, 1, "осталось около 1,5 мин"],
    [200, 1, "осталось около 3,5 мин"],
  ])("%d bytes at %d per second: %s", (left, speed, text) => {
    expect(remainingTimeText(left, speed)).toBe(text);
  });

  it("words amounts, percent and the retry wait", () => {
    const v = status({ done: 73_400_000, total: 150_000_000 });
    expect(preparationAmount(v)).toBe("73 из 150 МБ");
    expect(preparationPercent(v)).toBe(48);
    expect(preparationPercent(status({ total: 0 }))).toBe(0);
    expect(preparationProgressLines(status({ state: "waiting", retryIn: 15, attempt: 2 }), 0)).toEqual([
      "Связь прервалась.",
      "Повторим через 15 с, попытка 2 из 3.",
    ]);
  });
});

describe("preparation line", () => {
  it("stays hidden until a total is known and stops polling once ready", async () => {
    let answer = status({ total: 0 });
    bridge.on("login_prepare_status", () => answer);
    render(<PreparationLine />);
    await tick();
    expect(document.querySelector(".tk-prepare")).toBeNull();
    answer = status({ done: 10_000_000, total: 100_000_000 });
    await tick(500);
    expect(screen.getByRole("status").textContent).toContain("Готовим первый вход");
    expect(screen.getByRole("status").textContent).toContain("10%");
    answer = { ...answer, state: "ready" };
    await tick(500);
    const reads = bridge.calls("login_prepare_status").length;
    await tick(2000);
    expect(bridge.calls("login_prepare_status")).toHaveLength(reads);
    expect(document.querySelector(".tk-prepare")).toBeNull();
  });

  it.each([
    ["the client's own reason", { state: "waiting" as const, attempt: 1, retryIn: 5, reason: "Связь с App Store не настроена. Установите ipatool 2.4 или новее." }],
    ["a missing tool", { state: "failed" as const, reason: "missing_tool" }],
  ])("stays hidden for %s while no total is known", async (_, failure) => {
    bridge.on("login_prepare_status", () => status(failure));
    render(<PreparationLine />);
    await tick();
    expect(bridge.calls("login_prepare_status").length).toBeGreaterThan(0);
    expect(document.querySelector(".tk-prepare")).toBeNull();
  });

  it("once a total is known shows the client's own reason as it stands, without a percent", async () => {
    const reason = "Связь с App Store не настроена. Установите ipatool 2.4 или новее.";
    bridge.on("login_prepare_status", () => status({ state: "waiting", attempt: 1, retryIn: 5, reason, done: 1_000_000, total: 50_000_000 }));
    render(<PreparationLine />);
    await tick();
    const line = screen.getByRole("status");
    expect([...line.querySelectorAll(".tk-prepare-text span")].map((x) => x.textContent)).toEqual([
      "Связь с App Store не настроена.",
      "Установите ipatool 2.4 или новее.",
    ]);
    expect(line.textContent).not.toContain("%");
    expect(preparationFailureText("network")).toBe("Не удалось скачать файлы для входа.");
    expect(preparationBlocker(status({ state: "waiting", reason: "network" }))).toBeNull();
    expect(preparationBlocker(status({ state: "ready", reason }))).toBeNull();
  });

  it("a missing tool found after the sizes shows without a percent", async () => {
    bridge.on("login_prepare_status", () => status({ state: "failed", reason: "missing_tool", total: 50_000_000 }));
    render(<PreparationLine />);
    await tick();
    const line = screen.getByRole("status");
    expect(line.textContent).toContain("Вход в аккаунт недоступен.");
    expect(line.textContent).not.toContain("%");
    expect(line.querySelectorAll(".tk-prepare-text span")).toHaveLength(2);
  });
});

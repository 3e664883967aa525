import { bridge } from "./testBridge";
import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { clearLoginTrail, noteLoginEvent } from "../session/loginTrail";
import { failedLoginAttempt, recordFailedLogin, signInStartTime, useFailedSignInJournal } from "./failedLogin";
import { registerSelectionSource, type SelectionSnapshot } from "./journal";

const T = 1_773_000_000_000;
const selection: SelectionSnapshot = {
  target: { udid: "00008110-000A", model: "iPhone17,1", name: "Новый", iosVersion: "18.2" },
  source: { model: "iPhone12,1" },
  placeholders: 2,
  apps: [{ bundleId: "com.ex.maps", name: "Карты", appStoreId: "42", version: "3.1", accountEmailFull: "anna@mail.ru", accountEmailHash: "a".repeat(64) }],
};

function trail(...events: [string, number][]) {
  clearLoginTrail();
  for (const [e, at] of events) noteLoginEvent(e, at);
}

let unregister: () => void;
beforeEach(() => {
  bridge.log.length = 0;
  for (const cmd of ["history_attempt_begin", "history_attempt_progress", "history_record"]) bridge.on(cmd, () => null);
  unregister = registerSelectionSource(() => selection);
});
afterEach(() => {
  unregister();
  clearLoginTrail();
});

describe("failed sign-in outside a run", () => {
  it("journals a sign-in that reached Apple and failed: begin, stage, trail, record in order", async () => {
    trail(["window_open", T], ["email_sent", T + 1000], ["apple_check", T + 2000], ["password_wrong", T + 3000]);
    const attempt = failedLoginAttempt(T, T + 5000, "id-1");
    expect(attempt?.record).toMatchObject({
      id: "id-1", startedAt: T, finishedAt: T + 5000, outcome: "failed", reasonCode: "login_failed", reason: "Вход в Apple ID не выполнен",
      device: { model: "iPhone17,1", name: "Новый", ios: "18.2" }, placeholders: 2,
      items: [{ bundleId: "com.ex.maps", status: "cancelled", code: null, reason: null, account: null, fromFile: false, version: "3.1", appStoreId: "42" }],
    });
    expect(attempt?.begin).toMatchObject({
      id: "id-1", startedAt: T, udid: "00008110-000A", placeholders: 2,
      target: { model: "iPhone17,1", label: "iPhone 16 Pro" }, source: { model: "iPhone12,1", label: "iPhone 11" },
      items: [{ bundleId: "com.ex.maps", from: "src", buy: { email: "anna@mail.ru", hash: "a".repeat(64) } }],
    });
    expect(attempt?.begin).not.toHaveProperty("deviceName");
    await recordFailedLogin(attempt!);
    expect(bridge.log.map((c) => c.cmd)).toEqual(["history_attempt_begin", "history_attempt_progress", "history_attempt_progress", "history_record"]);
    expect(bridge.log[1].args).toEqual({ id: "id-1", bundleId: null, change: { stage: "login" } });
    expect((bridge.log[2].args.change as { loginTrail: unknown[] }).loginTrail).toHaveLength(4);
    expect(bridge.log[3].args.icons).toEqual({});
  });

  it("journals nothing for a sign-in that succeeded, never reached Apple, or had nothing chosen", () => {
    trail(["window_open", T], ["email_sent", T + 1000]);
    expect(failedLoginAttempt(T, T + 5000, "x")).toBeNull();
    trail(["window_open", T], ["code_sent", T + 1000], ["signed_in", T + 2000]);
    expect(failedLoginAttempt(T, T + 5000, "x")).toBeNull();
    trail(["code_sent", T + 1000], ["cancelled", T + 2000]);
    expect(failedLoginAttempt(T, T + 5000, "x")?.record.reasonCode).toBe("login_cancelled");
    unregister();
    expect(failedLoginAttempt(T, T + 5000, "x")).toBeNull();
    unregister = registerSelectionSource(() => ({ ...selection, apps: [] }));
    expect(failedLoginAttempt(T, T + 5000, "x")).toBeNull();
  });

  it("starts from the sign-in window when it opened within a minute", () => {
    trail(["window_open", T]);
    expect(signInStartTime(T + 59_000)).toBe(T);
    expect(signInStartTime(T + 61_000)).toBe(T + 61_000);
    clearLoginTrail();
    expect(signInStartTime(T + 5)).toBe(T + 5);
  });

  it("records when the sign-in flag falls, but not for one opened during a transfer", async () => {
    const { rerender } = renderHook((s: { authenticating: boolean; busy: boolean; transferOpen: boolean }) => useFailedSignInJournal(s), {
      initialProps: { authenticating: false, busy: false, transferOpen: true },
    });
    rerender({ authenticating: true, busy: false, transferOpen: true });
    trail(["window_open", Date.now()], ["apple_check", Date.now()], ["login_failed", Date.now()]);
    rerender({ authenticating: false, busy: false, transferOpen: true });
    await act(async () => undefined);
    expect(bridge.log).toHaveLength(0);

    rerender({ authenticating: true, busy: false, transferOpen: false });
    trail(["window_open", Date.now()], ["apple_check", Date.now()], ["login_failed", Date.now()]);
    rerender({ authenticating: false, busy: false, transferOpen: false });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(bridge.log.map((c) => c.cmd)).toEqual(["history_attempt_begin", "history_attempt_progress", "history_attempt_progress", "history_record"]);
    expect((bridge.log[3].args.run as { reasonCode: string }).reasonCode).toBe("login_failed");
  });
});

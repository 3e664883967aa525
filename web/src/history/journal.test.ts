import { renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.hoisted(() => {
  window.__TAMRISK_DESKTOP__ = true;
});

import { useFailedSignInJournal } from "../session/AccountBlock";
import { clearLoginTrail, noteLoginEvent } from "../session/loginTrail";
import { installScriptedBridge, type ScriptedBridge } from "../test/scriptedBridge";
import { failedLoginAttempt, recordFailedLogin, registerSelectionSource, signInStartTime, type SelectionSnapshot } from "./journal";

let bridge: ScriptedBridge;
let unregister: () => void = () => undefined;

const selection: SelectionSnapshot = {
  target: { udid: "t1", model: "iPhone15,2", name: "Новый", iosVersion: "17.4" },
  source: { model: "iPhone12,1" },
  placeholders: 2,
  apps: [
    { bundleId: "com.example.notes", name: "Заметки", appStoreId: "123", version: "2.0", accountEmailFull: "anna@mail.ru" },
    { bundleId: "com.example.maps", name: "Карты", appStoreId: null, version: null },
  ],
};

const trailOf = (events: string[], from = 1_000) => events.forEach((e, i) => noteLoginEvent(e, from + i));

beforeEach(() => {
  bridge = installScriptedBridge();
  for (const cmd of ["history_attempt_begin", "history_attempt_progress", "history_record"]) bridge.on(cmd, () => null);
  clearLoginTrail();
  unregister = registerSelectionSource(() => selection);
});

afterEach(() => {
  unregister();
  clearLoginTrail();
});

describe("failedLoginAttempt", () => {
  it.each([
    ["a wrong password", ["window_open", "apple_check", "password_wrong"], "login_failed", "Вход в Apple ID не выполнен"],
    ["another account", ["window_open", "apple_check", "code_sent", "wrong_account"], "login_failed", "Вход в Apple ID не выполнен"],
    ["a failed preparation", ["window_open", "prepare_failed"], "login_failed", "Вход в Apple ID не выполнен"],
    ["a close after the code was asked", ["window_open", "apple_check", "code_sent"], "login_cancelled", "Вход в Apple ID отменён"],
  ])("journals %s", (_name, events, reasonCode, reason) => {
    trailOf(events);
    const a = failedLoginAttempt(1_000, 5_000, "id-1");
    expect(a?.record).toMatchObject({ outcome: "failed", reasonCode, reason, startedAt: 1_000, finishedAt: 5_000 });
    expect(a?.trail.map((t) => t.e)).toEqual(events);
  });

  it.each([
    ["a sign-in that succeeded", ["window_open", "apple_check", "password_wrong", "apple_check", "signed_in"]],
    ["a dialog closed before Apple was asked", ["window_open", "email_sent"]],
  ])("journals nothing for %s", (_name, events) => {
    trailOf(events);
    expect(failedLoginAttempt(1_000, 5_000, "id-1")).toBeNull();
  });

  it("reads only the trail since the start, and needs a chosen application", () => {
    trailOf(["apple_check", "password_wrong"], 100);
    noteLoginEvent("window_open", 2_000);
    expect(failedLoginAttempt(2_000, 5_000, "id-1")).toBeNull();

    noteLoginEvent("apple_check", 2_001);
    noteLoginEvent("apple_no_answer", 2_002);
    for (const source of [() => null, () => ({ ...selection, apps: [] })]) {
      unregister();
      unregister = registerSelectionSource(source);
      expect(failedLoginAttempt(2_000, 5_000, "id-1")).toBeNull();
    }
  });

  it("builds the attempt from the transfer page's selection", () => {
    trailOf(["window_open", "apple_check", "password_wrong"]);
    const b = failedLoginAttempt(1_000, 5_000, "id-2")!;
    expect(b.begin).toMatchObject({ id: "id-2", startedAt: 1_000, placeholders: 2, udid: "t1" });
    expect(b.begin.target.model).toBe("iPhone15,2");
    expect(b.begin.source?.model).toBe("iPhone12,1");
    expect(b.begin).not.toHaveProperty("deviceName");
    expect(b.begin.items.map((i) => [i.bundleId, i.from, i.buy])).toEqual([
      ["com.example.notes", "src", { email: "anna@mail.ru", hash: null }],
      ["com.example.maps", "src", null],
    ]);
    expect(b.record.device).toEqual({ model: "iPhone15,2", name: "Новый", ios: "17.4" });
    expect(b.record.items).toEqual([
      { bundleId: "com.example.notes", name: "Заметки", appStoreId: "123", version: "2.0", code: null, status: "cancelled", reason: null, account: null, fromFile: false },
      { bundleId: "com.example.maps", name: "Карты", appStoreId: null, version: "", code: null, status: "cancelled", reason: null, account: null, fromFile: false },
    ]);
  });
});

describe("signInStartTime", () => {
  it("takes the dialog's opening when it is under a minute old", () => {
    expect(signInStartTime(10_000)).toBe(10_000);
    noteLoginEvent("window_open", 10_000);
    noteLoginEvent("email_sent", 11_000);
    expect(signInStartTime(69_999)).toBe(10_000);
    expect(signInStartTime(70_000)).toBe(70_000);
  });
});

describe("recordFailedLogin", () => {
  it("sends begin, stage, trail and record one after the other, past a failed begin", async () => {
    bridge.on("history_attempt_begin", () => {
      throw { code: "io", message: "x" };
    });
    trailOf(["window_open", "apple_check", "password_wrong"]);
    await recordFailedLogin(failedLoginAttempt(1_000, 5_000, "id-1")!);
    expect(bridge.log.map((c) => [c.cmd, c.args.change ?? (c.args.run as { id?: string } | undefined)?.id ?? null])).toEqual([
      ["history_attempt_begin", null],
      ["history_attempt_progress", { stage: "login" }],
      ["history_attempt_progress", { loginTrail: [{ e: "window_open", at: 1_000 }, { e: "apple_check", at: 1_001 }, { e: "password_wrong", at: 1_002 }] }],
      ["history_record", "id-1"],
    ]);
    expect(bridge.calls("history_record")[0].args.icons).toEqual({});
  });
});

describe("the account block's watch", () => {
  const flush = () => new Promise((r) => setTimeout(r, 0));

  it("journals a failed sign-in begun outside a transfer, and nothing for one begun during it", async () => {
    const { rerender } = renderHook((p: { auth: boolean; busy: boolean; open: boolean }) => useFailedSignInJournal(p.auth, p.busy, p.open), {
      initialProps: { auth: false, busy: false, open: false },
    });
    noteLoginEvent("window_open", Date.now());
    rerender({ auth: true, busy: false, open: false });
    noteLoginEvent("apple_check", Date.now());
    noteLoginEvent("password_wrong", Date.now());
    rerender({ auth: false, busy: false, open: false });
    await flush();
    expect(bridge.calls("history_record")).toHaveLength(1);
    expect(bridge.calls("history_record")[0].args.run).toMatchObject({ reasonCode: "login_failed" });

    // The same failure once a transfer queue is open belongs to the transfer.
    rerender({ auth: true, busy: false, open: true });
    rerender({ auth: false, busy: false, open: true });
    await flush();
    expect(bridge.calls("history_record")).toHaveLength(1);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.hoisted(() => {
  window.__TAMRISK_DESKTOP__ = true;
});

import type { AppleAccount, DeviceInfo } from "../bridge";
import { installScriptedBridge, type ScriptedBridge } from "../test/scriptedBridge";
import type { RunApp } from "./runRows";
import { TransferRunner, type RunnerHost, type SessionView } from "./runner";

const target: DeviceInfo = { udid: "t1", name: "Новый", model: "iPhone18,3", iosVersion: "26.0", accessible: true, activationDate: null };
const source: DeviceInfo = { udid: "s1", name: "Старый", model: "iPhone14,5", iosVersion: "17.0", accessible: true, activationDate: null };
const me: AppleAccount = { available: true, email: "me@x.ru", dsid: "1", emailHash: "h1", storefront: "ru" };
const mine = { accountDsid: "1", accountEmailHash: "h1", accountEmailMasked: "m***@x.ru", accountEmailFull: "me@x.ru" };
const bank = { accountDsid: "2", accountEmailHash: "h2", accountEmailMasked: "b***@bank.ru", accountEmailFull: null };
const app = (id: string, extra: Partial<RunApp> = {}): RunApp => ({ bundleId: id, name: id.toUpperCase(), appStoreId: "10" + id.length, version: "1.0", ...mine, ...extra });

const flush = async (n = 20) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setTimeout(r, 0));
};

let bridge: ScriptedBridge;
let session: SessionView;
let host: RunnerHost & { logins: unknown[] };

function setup(apps: RunApp[], mode: "personal" | "service" = "personal") {
  const runner = new TransferRunner({ apps, devices: [source, target], preferredUdid: "t1", sourceUdid: "s1", placeholders: 0, mode }, host);
  return runner;
}

async function run(runner: TransferRunner) {
  await runner.applyMode();
  const done = runner.start();
  return done;
}

const journal = () =>
  bridge.log.filter((c) => c.cmd.startsWith("history_")).map((c) =>
    c.cmd === "history_attempt_progress" ? [c.args.bundleId, c.args.change] : c.cmd === "history_record" ? ["record", (c.args.run as { outcome: string }).outcome] : [c.cmd],
  );

beforeEach(() => {
  bridge = installScriptedBridge();
  session = { account: me, autoLogout: false, authenticating: false, preferenceSaving: false };
  host = {
    logins: [],
    session: () => session,
    setSessionAccount: (a) => (session = { ...session, account: a }),
    setBusy: () => undefined,
    requestLogin(expected) {
      this.logins.push(expected);
    },
    closeLogin: () => undefined,
    onDownloadBusyChange: () => undefined,
    onInstallationBusyChange: () => undefined,
    icons: () => ({}),
  };
  let q = 0;
  for (const cmd of ["prepare_installation", "set_account_mode", "prepare_downloads", "end_transfer", "cleanup_personal_downloads", "cancel_downloads", "cancel_installation", "set_logout_preference", "history_attempt_begin", "history_attempt_progress", "history_record"])
    bridge.on(cmd, () => null);
  bridge.on("app_update_state", () => ({ required: false, enabled: true }));
  bridge.on("list_install_packages", () => []);
  bridge.on("apple_account", () => session.account);
  bridge.on("download_progress", () => null);
  bridge.on("transfer_begin", () => "q" + ++q);
  bridge.on("download_app", () => ({ status: "ready", message: "", bytes: 5, version: "2.0", externalVersionId: "v2" }));
  bridge.on("install_app", () => ({ status: "installed", message: "" }));
});

afterEach(() => {
  delete window.__TAMRISK__;
});

describe("transfer runner", () => {
  it("downloads ahead of installs and journals every step before the native side starts it", async () => {
    bridge.off("install_app");
    const runner = setup([app("a"), app("bb")]);
    const done = run(runner);
    await flush();
    // the first installation is under way while the second application downloads
    expect(bridge.pending("install_app")).toHaveLength(1);
    expect(bridge.calls("download_app")).toHaveLength(2);
    bridge.take("install_app").resolve({ status: "installed", message: "" });
    await flush();
    bridge.take("install_app").resolve({ status: "skipped", message: "" });
    await done;
    await runner.journalSettled();
    expect(runner.state.outcome).toBe("ok");
    expect(runner.state.rows.map((r) => r.status)).toEqual(["installed", "skipped"]);
    expect(journal()).toEqual([
      ["history_attempt_begin"],
      [null, { stage: "login" }],
      ["a", { use: { email: "me@x.ru", hash: "h1" }, storefront: "ru" }],
      ["bb", { use: { email: "me@x.ru", hash: "h1" }, storefront: "ru" }],
      ["a", { step: "download", ok: true, size: 5, version: "2.0", versionFrom: "latest" }],
      ["a", { step: "verify", ok: true }],
      ["bb", { step: "download", ok: true, size: 5, version: "2.0", versionFrom: "latest" }],
      ["a", { step: "install", ok: true }],
      ["a", { step: "check", ok: true, status: "installed" }],
      ["bb", { step: "verify", ok: true }],
      ["bb", { status: "skipped" }],
      ["record", "ok"],
    ]);
    const begins = bridge.calls("transfer_begin").map((c) => c.args.action as string);
    expect(begins.sort()).toEqual(["download", "download", "install", "install"]);
    // the installation carries the downloaded version
    expect((bridge.calls("install_app")[0].args.request as { externalVersionId: string }).externalVersionId).toBe("v2");
  });

  it("fails an application without App Store data at its download step, without a code, and downloads the rest", async () => {
    const runner = setup([app("a", { appStoreId: null }), app("bb")]);
    await run(runner);
    await runner.journalSettled();
    expect(runner.state.rows[0]).toMatchObject({ status: "error", message: "Нет данных App Store: iPhone не передал их для скачивания." });
    expect(runner.state.rows[1].status).toBe("installed");
    expect(runner.state.outcome).toBe("failed");
    expect(bridge.calls("download_app").map((c) => (c.args.request as { bundleId: string }).bundleId)).toEqual(["bb"]);
    // both went through the group of their Apple ID
    expect(journal().filter(([id, change]) => id === "a" && (change as { use?: unknown }).use)).toHaveLength(1);
    const recorded = (bridge.calls("history_record")[0].args.run as { items: { bundleId: string; status: string; code: string | null }[] }).items;
    expect(recorded.find((i) => i.bundleId === "a")).toMatchObject({ status: "failed", code: null });
  });

  it("with only applications without App Store data no download queue is opened", async () => {
    const runner = setup([app("a", { appStoreId: null })]);
    await run(runner);
    expect(runner.state.rows[0]).toMatchObject({ status: "error", message: "Нет данных App Store: iPhone не передал их для скачивания." });
    expect(runner.state.outcome).toBe("failed");
    expect(bridge.calls("transfer_begin")).toHaveLength(0);
  });

  it("retries with the phone's version and words a double refusal", async () => {
    let n = 0;
    bridge.on("download_app", () =>
      ++n === 1
        ? { status: "unavailable", message: "Нет", code: "app_delisted", versionRetry: true }
        : { status: "unavailable", message: "Нет", code: "app_delisted" },
    );
    const runner = setup([app("a", { externalVersionId: "777", version: "0.9" }), app("lib", { externalVersionId: "555", versionSource: "library" })]);
    bridge.on("download_app", (args) => {
      const req = args.request as { bundleId: string; externalVersionId: string | null };
      if (req.bundleId === "lib") return { status: "unavailable", message: "Нет", code: "app_delisted", versionRetry: true };
      return ++n === 1 ? { status: "unavailable", message: "Нет", code: "app_delisted", versionRetry: true } : { status: "unavailable", message: "Нет", code: "app_delisted" };
    });
    await run(runner);
    const requests = bridge.calls("download_app").map((c) => c.args.request as { bundleId: string; externalVersionId: string | null });
    expect(requests.map((r) => [r.bundleId, r.externalVersionId])).toEqual([["a", null], ["a", "777"], ["lib", null]]);
    expect(runner.state.rows[0].message).toBe("Apple не выдаёт это приложение этому Apple ID: ни последнюю версию, ни версию с iPhone.");
    await runner.journalSettled();
    expect(journal()).toContainEqual(["a", { step: "download", ok: false, latestCode: "app_delisted", status: "pending" }]);
    expect(journal()).toContainEqual(["a", { step: "download_pinned", ok: false, code: "app_delisted", status: "failed" }]);
  });

  it("halts once on Apple's rate limit, still installs what was downloaded, and runs no later group", async () => {
    bridge.on("download_app", (args) =>
      (args.request as { bundleId: string }).bundleId === "b"
        ? { status: "stop", message: "Слишком много запросов", code: "apple_rate_limit" }
        : { status: "ready", message: "", bytes: 1, version: "1.0" },
    );
    session = { ...session, account: me };
    const runner = setup([app("a"), app("b"), app("c"), app("x", bank)]);
    await run(runner);
    await runner.journalSettled();
    expect(runner.state.rows.map((r) => r.status)).toEqual(["installed", "stop", "cancelled", "cancelled"]);
    expect(runner.state.outcome).toBe("failed");
    expect(journal().filter(([id, ch]) => id === null && (ch as { stop?: unknown })?.stop)).toEqual([[null, { stop: { code: "queue_halted", detail: "apple_rate_limit" } }]]);
    expect(host.logins).toEqual([]);
    const record = bridge.calls("history_record")[0].args.run as { stop: { detail: string }; items: { status: string }[] };
    expect(record.stop.detail).toBe("apple_rate_limit");
    expect(record.items.map((i) => i.status)).toEqual(["installed", "failed", "cancelled", "cancelled"]);
  });

  it("stops on the user's word while installing, journals the stop once and cancels the rest", async () => {
    bridge.off("install_app");
    const runner = setup([app("a"), app("b"), app("c")]);
    const done = run(runner);
    await flush();
    bridge.off("download_app");
    await runner.cancel();
    await runner.cancel();
    bridge.take("install_app").resolve({ status: "cancelled", message: "Установка остановлена" });
    for (const p of bridge.pending("download_app")) p.resolve({ status: "cancelled", message: "Скачивание остановлено." });
    await flush();
    for (const p of bridge.pending("download_app")) p.resolve({ status: "cancelled", message: "Скачивание остановлено." });
    await done;
    await runner.journalSettled();
    expect(runner.state.outcome).toBe("stopped");
    const stops = journal().filter(([id, ch]) => id === null && (ch as { stop?: { code: string } })?.stop?.code === "user_stopped");
    expect(stops).toHaveLength(1);
    expect(bridge.calls("cancel_installation")).toHaveLength(2);
    const record = bridge.calls("history_record")[0].args.run as { outcome: string; reasonCode: string; items: { status: string }[] };
    expect([record.outcome, record.reasonCode]).toEqual(["stopped", "user_stopped"]);
    expect(record.items[0].status).toBe("cancelled");
  });

  it("offers the current account for another Apple ID's group; the user may skip it", async () => {
    const runner = setup([app("a"), app("x", bank)]);
    const done = run(runner);
    await flush();
    expect([runner.state.loginPending, runner.state.offer]).toEqual([true, true]);
    runner.chooseLogin();
    expect(host.logins).toHaveLength(1);
    expect(host.logins[0]).toMatchObject({ dsid: "2" });
    runner.loginCancelled();
    expect(runner.state.offer).toBe(true);
    runner.chooseSkip();
    await done;
    await runner.journalSettled();
    expect(runner.state.rows.map((r) => [r.status, r.message])).toEqual([
      ["installed", ""], ["account_skipped", "Пропущено: нужен вход в b***@bank.ru"],
    ]);
    expect(runner.state.outcome).toBe("skipped");
    expect(journal()).toContainEqual(["x", { status: "account_skipped", code: "user_skipped" }]);
  });

  it("asks a signed-out user to sign in; cancelling the dialog skips the group", async () => {
    session = { ...session, account: { available: false, email: null } };
    const runner = setup([app("x", bank)]);
    const done = run(runner);
    await flush();
    expect(host.logins).toHaveLength(1);
    runner.loginCancelled();
    await done;
    await runner.journalSettled();
    expect(runner.state.rows[0].message).toBe("Вход в b***@bank.ru отменён");
    const record = bridge.calls("history_record")[0].args.run as { outcome: string; reasonCode: string };
    expect([record.outcome, record.reasonCode]).toEqual(["skipped", "login_cancelled"]);
  });

  it("a wait that ends by a stop records the group as stopped, never ok", async () => {
    const runner = setup([app("x", bank)]);
    const done = run(runner);
    await flush();
    runner.dispose();
    await done;
    const record = bridge.calls("history_record")[0]?.args.run as { outcome: string } | undefined;
    expect(record?.outcome).toBe("failed");
  });

  it("a signed-in account change ends the wait and the group runs", async () => {
    const runner = setup([app("x", bank)]);
    const done = run(runner);
    await flush();
    session = { ...session, account: { available: true, email: "bank@bank.ru", dsid: "2", emailHash: "h2" } };
    runner.sessionChanged();
    await done;
    expect(runner.state.rows[0].status).toBe("installed");
    expect(bridge.calls("prepare_downloads")[0].args.expectedAccount).toEqual({ dsid: "2", emailHash: "h2", bindingToken: null });
  });

  it("installs from saved files without a sign-in, and fails an application whose file is gone", async () => {
    const pkg = (bundleId: string) => ({ name: bundleId, bundleId, appStoreId: "10" + bundleId.length, version: "3.0", externalVersionId: "e3", accountEmail: "bank@bank.ru", bytes: 9 });
    let packages = [pkg("x"), pkg("y")];
    bridge.on("list_install_packages", () => packages);
    const runner = setup([app("x", bank), app("y", bank)]);
    const done = run(runner);
    await flush();
    expect(runner.state.choice).toMatchObject({ count: 2, email: "bank@bank.ru" });
    packages = [pkg("x")];
    runner.chooseFiles();
    await done;
    await runner.journalSettled();
    expect(bridge.calls("download_app")).toHaveLength(0);
    expect(runner.state.rows.map((r) => r.status)).toEqual(["installed", "error"]);
    expect(runner.state.rows[0]).toMatchObject({ fromFile: "bank@bank.ru", noLogin: true });
    expect(journal()).toContainEqual(["x", { step: "file", ok: true, file: true, version: "3.0" }]);
    expect(journal()).toContainEqual(["y", { step: "file", ok: false, file: true, code: "file_missing", status: "failed" }]);
    expect(runner.state.outcome).toBe("failed");
  });

  it("signs out after a good group when automatic sign-out is on", async () => {
    bridge.on("apple_logout", () => null);
    session = { ...session, autoLogout: true };
    const runner = setup([app("a")]);
    await run(runner);
    expect(bridge.calls("apple_logout")).toHaveLength(1);
    expect(session.account).toEqual({ available: false, email: null });
    expect(runner.state.logoutSkippedEmail).toBeNull();
  });

  // The account calls of a personal session, in order: the marker rewrites,
  // the clean-ups, the sign-outs and the account reads.
  const accountCalls = () =>
    bridge.log
      .filter((c) => ["set_logout_preference", "cleanup_personal_downloads", "apple_logout", "apple_account"].includes(c.cmd))
      .map((c) => (c.cmd === "set_logout_preference" ? "keep:" + String(c.args.keepLogin) : c.cmd));

  it("with automatic sign-out on, a failed group keeps the sign-in and the dock names the account", async () => {
    session = { ...session, autoLogout: true };
    bridge.on("install_app", () => ({ status: "error", message: "Нет места", code: "device_storage_full" }));
    const runner = setup([app("a")]);
    await run(runner);
    expect(runner.state.outcome).toBe("failed");
    // the marker keeps the sign-in before the group's clean-up and the run's own; nothing signs out or re-reads
    expect(accountCalls()).toEqual(["keep:true", "cleanup_personal_downloads", "cleanup_personal_downloads"]);
    expect(session.account).toEqual(me);
    expect(runner.state.logoutSkippedEmail).toBe("me@x.ru");
  });

  it.each([
    {
      name: "a group installed from saved files keeps the sign-in it did not use, and re-reads the account",
      autoLogout: false,
      apps: [app("x", bank)],
      act: (r: TransferRunner) => r.chooseFiles(),
      calls: ["keep:true", "cleanup_personal_downloads", "apple_account", "cleanup_personal_downloads"],
    },
    {
      name: "a run stopped at an account wait keeps the sign-in at its end",
      autoLogout: true,
      apps: [app("x", bank)],
      act: (r: TransferRunner) => void r.cancel(),
      calls: ["keep:true", "cleanup_personal_downloads"],
    },
    {
      name: "a group skipped after a failed one opened a session of its own: its end keeps the sign-in again",
      autoLogout: true,
      apps: [app("a"), app("x", bank)],
      failInstall: true,
      noFiles: true,
      act: (r: TransferRunner) => r.chooseSkip(),
      calls: ["keep:true", "cleanup_personal_downloads", "keep:true", "cleanup_personal_downloads"],
    },
    {
      name: "a good group with automatic sign-out signs out and reads nothing more",
      autoLogout: true,
      apps: [app("a")],
      act: () => undefined,
      calls: ["apple_logout", "cleanup_personal_downloads", "cleanup_personal_downloads"],
    },
  ])("$name", async ({ autoLogout, apps, act, calls, failInstall, noFiles }) => {
    bridge.on("apple_logout", () => null);
    if (failInstall) bridge.on("install_app", () => ({ status: "error", message: "Нет места", code: "device_storage_full" }));
    const saved = { name: "x", bundleId: "x", appStoreId: "101", version: "3.0", externalVersionId: "e3", accountEmail: "bank@bank.ru", bytes: 9 };
    bridge.on("list_install_packages", () => (noFiles ? [] : [saved]));
    session = { ...session, autoLogout };
    const runner = setup(apps);
    const done = run(runner);
    await flush();
    act(runner);
    await done;
    expect(accountCalls()).toEqual(calls);
  });

  it("leaving after a run that kept the sign-in rewrites the marker again before the clean-up", async () => {
    session = { ...session, autoLogout: true };
    bridge.on("install_app", () => ({ status: "error", message: "Нет места", code: "device_storage_full" }));
    const runner = setup([app("a")]);
    await run(runner);
    // the page applies the mode again once the run is over: a new session with keepLogin false
    await runner.applyMode();
    bridge.log.length = 0;
    const left = vi.fn();
    await runner.leave(left);
    expect(left).toHaveBeenCalled();
    expect(accountCalls()).toEqual(["keep:true", "cleanup_personal_downloads"]);
    // the page going away does the same
    bridge.log.length = 0;
    runner.dispose();
    await flush();
    expect(accountCalls()).toEqual(["keep:true", "cleanup_personal_downloads"]);
  });

  it("an update required while opening the install queue cancels and halts", async () => {
    bridge.on("transfer_begin", (args) => {
      if (args.action === "install") throw { code: "update_required", message: "Нужно обновление" };
      return "q";
    });
    const runner = setup([app("a"), app("b")]);
    await run(runner);
    await runner.journalSettled();
    expect(runner.state.rows[0].message).toBe("Не устанавливалось: нужна новая версия программы");
    expect(bridge.calls("install_app")).toHaveLength(0);
    expect(journal()).toContainEqual(["a", { status: "pending" }]);
    expect(journal()).toContainEqual([null, { stop: { code: "queue_halted", detail: "update_required" } }]);
  });
});

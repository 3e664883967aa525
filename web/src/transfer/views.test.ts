import { describe, expect, it } from "vitest";
import type { DeviceInfo } from "../bridge";
import { buildCandidates, type Candidate } from "./candidates";
import { app } from "../test/transferFixtures";
import { overallPercent, runCounts, runRowView, runSummary, type RunRow, type SummaryInfo } from "./runRows";
import { dockView } from "./dock";
import { markNotFound } from "./verdicts";
import {
  buildListView, buildPhoneView, NO_FILTERS, phoneAccountBadge, screenDots, sectionElementId, startBarView,
  visibleCandidates, type StartBarInput,
} from "./views";

const dev = (udid: string, model = "iPhone14,5"): DeviceInfo => ({ udid, name: "Телефон " + udid, model, iosVersion: "17.2", accessible: true, activationDate: null });
const owner = { accountDsid: "1", accountEmailHash: "h1", accountEmailMasked: "o***@x.ru", accountEmailFull: "owner@x.ru" };
const bank = { accountDsid: "2", accountEmailHash: "h2", accountEmailMasked: "b***@bank.ru" };
const bank2 = { accountDsid: "3", accountEmailHash: "h3", accountEmailMasked: "c***@corp.ru" };
const signed = { available: true, email: "owner@x.ru", dsid: "1", emailHash: "h1" };

describe("phone view", () => {
  it("one phone without placeholders offers the chooser and no stats", () => {
    const v = buildPhoneView({
      devices: [dev("a")], roles: { sourceId: "a", targetId: "", manual: false }, scans: { a: { apps: [app("x")] } },
      scanStates: {}, candidates: [], answers: {}, selected: new Set(), account: null, locked: false, previews: {},
    });
    expect(v).toMatchObject({ kind: "single", chooser: true, role: null, stats: null });
  });

  it("a pair with one phone still reading has no stats and the start bar waits", () => {
    const v = buildPhoneView({
      devices: [dev("a"), dev("b")], roles: { sourceId: "a", targetId: "b", manual: false }, scans: { a: { apps: [app("x")] } },
      scanStates: { b: { loading: true } }, candidates: [], answers: {}, selected: new Set(), account: null, locked: false, previews: {},
    });
    expect(v.kind === "pair" && [v.source.status, v.target.status, v.stats]).toEqual(["ready", "reading", null]);
    const bar = startBarView({ ...barBase, view: v, appsVisible: false, appReading: true });
    expect([bar.title, bar.reason]).toEqual(["Читаем приложения…", true]);
  });

  it("a target made only of placeholders starts its rows with the placeholder count", () => {
    const target = [app("p1", { isPlaceholder: true, appStoreId: "11" }), app("p2", { isPlaceholder: true, appStoreId: "12" })];
    const candidates = buildCandidates({ sourceApps: null, targetApps: target, libraryAdditions: [], savedStoreIds: {} });
    const v = buildPhoneView({
      devices: [dev("t")], roles: { sourceId: "", targetId: "t", manual: false }, scans: { t: { apps: target } }, scanStates: {},
      candidates, answers: markNotFound({}, ["11"]), selected: new Set(["p1"]), account: null, locked: false, previews: {},
    });
    expect(v.kind === "single" && v.stats!.map((r) => [r.key, r.count])).toEqual([["ph", 2], ["miss", 1], ["pending", 1], ["sel", 1]]);
    expect(v.kind === "single" && v.stats!.at(-1)!.sub).toBe("все, которых нет в App Store");
    expect(v.kind === "single" && v.phone.dots).toEqual(["inst", "miss", "cloud", "inst", "miss", "cloud", "miss", "inst"]);
  });

  it.each<[string, object, object | null, string]>([
    ["same dsid", { accountDsid: "9" }, { available: true, email: "a@b.c", dsid: "9" }, "ok"],
    ["other dsid", { accountDsid: "9" }, { available: true, email: "a@b.c", dsid: "8" }, "other"],
    ["dsid only, signed-in without one", { accountDsid: "9" }, { available: true, email: "a@b.c" }, "unchecked"],
    ["nobody signed in", owner, null, "login"],
  ])("account badge: %s", (_, acc, current, state) => {
    const badge = phoneAccountBadge([app("x", acc)], current as never, { compact: false, locked: false });
    expect(badge?.state).toBe(state);
    expect(badge?.interactive).toBe(state === "other" || state === "login");
  });

  it("screen dots fall back when only one kind of placeholder exists", () => {
    const b = { all: [], ent: [], other: [], miss: [], cloud: [{}], noId: [], pending: [], unknown: [], inStore: [] } as never;
    expect(screenDots("target", "pair", b)).toEqual(["inst", "cloud", "cloud", "inst", "cloud", "cloud", "cloud", "inst"]);
  });
});

const barBase: StartBarInput = {
  view: { kind: "empty" }, appsVisible: true, selectedCount: 0, total: 0, launchApps: [], account: null, autoLogout: false,
  tooMany: false, scanning: false, appReading: false, hasTarget: true, targetAccessible: true, targetRead: true,
  authenticating: false, preferenceSaving: false, pendingPlaceholderCheck: false,
};

describe("start bar", () => {
  it("splits the launch into account parts and asks for the other sign-in", () => {
    const apps = [app("a", owner), app("b", owner), app("c", bank)] as unknown as Candidate[];
    const view = { kind: "single", role: "target", chooser: false, stats: [], second: null, phone: {} } as never;
    const bar = startBarView({ ...barBase, view, selectedCount: 3, total: 5, launchApps: apps, account: signed });
    expect(bar).toEqual({
      title: "Выбрано 3 из 5",
      sub: ["2 под owner@x.ru · 1 под b***@bank.ru.", "Попросим войти в нужный Apple ID перед частью другого аккаунта."],
      label: "Скачать и установить", count: 3, reason: false,
    });
  });

  it("holds the start while ticked placeholders await the App Store", () => {
    const view = { kind: "single", role: "target", chooser: false, stats: [], second: null, phone: {} } as never;
    const bar = startBarView({ ...barBase, view, selectedCount: 2, pendingPlaceholderCheck: true });
    expect([bar.label, bar.count, bar.reason]).toEqual(["Проверяем App Store…", null, true]);
  });
});

describe("application list", () => {
  const source = [app("s1", owner), app("s2", owner)];
  const target = [
    app("p1", { ...bank, isPlaceholder: true, appStoreId: "21" }),
    app("p2", { ...bank2, isPlaceholder: true, appStoreId: "22" }),
    app("p3", { ...owner, isPlaceholder: true, appStoreId: "23" }),
    app("p3b", { ...owner, isPlaceholder: true, appStoreId: "24" }),
    app("u1", { isPlaceholder: true, appStoreId: "25" }),
  ];
  const rows = buildCandidates({ sourceApps: source, targetApps: target, libraryAdditions: [], savedStoreIds: {} });
  const input = (over: object = {}) => ({
    layout: "pair" as const, rows, visible: rows, selected: new Set<string>(), answers: {
      ...markNotFound({}, ["23"]), "ru:25": { appStoreId: "25", status: "available" as const, country: "ru" },
    }, storeChecking: false, account: signed, libraryAddedIds: new Set<string>(), savedIds: new Set<string>(),
    filters: NO_FILTERS, recipient: null, ...over,
  });

  it("groups a pair with placeholders into ordered sections, one per other account", () => {
    const v = buildListView(input());
    expect(v.grouped).toBe(true);
    expect(v.chips.map((c) => c.key)).toEqual(["all", "sel"]);
    expect(v.groups!.map((g) => g.kind)).toEqual(["miss", "cloud", "check", "other", "oth", "oth"]);
    const oth = v.groups!.filter((g) => g.kind === "oth");
    expect(oth.map((g) => [g.email, g.account!.state])).toEqual([["b***@bank.ru", "login"], ["c***@corp.ru", "login"]]);
    expect(sectionElementId(oth[0].key)).toBe("tk-sec-oth-dsid-2");
    expect(oth[0].lines[1]).toBe("Поставить получится, только если войти в него. Поэтому мы их не отметили.");
  });

  it("a source-only layout never uses sections and offers the missing chip", () => {
    const v = buildListView(input({ layout: "source" }));
    expect([v.grouped, v.chips.map((c) => c.key)]).toEqual([false, ["all", "miss", "sel"]]);
  });

  it.each<[string, object, string]>([
    ["search without match", { ...NO_FILTERS, query: "ЯЯЯ" }, "Ничего не найдено"],
    ["selected chip with nothing selected", { ...NO_FILTERS, onlySelected: true, selectionViewIds: [] }, "Ничего не отмечено"],
  ])("empty state: %s", (_, filters, title) => {
    const visible = visibleCandidates(rows, filters as never, {});
    expect(buildListView(input({ visible, filters })).empty?.title).toBe(title);
  });
});

const row = (status: string, phase: RunRow["phase"] = "done", message = "", appStoreId = "1"): RunRow =>
  ({ app: { bundleId: "b" + Math.random(), name: "A", appStoreId }, phase, status, message });

describe("run rows", () => {
  it.each<[string, object | null, string, unknown]>([
    ["progress of another id", { appStoreId: "2", phase: "downloading", bytes: 5, totalBytes: 10, percent: null }, "Скачиваем…", "ind"],
    ["no total", { appStoreId: "1", phase: "downloading", bytes: 5, totalBytes: 0, percent: null }, "Скачиваем…", "ind"],
    ["bad total", { appStoreId: "1", phase: "downloading", bytes: 15, totalBytes: 10, percent: null }, "Скачиваем 100%", 100],
    ["processing", { appStoreId: "1", phase: "processing", bytes: 0, totalBytes: null, percent: null }, "Проверяем файл", "ind"],
  ])("downloading row, %s", (_, progress, text, bar) => {
    const v = runRowView(row("downloading", "downloading"), progress as never, null);
    expect([v.text, v.bar]).toEqual([text, bar]);
  });

  it("weighs rows for the overall percent", () => {
    const rows = [row("installed"), row("installing", "installing"), row("queued", "queued"), row("queued", "queued"), row("queued", "queued")];
    expect(overallPercent(rows, null)).toBe(38);
  });

  const info: SummaryInfo = { outcome: "ok", error: "", reminder: [], loggedOut: false, account: null, autoLogout: false, filesOnly: false, mode: "personal", filesCleaned: false };
  it.each<[string, RunRow[], Partial<SummaryInfo>, string, string[]]>([
    ["all skipped", [row("skipped"), row("skipped")], {}, "Все приложения уже были на телефоне", []],
    ["one unconfirmed", [row("cancelled", "done", "Итог не подтверждён. Проверьте iPhone перед повтором."), row("cancelled", "done", "Не выполнялось: очередь завершена"), row("installed")],
      {}, "Установлено 1 из 3", ["Не завершено 1", "Итог не подтверждён 1 — проверьте iPhone"]],
    ["skipped outcome", [row("installed"), row("skipped")], { outcome: "skipped" }, "Установлено 1 из 2", ["Уже были на телефоне: 1"]],
    ["stopped", [row("installed"), row("cancelled", "done", "Скачано, но не установлено")], { outcome: "stopped", filesCleaned: true },
      "Остановлено: установлено 1 из 2", ["Не завершено 1", "Скачанные файлы удалены"]],
  ])("summary: %s", (_, rows, over, title, sub) => {
    const s = runSummary(rows, { ...info, ...over });
    expect([s.title, s.sub]).toEqual([title, sub]);
  });

  it("counts by final status", () => {
    expect(runCounts([row("installed"), row("error"), row("account_skipped"), row("queued", "queued")])).toMatchObject({ installed: 1, failed: 1, passed: 1, total: 4 });
  });
});

describe("transfer dock", () => {
  const base = {
    rows: [] as RunRow[], progress: null, running: false, stopping: false, finished: false, error: "", loginPending: false,
    awaitingAccount: null, ready: true, targetAccessible: true, preferenceSaving: false, authenticating: false, choice: null,
    accountFiles: null, reminder: [], switchTo: null, tryCurrent: null, account: null,
    result: { outcome: null, loggedOut: false, account: null, autoLogout: false, filesOnly: false, mode: "personal" as const, filesCleaned: false },
  };
  const named = (name: string, phase: RunRow["phase"], appStoreId = "1"): RunRow => ({ app: { bundleId: name, name, appStoreId }, phase, status: phase, message: "" });

  it("offers no count while nothing can start", () => {
    const v = dockView(base);
    expect([v.phase, v.primary.disabled, v.primary.count, v.back]).toEqual(["prepare", true, null, true]);
  });

  it("names the application being downloaded with its percent", () => {
    const rows = [{ ...named("A", "done"), status: "installed" }, named("B", "downloading", "2"), named("C", "queued")];
    const v = dockView({ ...base, running: true, rows, progress: { appStoreId: "2", phase: "downloading", bytes: 0, totalBytes: null, percent: 42.7 } as never });
    expect([v.title, v.now]).toEqual(["Скачиваем и ставим · 2 из 3", "B · скачиваем 42%"]);
    expect(dockView({ ...base, running: true, rows: [named("D", "downloading"), named("I", "installing")] }).now).toBe("I · ставим");
  });

  it("after a good run with files of the signed-in account, offers to sign out and delete them", () => {
    const account = { available: true, email: "me@x.ru" };
    const rows = [{ ...named("A", "done"), status: "installed" }];
    const v = dockView({ ...base, finished: true, rows, account, accountFiles: { count: 1, bytes: 5 }, result: { ...base.result, outcome: "ok", account } });
    expect([v.primary.label, v.secondary?.label, v.deleteFiles]).toEqual(["Выйти и завершить", "Остаться в аккаунте", { count: 1, bytes: 5 }]);
    const bad = dockView({ ...base, finished: true, rows: [{ ...rows[0], status: "error" }], account, result: { ...base.result, outcome: "failed", account } });
    expect([bad.primary.label, bad.logout]).toEqual(["Закрыть", true]);
  });
});

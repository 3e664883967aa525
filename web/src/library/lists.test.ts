import { describe, expect, it } from "vitest";
import type { CatalogApp, SavedPackage } from "../bridge/library";
import type { LibraryApp } from "./client";
import {
  catalogMatchKeys, catalogStatsRows, commonGroup, filterCatalog, filterLibrary, groupCatalogApps, libraryAccounts,
  libraryStatsRows, packageFor, packagesOf, bestPackageAccount, type LibraryFilter,
} from "./lists";

const MiB = 1048576;
const app = (bundleId: string, extra: Partial<LibraryApp> = {}): LibraryApp => ({
  bundleId, name: bundleId, version: "1", appStoreId: "1" + bundleId.length, icon: null, accounts: [], groupId: null,
  savedAt: "s", updatedAt: "s", lastInstalledAt: null, source: "manual", versions: [], ...extra,
});
const pkg = (bundleId: string, appStoreId: string, accountEmail: string | null, bytes: number): SavedPackage => ({
  name: bundleId, bundleId, appStoreId, version: "1", externalVersionId: null, accountEmail, bytes,
});

describe("saved packages", () => {
  const maps = app("maps", { appStoreId: "100" });
  it("a package without App Store ID matches any application of the bundle; packageFor never matches one without", () => {
    const packages = [pkg("maps", "", "a@x.ru", 5), pkg("maps", "999", "a@x.ru", 7)];
    expect(packagesOf(maps, packages).map((p) => p.bytes)).toEqual([5]);
    expect(packagesOf({ ...maps, appStoreId: null }, packages)).toHaveLength(2);
    expect(packageFor(packages, { ...maps, appStoreId: null }, "a@x.ru")).toBeNull();
    expect(packageFor([pkg("maps", "100", "A@X.ru", 1)], maps, "a@x.ru ")?.bytes).toBe(1);
    expect(packageFor([pkg("maps", "100", "a@x.ru", 1)], maps, "")).toBeNull();
  });

  it("one e-mail in two letter cases is one account", () => {
    const packages = [pkg("maps", "100", "A@x.ru", 1), pkg("maps", "100", "a@X.RU", 2)];
    const entries = libraryAccounts([maps], packages, null);
    expect(entries.map((e) => [e.email, e.apps, e.files])).toEqual([["a@x.ru", 1, 1]]);
  });

  it("bestPackageAccount prefers the account's e-mail, then the one with most applications", () => {
    const apps = [app("a", { appStoreId: "1" }), app("b", { appStoreId: "2" })];
    const packages = [pkg("a", "1", "one@x.ru", 1), pkg("a", "1", "two@x.ru", 1), pkg("b", "2", "two@x.ru", 1)];
    expect(bestPackageAccount(packages, apps, null)?.email).toBe("two@x.ru");
    expect(bestPackageAccount(packages, apps, { email: "One@x.ru" })?.email).toBe("one@x.ru");
    expect(bestPackageAccount(packages, apps, { email: "one@x.ru", ambiguous: true })?.email).toBe("two@x.ru");
    expect(bestPackageAccount([], apps, null)).toBeNull();
  });
});

describe("account strip", () => {
  it("lists the signed-in e-mail first, then by applications; others are masked", () => {
    const apps = [app("a", { accounts: ["rare@x.ru"] }), app("b", { accounts: ["often@x.ru"] }), app("c", { accounts: ["often@x.ru"] })];
    const entries = libraryAccounts(apps, [], "Me@x.ru");
    expect(entries.map((e) => [e.email, e.label, e.signedIn, e.apps])).toEqual([
      ["me@x.ru", "me@x.ru", true, 0],
      ["often@x.ru", "of***n@x.ru", false, 2],
      ["rare@x.ru", "r***e@x.ru", false, 1],
    ]);
  });
  it("without a sign-in and packages lists only the stored e-mails", () => {
    expect(libraryAccounts([app("a", { accounts: ["s@x.ru"] })], [], null).map((e) => e.email)).toEqual(["s@x.ru"]);
  });
});

describe("filterLibrary", () => {
  const apps = [
    app("one", { name: "Почта", accounts: ["a@x.ru"], groupId: "g1", appStoreId: "1" }),
    app("two", { name: "Карты", accounts: ["b@x.ru"], appStoreId: "2" }),
    app("three", { name: "Заметки", accounts: [], appStoreId: "3" }),
  ];
  const packages = [pkg("two", "2", "b@x.ru", 10), pkg("three", "3", "c@x.ru", 10)];
  const base: LibraryFilter = { query: "", account: null, kind: "all", group: "all", selected: [] };
  it.each<[string, Partial<LibraryFilter>, string[]]>([
    ["everything", {}, ["one", "two", "three"]],
    ["with a file", { kind: "file" }, ["two", "three"]],
    ["without a file", { kind: "meta" }, ["one"]],
    ["file under the chosen account", { kind: "file", account: "c@x.ru" }, ["three"]],
    ["selected tab", { kind: "sel", selected: ["three"] }, ["three"]],
    ["no group", { group: "none" }, ["two", "three"]],
    ["one group", { group: "g1" }, ["one"]],
    ["query by Russian name, any case", { query: "  ПОЧ " }, ["one"]],
    ["query by account", { query: "b@x" }, ["two"]],
    ["account through packages", { account: "C@x.ru" }, ["three"]],
  ])("%s", (_, f, want) => {
    expect(filterLibrary(apps, packages, { ...base, ...f }).map((a) => a.bundleId)).toEqual(want);
  });
});

describe("commonGroup", () => {
  it.each<[string, (string | null)[], string | null | undefined]>([
    ["all in one group", ["g1", "g1"], "g1"],
    ["none in a group", [null, null], null],
    ["in different groups", ["g1", null], undefined],
    ["in two groups", ["g1", "g2"], undefined],
  ])("%s", (_, groups, want) => expect(commonGroup(groups.map((groupId) => app("x", { groupId })))).toBe(want));
});

describe("libraryStatsRows", () => {
  it("counts the largest package per application and the not-in-store row", () => {
    const apps = [app("a", { appStoreId: "1" }), app("b", { appStoreId: "2" }), app("c", { appStoreId: "3" })];
    const packages = [pkg("a", "1", "me@x.ru", 100 * MiB), pkg("a", "1", "me@x.ru", 300 * MiB)];
    const rows = libraryStatsRows(apps, packages, null, new Set(["3"]));
    expect(rows).toEqual([
      { key: "all", mark: "inst", count: 3, label: "приложения в библиотеке" },
      { key: "file", mark: "file", count: 1, label: "с сохранённым файлом", sub: "300 МБ на диске" },
      { key: "meta", mark: "cloud", count: 2, label: "только данные", sub: "скачаем при установке" },
      { key: "miss", mark: "miss", count: 1, label: "нет в App Store", sub: "поставим, если покупка доступна", tone: "sub" },
    ]);
    const mine = libraryStatsRows(apps, packages, "me@x.ru", new Set());
    expect(mine[0].label).toBe("приложение с этим Apple ID");
    expect(mine.map((r) => r.count)).toEqual([1, 1, 0]);
  });
});

describe("catalog", () => {
  const cat = (key: string, extra: Partial<CatalogApp> = {}): CatalogApp => ({
    key, name: key, tag: null, version: "1", group: null, keywords: "", iconSha256: null, match: null, ...extra,
  });

  it("match keys are SHA-256 of the prefix, a zero byte and the bundle id, once per bundle id", async () => {
    const keys = await catalogMatchKeys(["com.example.a", "com.example.a", "b"]);
    expect(keys.size).toBe(2);
    const data = new TextEncoder().encode("zembra.catalog.match.v1\0com.example.a");
    const want = Array.from(new Uint8Array(await crypto.subtle.digest("SHA-256", data)), (b) => b.toString(16).padStart(2, "0")).join("");
    expect(keys.has(want)).toBe(true);
    expect(want).toMatch(/^[0-9a-f]{64}$/);
  });

  it("groups in the document's order, the rest last under no name", () => {
    const apps = [cat("a", { group: "Игры" }), cat("b", { group: "Работа" }), cat("c"), cat("d", { group: "Неизвестная" })];
    expect(groupCatalogApps(apps, ["Работа", "Пустая", "Игры"]).map((g) => [g.name, g.apps.map((a) => a.key)])).toEqual([
      ["Работа", ["b"]], ["Игры", ["a"]], [null, ["c", "d"]],
    ]);
  });

  it("filters by kind, group and query over name, tag, group and keywords", () => {
    const apps = [cat("a", { name: "Банк", tag: "Старый", match: "m1" }), cat("b", { keywords: "деньги", group: "Финансы" }), cat("c")];
    const f = { query: "", kind: "all" as const, group: "all", selected: [] as string[], library: new Set(["m1"]), statuses: { c: "available" } };
    const keys = (extra: object) => filterCatalog(apps, { ...f, ...extra } as never).map((a) => a.key);
    expect(keys({ kind: "inlib" })).toEqual(["a"]);
    expect(keys({ kind: "avail" })).toEqual(["c"]);
    expect(keys({ kind: "sel", selected: ["b"] })).toEqual(["b"]);
    expect(keys({ group: "Финансы" })).toEqual(["b"]);
    expect(keys({ query: "СТАР" })).toEqual(["a"]);
    expect(keys({ query: "деньги" })).toEqual(["b"]);
  });

  it("count rows appear only when above zero", () => {
    const apps = [cat("a", { match: "m" }), cat("b"), cat("c")];
    expect(catalogStatsRows(apps, new Set(), {}).map((r) => r.key)).toEqual(["all"]);
    const rows = catalogStatsRows(apps, new Set(["m"]), { b: "available", c: "unavailable" });
    expect(rows.map((r) => [r.key, r.count])).toEqual([["all", 3], ["inlib", 1], ["avail", 1], ["none", 1]]);
    expect(rows[0].label).toBe("приложения нет в App Store");
  });
});

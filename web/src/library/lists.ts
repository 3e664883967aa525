// Pure helpers of the library page and the catalog tab: saved packages by
// application and account, the account strip, filters and count rows, and the
// catalog's match keys, sections and counts.
import type { CatalogApp, SavedPackage } from "../bridge/library";
import type { StatsRow } from "../transfer/grid";
import { formatSize, pluralRu } from "../transfer/wording";
import type { LibraryApp } from "./client";
import { normalizeEmail } from "../transfer/purchaseAccount";
import { accountEmailDisplay } from "./session";
import { addTo } from "../multimap";

type AppRef = Pick<LibraryApp, "bundleId" | "appStoreId"> & { accounts?: string[] };

const byBundle = new WeakMap<readonly SavedPackage[], Map<string, SavedPackage[]>>();

function packagesByBundle(packages: readonly SavedPackage[]): Map<string, SavedPackage[]> {
  let index = byBundle.get(packages);
  if (!index) {
    index = new Map();
    for (const p of packages) {
      addTo(index, p.bundleId, p);
    }
    byBundle.set(packages, index);
  }
  return index;
}

export function packagesOf(app: AppRef, packages: readonly SavedPackage[], email?: string | null): SavedPackage[] {
  const want = email ? normalizeEmail(email) : "";
  return (packagesByBundle(packages).get(app.bundleId) ?? []).filter(
    (p) =>
      (!app.appStoreId || !p.appStoreId || p.appStoreId === app.appStoreId) &&
      (!want || normalizeEmail(p.accountEmail) === want),
  );
}

export function packageFor(packages: readonly SavedPackage[], app: AppRef, email: string | null | undefined): SavedPackage | null {
  const want = normalizeEmail(email);
  if (!want || !app.appStoreId) return null;
  return (
    (packagesByBundle(packages).get(app.bundleId) ?? []).find(
      (p) => p.appStoreId === app.appStoreId && normalizeEmail(p.accountEmail) === want,
    ) ?? null
  );
}

export const largestPackageSize = (app: AppRef, packages: readonly SavedPackage[], email?: string | null) =>
  packagesOf(app, packages, email).reduce((m, p) => Math.max(m, p.bytes), 0);

export const totalPackageSize = (app: AppRef, packages: readonly SavedPackage[], email?: string | null) =>
  packagesOf(app, packages, email).reduce((s, p) => s + p.bytes, 0);

export function accountsOfApp(app: AppRef, packages: readonly SavedPackage[]): Set<string> {
  const out = new Set<string>();
  for (const e of app.accounts ?? []) if (normalizeEmail(e)) out.add(normalizeEmail(e));
  for (const p of packagesOf(app, packages)) if (normalizeEmail(p.accountEmail)) out.add(normalizeEmail(p.accountEmail));
  return out;
}

export const appHasAccount = (app: AppRef, packages: readonly SavedPackage[], email: string) =>
  accountsOfApp(app, packages).has(normalizeEmail(email));

export interface PackageAccountChoice<A> {
  email: string;
  apps: A[];
}

export function bestPackageAccount<A extends AppRef>(
  packages: readonly SavedPackage[],
  apps: readonly A[],
  account: { email?: string | null; ambiguous?: boolean } | null,
): PackageAccountChoice<A> | null {
  const emails = new Set<string>();
  for (const p of packages) if (normalizeEmail(p.accountEmail)) emails.add(normalizeEmail(p.accountEmail));
  const choices = [...emails]
    .map((email) => ({ email, apps: apps.filter((a) => packageFor(packages, a, email)) }))
    .filter((c) => c.apps.length > 0);
  const preferred = account && !account.ambiguous ? normalizeEmail(account.email) : "";
  choices.sort((a, b) => (a.email === preferred ? -1 : b.email === preferred ? 1 : b.apps.length - a.apps.length));
  return choices[0] ?? null;
}

export interface AccountEntry {
  email: string;
  label: string;
  signedIn: boolean;
  apps: number;
  files: number;
}

export function libraryAccounts(apps: readonly LibraryApp[], packages: readonly SavedPackage[], currentEmail: string | null): AccountEntry[] {
  const current = normalizeEmail(currentEmail);
  const emails = new Set<string>();
  if (current) emails.add(current);
  for (const a of apps) for (const e of accountsOfApp(a, packages)) emails.add(e);
  const entries = [...emails].map((email) => ({
    email,
    label: accountEmailDisplay(email, current),
    signedIn: email === current,
    apps: apps.filter((a) => appHasAccount(a, packages, email)).length,
    files: apps.filter((a) => largestPackageSize(a, packages, email) > 0).length,
  }));
  return entries.sort((a, b) => (a.signedIn ? -1 : b.signedIn ? 1 : b.apps - a.apps));
}

export type LibraryKind = "all" | "file" | "meta" | "sel";

export interface LibraryFilter {
  query: string;
  account: string | null;
  kind: LibraryKind;
  group: string;
  selected: readonly string[];
}

export function filterLibrary(apps: readonly LibraryApp[], packages: readonly SavedPackage[], f: LibraryFilter): LibraryApp[] {
  const q = f.query.trim().toLocaleLowerCase("ru");
  return apps.filter((a) => {
    if (f.account && !appHasAccount(a, packages, f.account)) return false;
    const hasFile = largestPackageSize(a, packages, f.account) > 0;
    if (f.kind === "file" ? !hasFile : f.kind === "meta" ? hasFile : f.kind !== "all" && !f.selected.includes(a.bundleId))
      return false;
    if (f.group === "none" ? a.groupId !== null : f.group !== "all" && a.groupId !== f.group) return false;
    return !q || [a.name, ...a.accounts].join(" ").toLocaleLowerCase("ru").includes(q);
  });
}

export function libraryStatsRows(
  apps: readonly LibraryApp[],
  packages: readonly SavedPackage[],
  email: string | null,
  notInStore: ReadonlySet<string>,
): StatsRow[] {
  const d = email ? apps.filter((a) => appHasAccount(a, packages, email)) : [...apps];
  const f = d.filter((a) => largestPackageSize(a, packages, email) > 0);
  const size = f.reduce((s, a) => s + largestPackageSize(a, packages, email), 0);
  const miss = d.filter((a) => a.appStoreId && notInStore.has(a.appStoreId)).length;
  const rows: StatsRow[] = [
    { key: "all", mark: "inst", count: d.length, label: pluralRu(d.length, "app") + (email ? " с этим Apple ID" : " в библиотеке") },
    { key: "file", mark: "file", count: f.length, label: "с сохранённым файлом", ...(f.length ? { sub: formatSize(size) + " на диске" } : {}) },
    { key: "meta", mark: "cloud", count: d.length - f.length, label: "только данные", sub: "скачаем при установке" },
  ];
  if (miss > 0) rows.push({ key: "miss", mark: "miss", count: miss, label: "нет в App Store", sub: "поставим, если покупка доступна", tone: "sub" });
  return rows;
}

export interface LibraryHandOver {
  bundleId: string;
  name: string;
  version: string;
  appStoreId: string | null;
  versionSource: "library";
  fromCatalog?: true;
  catalogKey?: string;
}

// The group the applications share, to be offered first when they move;
// undefined when they sit in different groups (nothing is offered then).
export function commonGroup(apps: readonly Pick<LibraryApp, "groupId">[]): string | null | undefined {
  const groups = new Set(apps.map((a) => a.groupId ?? null));
  return groups.size === 1 ? [...groups][0] : undefined;
}

export const libraryEntryForTransfer = (app: LibraryApp): LibraryHandOver => ({
  bundleId: app.bundleId,
  name: app.name,
  version: app.version,
  appStoreId: app.appStoreId,
  versionSource: "library",
});

// Catalog.

const MATCH_PREFIX = "zembra.catalog.match.v1";

async function matchKey(bundleId: string): Promise<string> {
  const prefix = new TextEncoder().encode(MATCH_PREFIX);
  const id = new TextEncoder().encode(bundleId);
  const data = new Uint8Array(prefix.length + 1 + id.length);
  data.set(prefix, 0);
  data.set(id, prefix.length + 1);
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", data));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

export async function catalogMatchKeys(bundleIds: Iterable<string>): Promise<Set<string>> {
  return new Set(await Promise.all([...new Set(bundleIds)].map(matchKey)));
}

export const inLibrary = (app: CatalogApp, matchKeys: ReadonlySet<string>) => !!app.match && matchKeys.has(app.match);

export const stillOffered = (status: string | undefined) => status !== "unavailable" && status !== "gone";

export function groupCatalogApps(apps: readonly CatalogApp[], groupOrder: readonly string[]): { name: string | null; apps: CatalogApp[] }[] {
  const known = new Set(groupOrder);
  const out: { name: string | null; apps: CatalogApp[] }[] = [];
  for (const name of groupOrder) {
    const members = apps.filter((a) => a.group === name);
    if (members.length) out.push({ name, apps: members });
  }
  const rest = apps.filter((a) => a.group === null || !known.has(a.group));
  if (rest.length) out.push({ name: null, apps: rest });
  return out;
}

export type CatalogKind = "all" | "inlib" | "avail" | "sel";

export interface CatalogFilter {
  query: string;
  kind: CatalogKind;
  group: string;
  selected: readonly string[];
  library: ReadonlySet<string>;
  statuses: Readonly<Record<string, string>>;
}

export function filterCatalog(apps: readonly CatalogApp[], f: CatalogFilter): CatalogApp[] {
  const q = f.query.trim().toLocaleLowerCase("ru");
  return apps.filter((a) => {
    if (f.group !== "all" && a.group !== f.group) return false;
    if (f.kind === "inlib" ? !inLibrary(a, f.library) : f.kind === "avail" ? f.statuses[a.key] !== "available" : f.kind === "sel" && !f.selected.includes(a.key))
      return false;
    return !q || [a.name, a.tag ?? "", a.group ?? "", a.keywords ?? ""].join(" ").toLocaleLowerCase("ru").includes(q);
  });
}

export function catalogStatsRows(apps: readonly CatalogApp[], matchKeys: ReadonlySet<string>, statuses: Readonly<Record<string, string>>): StatsRow[] {
  const inlib = apps.filter((a) => inLibrary(a, matchKeys)).length;
  const avail = apps.filter((a) => statuses[a.key] === "available").length;
  const none = apps.filter((a) => statuses[a.key] === "unavailable").length;
  const rows: StatsRow[] = [
    { key: "all", mark: "miss", count: apps.length, label: pluralRu(apps.length, "app") + " нет в App Store", sub: "поставим, если покупка есть в Apple ID" },
  ];
  if (inlib) rows.push({ key: "inlib", mark: "ok", count: inlib, label: "уже в вашей библиотеке" });
  if (avail) rows.push({ key: "avail", mark: "ok", count: avail, label: "доступно вашему Apple ID" });
  if (none) rows.push({ key: "none", mark: "miss", count: none, label: "нет в покупках" });
  return rows;
}

// The page's access to the local library: the six library commands, the records
// the page saves, and the same version merge as the native side so that the
// record sent already holds the merged list. Library commands fail with a plain
// Russian text; it reaches the caller unchanged.
import { invokeCommand } from "../bridge/native";
import { inParts } from "../bridge/library";

export interface LibraryGroup {
  id: string;
  name: string;
}

export interface LibraryVersion {
  externalVersionId: string;
  version: string;
  seenAt: string;
}

export interface LibraryApp {
  bundleId: string;
  name: string;
  version: string;
  appStoreId: string | null;
  icon: string | null;
  accounts: string[];
  groupId: string | null;
  savedAt: string;
  updatedAt: string;
  lastInstalledAt: string | null;
  source: "manual" | "installed";
  versions: LibraryVersion[];
}

export interface LibrarySnapshot {
  schemaVersion: number;
  groups: LibraryGroup[];
  apps: LibraryApp[];
  path: string;
}

// An application as a phone's list (or the transfer page) holds it.
export interface ListedApp {
  bundleId: string;
  name: string;
  version?: string | null;
  appStoreId?: string | null;
  externalVersionId?: string | null;
  [field: string]: unknown;
}

export interface VersionSighting {
  bundleId: string;
  appStoreId: string;
  externalVersionId: string;
  version: string;
}

const MAX_VERSIONS = 50;
// library_add_versions takes at most this many sightings per call.
const SIGHTINGS_LIMIT = 1000;

export const nowStamp = () => new Date().toISOString();

export function isVersionId(text: unknown): text is string {
  return typeof text === "string" && /^[0-9]{1,20}$/.test(text) && /[1-9]/.test(text);
}

function compareIdsDescending(a: string, b: string): number {
  if (a.length !== b.length) return b.length - a.length;
  return a < b ? 1 : a > b ? -1 : 0;
}

export function mergeVersions(stored: readonly LibraryVersion[], incoming: readonly LibraryVersion[]): LibraryVersion[] {
  const byId = new Map<string, LibraryVersion>();
  for (const v of stored) byId.set(v.externalVersionId, v);
  for (const v of incoming) {
    if (!isVersionId(v.externalVersionId)) continue;
    const id = v.externalVersionId.replace(/^0+/, "");
    const found = byId.get(id);
    const text = (v.version ?? "").trim();
    byId.set(id, {
      externalVersionId: id,
      version: text || found?.version || "",
      seenAt: found && found.seenAt > v.seenAt ? found.seenAt : v.seenAt,
    });
  }
  return [...byId.values()]
    .sort((a, b) => compareIdsDescending(a.externalVersionId, b.externalVersionId))
    .slice(0, MAX_VERSIONS);
}

export function versionSightingOf(app: ListedApp, now: string): LibraryVersion[] {
  if (!isVersionId(app.externalVersionId)) return [];
  return [{ externalVersionId: app.externalVersionId, version: app.version ?? "", seenAt: now }];
}

export const readLibrary = () => invokeCommand<LibrarySnapshot>("library_read");

export async function createLibraryGroup(name: string): Promise<LibraryGroup> {
  const trimmed = name.trim();
  // The same words as the native side's refusal.
  if (!trimmed) throw new Error("Введите название группы");
  const snap = await invokeCommand<LibrarySnapshot>("library_create_group", { name: trimmed });
  const want = trimmed.toLocaleLowerCase("ru");
  const group = snap.groups.find((g) => g.name.toLocaleLowerCase("ru") === want);
  if (!group) throw new Error("Группа не найдена после сохранения.");
  return group;
}

const filled = (v: unknown): v is string => typeof v === "string" && v.length > 0;

export async function addVersionSightings(apps: readonly ListedApp[]): Promise<LibrarySnapshot | null> {
  const now = nowStamp();
  const items: VersionSighting[] = [];
  for (const a of apps) {
    if (!filled(a.appStoreId) || !isVersionId(a.externalVersionId)) continue;
    items.push({ bundleId: a.bundleId, appStoreId: a.appStoreId, externalVersionId: a.externalVersionId, version: a.version ?? "" });
  }
  if (items.length === 0) return null;
  let snap: LibrarySnapshot | null = null;
  for (const part of inParts(items, SIGHTINGS_LIMIT))
    snap = await invokeCommand<LibrarySnapshot>("library_add_versions", { items: part, now });
  return snap;
}

// Purchase-account and signing fields of a listed application never reach the library.
const KEPT_OUT = new Set([
  "accountBinding", "accountDsid", "accountEmailHash", "accountEmailMasked", "accountEmailFull",
  "accountEmailAliasesMasked", "accountEmailAmbiguous", "accountEmailLabelMasked",
  "certificateBased", "signerIdentity", "externalVersionId", "versionSource",
]);

export async function saveToLibrary(
  apps: readonly ListedApp[],
  icons: Record<string, string | null | undefined>,
  groupId: string | null,
  account: string | null = null,
  installed = false,
): Promise<LibrarySnapshot> {
  const snap = await readLibrary();
  const now = nowStamp();
  const records = apps.map((app) => {
    const stored = snap.apps.find((s) => s.bundleId === app.bundleId);
    const record: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(app)) if (!KEPT_OUT.has(k)) record[k] = v;
    const accounts = [...(stored?.accounts ?? [])];
    if (account && !accounts.includes(account)) accounts.push(account);
    return {
      ...record,
      appStoreId: filled(app.appStoreId) ? app.appStoreId : filled(stored?.appStoreId) ? stored.appStoreId : null,
      version: filled(app.version) ? app.version : stored?.version || "",
      icon: icons[app.bundleId] || stored?.icon || null,
      groupId: installed ? stored?.groupId ?? null : groupId,
      accounts,
      savedAt: stored?.savedAt ?? now,
      updatedAt: now,
      lastInstalledAt: installed ? now : stored?.lastInstalledAt ?? null,
      source: installed ? "installed" : "manual",
      versions: mergeVersions(stored?.versions ?? [], versionSightingOf(app, now)),
    };
  });
  return invokeCommand<LibrarySnapshot>("library_save_apps", { apps: records });
}

export const recordInstalled = (app: ListedApp, icon: string | null, account: string | null) =>
  saveToLibrary([app], { [app.bundleId]: icon }, null, account, true);

export const removeFromLibrary = (bundleIds: string[]) =>
  invokeCommand<LibrarySnapshot>("library_remove_apps", { bundleIds });

export const moveToGroup = (bundleIds: string[], groupId: string | null) =>
  invokeCommand<LibrarySnapshot>("library_move_apps", { bundleIds, groupId });

export function libraryErrorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === "object" && typeof (error as { message?: unknown }).message === "string")
    return (error as { message: string }).message;
  return "Не удалось сохранить библиотеку. Попробуйте ещё раз.";
}

// Wrappers of the library-page commands: saved packages, App Store verdicts,
// the purchase check, the signed-in account and the maker's catalog. Each is
// one invocation; results and failures pass through unchanged.
import { invokeCommand } from "./native";

export interface SavedPackage {
  name: string;
  bundleId: string;
  appStoreId: string;
  version: string;
  externalVersionId: string | null;
  accountEmail: string | null;
  bytes: number;
}

export interface StoreAvailability {
  appStoreId: string;
  status: string;
  country: string;
  checkedAt: string;
}

export type { AppleAccount } from "./account";

export type Stop = [code: string, text: string];

export interface PurchaseCheck {
  status: string;
  stop?: Stop | null;
}

export interface CatalogApp {
  key: string;
  name: string;
  tag: string | null;
  version: string;
  group: string | null;
  keywords: string;
  iconSha256: string | null;
  match: string | null;
}

export interface CatalogDocument {
  available: boolean;
  stale: boolean;
  groups: string[];
  apps: CatalogApp[];
}

export interface CheckResult {
  stop: Stop | null;
}

export interface CatalogTakeItem {
  key: string;
  bundleId: string;
  appStoreId: string;
}

export type CatalogCheckStatus = "available" | "unavailable" | "unknown" | "gone";

export interface CatalogCheckEvent {
  key: string;
  status: CatalogCheckStatus;
}

export const listInstallPackages = () => invokeCommand<SavedPackage[]>("list_install_packages");
export const deleteInstallPackages = (bundleId: string, appStoreId: string, account: string | null = null) =>
  invokeCommand<SavedPackage[]>("delete_install_packages", { bundleId, appStoreId, account });
export const storeAvailability = (ids: string[], country = "ru", cachedOnly = false) =>
  invokeCommand<StoreAvailability[]>("store_availability", { ids, country, cachedOnly });
export const purchaseCheck = (appStoreId: string) => invokeCommand<PurchaseCheck>("purchase_check", { appStoreId });
export { appleAccount } from "./account";

export const catalogCached = () => invokeCommand<CatalogDocument | null>("catalog_cached");
export const catalogList = () => invokeCommand<CatalogDocument>("catalog_list");
export const catalogCheck = (keys: string[]) => invokeCommand<CheckResult>("catalog_check", { keys });
export const catalogCheckCancel = () => invokeCommand<null>("catalog_check_cancel");
export const catalogTake = (keys: string[]) => invokeCommand<CatalogTakeItem[]>("catalog_take", { keys });
export const catalogIconData = (shas: string[]) => invokeCommand<(string | null)[]>("catalog_icon_data", { shas });

// The native side takes at most this many keys or ids per call; longer lists
// are sent in consecutive parts so a large catalog or library never fails whole.
export const TAKE_LIMIT = 300;
export const CHECK_LIMIT = 1000;
export const AVAILABILITY_LIMIT = 1000;

export function inParts<T>(items: readonly T[], size: number): T[][] {
  const parts: T[][] = [];
  for (let i = 0; i < items.length; i += size) parts.push(items.slice(i, i + size));
  return parts;
}

export async function catalogTakeAll(keys: string[]): Promise<CatalogTakeItem[]> {
  const out: CatalogTakeItem[] = [];
  for (const part of inParts(keys, TAKE_LIMIT)) out.push(...(await catalogTake(part)));
  return out;
}

// The parts run one after the other; the first stop (a cancel included) ends the run.
export async function catalogCheckAll(keys: string[]): Promise<CheckResult> {
  for (const part of inParts(keys, CHECK_LIMIT)) {
    const answer = await catalogCheck(part);
    if (answer?.stop) return answer;
  }
  return { stop: null };
}

export async function cachedAvailability(ids: string[], country: string): Promise<StoreAvailability[]> {
  const out: StoreAvailability[] = [];
  for (const part of inParts(ids, AVAILABILITY_LIMIT)) out.push(...(await storeAvailability(part, country, true)));
  return out;
}

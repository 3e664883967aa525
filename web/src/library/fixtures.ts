// Small library fixtures for the page tests.
import type { SavedPackage } from "../bridge/library";
import type { LibraryApp, LibrarySnapshot } from "./client";

export const MiB = 1048576;

export function libApp(bundleId: string, extra: Partial<LibraryApp> = {}): LibraryApp {
  return {
    bundleId, name: bundleId, version: "1.0", appStoreId: null, icon: null, accounts: [], groupId: null,
    savedAt: "2024-03-01T10:00:00.000Z", updatedAt: "2024-03-01T10:00:00.000Z", lastInstalledAt: null,
    source: "manual", versions: [], ...extra,
  };
}

export function snap(apps: LibraryApp[], groups = [{ id: "group-1", name: "Работа" }]): LibrarySnapshot {
  return { schemaVersion: 1, groups, apps, path: "/tmp/library.json" };
}

export function pkg(bundleId: string, appStoreId: string, accountEmail: string | null, bytes: number): SavedPackage {
  return { name: bundleId, bundleId, appStoreId, version: "1.0", externalVersionId: null, accountEmail, bytes };
}

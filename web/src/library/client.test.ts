import { beforeEach, describe, expect, it } from "vitest";
import { installStubBridge, type StubBridge } from "./stubBridge";
import {
  addVersionSightings, createLibraryGroup, isVersionId, libraryErrorText, mergeVersions, recordInstalled,
  saveToLibrary, type LibraryApp, type LibrarySnapshot,
} from "./client";

const snapshot = (apps: Partial<LibraryApp>[] = [], groups = [{ id: "group-1", name: "Игры" }]): LibrarySnapshot => ({
  schemaVersion: 1,
  groups,
  path: "/x/library.json",
  apps: apps.map((a) => ({
    bundleId: "com.example.a", name: "A", version: "", appStoreId: null, icon: null, accounts: [], groupId: null,
    savedAt: "2024-01-01T00:00:00.000Z", updatedAt: "2024-01-01T00:00:00.000Z", lastInstalledAt: null,
    source: "manual", versions: [], ...a,
  })),
});

const stub = { bridge: null as unknown as StubBridge };
beforeEach(() => {
  stub.bridge ??= installStubBridge();
  stub.bridge.reset();
});

describe("version ids and merging", () => {
  it.each<[string, boolean]>([
    ["1", true], ["0042", true], ["0", false], ["000", false], ["", false], ["1".repeat(20), true],
    ["1".repeat(21), false], ["12a", false], [" 12", false],
  ])("isVersionId(%j) is %s", (id, want) => expect(isVersionId(id)).toBe(want));

  it("cuts leading zeros, keeps a stored version for an empty one and the later sighting time", () => {
    let list = mergeVersions([], [{ externalVersionId: "0042", version: " 1.2 ", seenAt: "2024-02-01T00:00:00.000Z" }]);
    expect(list).toEqual([{ externalVersionId: "42", version: "1.2", seenAt: "2024-02-01T00:00:00.000Z" }]);
    list = mergeVersions(list, [{ externalVersionId: "42", version: "", seenAt: "2024-01-01T00:00:00.000Z" }]);
    expect(list).toEqual([{ externalVersionId: "42", version: "1.2", seenAt: "2024-02-01T00:00:00.000Z" }]);
    list = mergeVersions(list, [{ externalVersionId: "42", version: "", seenAt: "2024-03-01T00:00:00.000Z" }]);
    expect(list[0]).toEqual({ externalVersionId: "42", version: "1.2", seenAt: "2024-03-01T00:00:00.000Z" });
  });

  it("orders by number, largest first, and keeps 50", () => {
    const seen = (id: string) => ({ externalVersionId: id, version: "", seenAt: "t" });
    expect(mergeVersions([], ["9", "100", "10"].map(seen)).map((v) => v.externalVersionId)).toEqual(["100", "10", "9"]);
    const many = mergeVersions([], Array.from({ length: 51 }, (_, i) => seen(String(i + 1))));
    expect(many).toHaveLength(50);
    expect(many.at(-1)?.externalVersionId).toBe("2");
  });
});

describe("addVersionSightings", () => {
  it("sends only applications with an App Store ID and a valid version id, unnormalised", async () => {
    stub.bridge.on("library_add_versions", () => snapshot());
    await addVersionSightings([
      { bundleId: "a", name: "A", appStoreId: "1", externalVersionId: "007", version: "2" },
      { bundleId: "b", name: "B", appStoreId: "", externalVersionId: "8" },
      { bundleId: "c", name: "C", appStoreId: "3", externalVersionId: "0" },
    ]);
    const [call] = stub.bridge.callsOf("library_add_versions");
    expect(call.items).toEqual([{ bundleId: "a", appStoreId: "1", externalVersionId: "007", version: "2" }]);
    expect(call.now).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  });

  it("answers null without a call when nothing qualifies", async () => {
    expect(await addVersionSightings([{ bundleId: "a", name: "A", externalVersionId: "5" }])).toBeNull();
    expect(stub.bridge.calls).toHaveLength(0);
  });

  it("splits more than 1000 sightings into parts the native side takes", async () => {
    stub.bridge.on("library_add_versions", () => snapshot());
    const apps = Array.from({ length: 2001 }, (_, i) => ({ bundleId: `b${i}`, name: "x", appStoreId: "1", externalVersionId: "5" }));
    await addVersionSightings(apps);
    expect(stub.bridge.callsOf("library_add_versions").map((c) => (c.items as unknown[]).length)).toEqual([1000, 1000, 1]);
  });
});

describe("saveToLibrary", () => {
  const stored = {
    bundleId: "com.example.a", name: "A", version: "1.0", appStoreId: "55", icon: "data:image/png;base64,OLD",
    accounts: ["me@mail.ru"], groupId: "group-1", lastInstalledAt: "2024-01-05T00:00:00.000Z",
    versions: [{ externalVersionId: "9", version: "1.0", seenAt: "2024-01-01T00:00:00.000Z" }],
  };

  function saved(): Record<string, unknown> {
    const [call] = stub.bridge.callsOf("library_save_apps");
    return (call.apps as Record<string, unknown>[])[0];
  }

  beforeEach(() => {
    stub.bridge.on("library_read", () => snapshot([stored]));
    stub.bridge.on("library_save_apps", () => snapshot());
  });

  it("keeps stored values where the listed application has none and drops account fields", async () => {
    await saveToLibrary(
      [{ bundleId: "com.example.a", name: "A", version: "", appStoreId: "", externalVersionId: "12", accountDsid: "7", accountEmailFull: "x@y", versionSource: "phone" }],
      {}, null, "Me@mail.ru",
    );
    const r = saved();
    expect(r.appStoreId).toBe("55");
    expect(r.version).toBe("1.0");
    expect(r.icon).toBe("data:image/png;base64,OLD");
    expect(r.groupId).toBeNull();
    expect(r.accounts).toEqual(["me@mail.ru", "Me@mail.ru"]);
    expect(r.savedAt).toBe("2024-01-01T00:00:00.000Z");
    expect(r.updatedAt).not.toBe("2024-01-01T00:00:00.000Z");
    expect(r.lastInstalledAt).toBe("2024-01-05T00:00:00.000Z");
    expect(r.source).toBe("manual");
    expect((r.versions as { externalVersionId: string }[]).map((v) => v.externalVersionId)).toEqual(["12", "9"]);
    for (const k of ["accountDsid", "accountEmailFull", "externalVersionId", "versionSource"]) expect(r).not.toHaveProperty(k);
  });

  it("an installed application keeps its group whatever the caller passes and records the installation", async () => {
    await recordInstalled({ bundleId: "com.example.a", name: "A" }, null, "me@mail.ru");
    const r = saved();
    expect(r.groupId).toBe("group-1");
    expect(r.source).toBe("installed");
    expect(r.lastInstalledAt).toBe(r.updatedAt);
    expect(r.accounts).toEqual(["me@mail.ru"]);
  });

  it("a read failure ends the save before anything is written", async () => {
    stub.bridge.on("library_read", () => {
      throw "Библиотека занята";
    });
    await expect(saveToLibrary([{ bundleId: "x", name: "X" }], {}, null)).rejects.toBe("Библиотека занята");
    expect(stub.bridge.callsOf("library_save_apps")).toHaveLength(0);
  });
});

describe("createLibraryGroup", () => {
  it("sends the trimmed name and answers the group found case-insensitively", async () => {
    stub.bridge.on("library_create_group", () => snapshot([], [{ id: "group-9", name: "Для Клиентов" }]));
    await expect(createLibraryGroup("  для клиентов ")).resolves.toEqual({ id: "group-9", name: "Для Клиентов" });
    expect(stub.bridge.callsOf("library_create_group")).toEqual([{ name: "для клиентов" }]);
  });

  it("refuses an empty name with the native side's words, without a call", async () => {
    await expect(createLibraryGroup("   ")).rejects.toThrow(/^Введите название группы$/);
    expect(stub.bridge.calls).toHaveLength(0);
  });

  it("passes the native refusal through to libraryErrorText", async () => {
    stub.bridge.on("library_create_group", () => {
      throw "Группа с таким названием уже существует";
    });
    const err = await createLibraryGroup("Игры").catch((e) => e);
    expect(libraryErrorText(err)).toBe("Группа с таким названием уже существует");
    expect(libraryErrorText(42)).toBe("Не удалось сохранить библиотеку. Попробуйте ещё раз.");
  });
});

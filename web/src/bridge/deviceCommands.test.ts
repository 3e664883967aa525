import { afterEach, describe, expect, it, vi } from "vitest";

afterEach(() => {
  delete window.__TAMRISK__;
  delete window.__TAMRISK_DESKTOP__;
  vi.resetModules();
});

describe("command wrappers", () => {
  it("send each command's name and arguments and pass the answer through", async () => {
    const invoke = vi.fn(async (cmd: string, args: Record<string, unknown>) => ({ cmd, args }));
    window.__TAMRISK__ = { invoke, listen: vi.fn(), unlisten: vi.fn() };
    const m = await import("./index");
    const cases: [() => Promise<unknown>, string, Record<string, unknown>][] = [
      [m.inspectEnvironment, "inspect_environment", {}],
      [m.listDevices, "list_devices", {}],
      [m.connectedDeviceIds, "connected_device_ids", {}],
      [() => m.devicePreview("U1"), "device_preview", { udid: "U1" }],
      [() => m.listApps("U1"), "list_apps", { udid: "U1" }],
      [() => m.getAppIcons("U1", ["a.b", "c.d"]), "get_app_icons", { udid: "U1", bundleIds: ["a.b", "c.d"] }],
      [m.downloadProgress, "download_progress", {}],
      [m.cancelDownloads, "cancel_downloads", {}],
      [m.listInstallPackages, "list_install_packages", {}],
      [() => m.deleteInstallPackages("a.b", "42"), "delete_install_packages", { bundleId: "a.b", appStoreId: "42", account: null }],
      [
        () => m.deleteInstallPackages("a.b", "42", "x@y.ru"),
        "delete_install_packages",
        { bundleId: "a.b", appStoreId: "42", account: "x@y.ru" },
      ],
      [m.appUpdateState, "app_update_state", {}],
      [m.appUpdateNow, "app_update_now", {}],
      [m.appUpdateRetry, "app_update_retry", {}],
    ];
    for (const [call, cmd, args] of cases) await expect(call()).resolves.toEqual({ cmd, args });
  });

  it("fail with the command error unchanged", async () => {
    const failure = { code: "timeout", message: "Телефон не ответил." };
    window.__TAMRISK__ = { invoke: vi.fn(async () => Promise.reject(failure)), listen: vi.fn(), unlisten: vi.fn() };
    const m = await import("./index");
    await expect(m.listApps("U1")).rejects.toBe(failure);
  });
});

describe("markInstalledOnTarget", () => {
  const apps = [
    { bundleId: "a", version: "1.0" },
    { bundleId: "b", version: "2.0" },
    { bundleId: "c", version: "3.0" },
    { bundleId: "d", version: "4.0" },
  ];

  it("marks nothing known without a target list", async () => {
    const { markInstalledOnTarget } = await import("./markInstalled");
    for (const r of markInstalledOnTarget(apps, null)) {
      expect(r.installed).toBeNull();
      expect(r.differentVersion).toBe(false);
    }
  });

  it("counts real entries only and compares versions as text", async () => {
    const { markInstalledOnTarget } = await import("./markInstalled");
    const target = [
      { bundleId: "a", version: "1.0" },
      { bundleId: "b", version: "2.0.1" },
      { bundleId: "c", version: "3.0", isPlaceholder: true },
      { bundleId: "d", version: "4.0", isDemoted: true },
    ];
    const marked = markInstalledOnTarget(apps, target);
    expect(marked.map((r) => [r.bundleId, r.installed, r.differentVersion])).toEqual([
      ["a", true, false],
      ["b", true, true],
      ["c", false, false],
      ["d", false, false],
    ]);
    expect(apps[0]).not.toHaveProperty("installed");
  });
});

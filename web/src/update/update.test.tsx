import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installScriptedBridge, type ScriptedBridge } from "../test/scriptedBridge";
import { bannerView, type UpdatePicture } from "./updateState";

const pic = (p: Partial<UpdatePicture>): UpdatePicture => ({
  found: null, ready: null, downloaded: 0, total: null, failed: false, required: false, enabled: true, noRelease: false, ...p,
});

describe("banner view", () => {
  it.each<[string, Partial<UpdatePicture>, boolean, boolean, Record<string, unknown> | null]>([
    ["nothing found", {}, false, false, null],
    ["a download without a size", { found: "0.14.44" }, false, false, { phase: "downloading", title: "Новая версия 0.14.44", note: "Скачиваем…" }],
    ["a download with total 0", { found: "0.14.44", downloaded: 5, total: 0 }, false, false, { note: "Скачиваем…" }],
    ["a download half done", { found: "0.14.44", downloaded: 50, total: 100 }, false, false, { note: "Скачиваем, 50 %" }],
    ["a failed download", { found: "0.14.44", failed: true }, false, false, { phase: "failed", title: "Не удалось скачать новую версию", tone: "bad" }],
    ["a ready version during a transfer", { found: "0.14.44", ready: "0.14.44" }, true, false, { phase: "ready", note: "Обновим после переноса" }],
    ["a ready version that failed to install", { ready: "0.14.44" }, false, true, { note: "Не удалось установить. Повторите позже.", tone: "bad" }],
    ["a ready version and a newer failed one", { ready: "0.14.44", found: "0.14.45", failed: true }, false, false, { note: "Установится при закрытии", next: "Версия 0.14.45 не скачалась" }],
    ["a required version that cannot install itself", { required: true, enabled: false }, false, false, { phase: "failed", title: "Нужна новая версия программы", tone: "bad" }],
    ["a required version not yet released", { required: true, noRelease: true }, false, false, { phase: "check", tone: "bad" }],
    ["a required version being looked for", { required: true }, false, false, { phase: "check", note: "Ищем новую версию…", tone: "accent" }],
  ])("%s", (_, p, busy, installFailed, want) => {
    const view = bannerView(pic(p), busy, installFailed);
    if (want === null) expect(view).toBeNull();
    else expect(view).toMatchObject(want);
  });
});

describe("update facility", () => {
  let bridge: ScriptedBridge;
  let state: Record<string, unknown>;
  beforeEach(() => {
    vi.resetModules();
    bridge = installScriptedBridge();
    state = { version: null, enabled: true, required: false, found: null, downloaded: 0, total: null, failed: false, noRelease: false };
    bridge.on("app_update_state", () => state);
    bridge.on("app_update_busy", () => null);
  });
  afterEach(() => {
    cleanup();
    delete window.__TAMRISK__;
    delete window.__TAMRISK_DESKTOP__;
  });

  const load = () => import("./UpdateBanner");
  const flush = () => act(async () => {});

  it("follows the native events: found, progress, ready and withdrawn", async () => {
    const { UpdateBanner } = await load();
    render(<UpdateBanner busy={false} />);
    await flush();
    expect(bridge.listening("app-update-withdrawn")).toBe(true);
    expect(screen.queryByRole("status")).toBeNull();
    act(() => bridge.emit("app-update-found", "0.14.44"));
    expect(screen.getByRole("status").textContent).toContain("Новая версия 0.14.44");
    act(() => bridge.emit("app-update-progress", { version: "0.14.44", downloaded: 30, total: 120 }));
    expect(screen.getByRole("progressbar", { name: "Скачивание новой версии" }).getAttribute("aria-valuenow")).toBe("25");
    state = { ...state, version: "0.14.44", found: "0.14.44" };
    await act(async () => bridge.emit("app-update-ready", "0.14.44"));
    expect(screen.getByRole("button", { name: "Обновить сейчас" })).toBeTruthy();
    act(() => bridge.emit("app-update-withdrawn", null));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("tells the native side about a running transfer and holds the install until it ends", async () => {
    state = { ...state, version: "0.14.44", found: "0.14.44" };
    const { UpdateBanner } = await load();
    const view = render(<UpdateBanner busy={true} />);
    await flush();
    const button = screen.getByRole("button", { name: "Обновить сейчас" }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.title).toBe("Доступно после переноса");
    expect(screen.getByText("Обновим после переноса")).toBeTruthy();
    view.rerender(<UpdateBanner busy={false} />);
    await flush();
    expect(bridge.calls("app_update_busy").map((c) => c.args.busy)).toEqual([true, false]);

    bridge.on("app_update_now", () => {
      throw "Не удалось установить обновление";
    });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Обновить сейчас" })));
    expect(screen.getByRole("button", { name: "Повторить" })).toBeTruthy();
    expect(screen.getByText("Не удалось установить. Повторите позже.")).toBeTruthy();
  });

  it("a failed retry marks the picture failed again", async () => {
    state = { ...state, found: "0.14.44", failed: true };
    bridge.on("app_update_retry", () => {
      throw { code: "x", message: "нет" };
    });
    const { UpdateBanner } = await load();
    render(<UpdateBanner busy={false} />);
    await flush();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Повторить" })));
    expect(bridge.calls("app_update_retry")).toHaveLength(1);
    expect(screen.getByRole("status").textContent).toContain("Не удалось скачать новую версию");
  });

  it("answers the transfer queue whether an update is required, and how to get it", async () => {
    state = { ...state, required: true, enabled: false };
    const m = await import("./updateState");
    const check = await m.checkUpdateBeforeTransfer();
    expect(check).toEqual({ required: true, selfUpdate: false });
    expect(m.updateRequiredText(check)).toContain("Скачайте её на ");
    expect(m.updateRequiredText({ selfUpdate: true })).toBe("Нужна новая версия программы. Обновите её в левой панели и повторите перенос.");
  });
});

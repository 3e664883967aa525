import { afterEach, describe, expect, it, vi } from "vitest";

const GENERIC = "Не удалось выполнить операцию. Проверьте подключение и попробуйте снова.";

// A stand-in for the bridge the window shell injects.
function installMockBridge() {
  const listeners = new Map<number, { event: string; handler: (e: unknown) => void }>();
  let next = 0;
  const bridge = {
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
      if (cmd === "placeholder_scan_supported") return true;
      if (cmd === "app_update_busy") {
        if (typeof args.busy !== "boolean") throw "Команда app_update_busy: неверный аргумент busy";
        return null;
      }
      if (cmd === "failing_command") throw { code: "missing_tool", message: "Не найден инструмент." };
      throw `Команда ${cmd} не найдена`;
    }),
    listen: vi.fn(async (event: string, handler: (e: unknown) => void) => {
      const id = ++next;
      listeners.set(id, { event, handler });
      return id;
    }),
    unlisten: vi.fn(async (_event: string, id: number) => {
      listeners.delete(id);
    }),
  };
  const emit = (event: string, payload: unknown) => {
    for (const [id, l] of listeners) if (l.event === event) l.handler({ event, id, payload });
  };
  window.__TAMRISK__ = bridge;
  window.__TAMRISK_DESKTOP__ = true;
  return { bridge, emit };
}

afterEach(() => {
  delete window.__TAMRISK__;
  delete window.__TAMRISK_DESKTOP__;
  vi.resetModules();
});

describe("without the shell", () => {
  it("is not desktop and refuses commands", async () => {
    const m = await import("./index");
    expect(m.isDesktop).toBe(false);
    await expect(m.invokeCommand("placeholder_scan_supported")).rejects.toBeInstanceOf(Error);
  });
});

describe("with the shell's bridge", () => {
  it("invokes commands and passes results and failures through unchanged", async () => {
    const { bridge } = installMockBridge();
    const m = await import("./index");
    expect(m.isDesktop).toBe(true);
    await expect(m.placeholderScanSupported()).resolves.toBe(true);
    await expect(m.appUpdateBusy(true)).resolves.toBeNull();
    expect(bridge.invoke).toHaveBeenLastCalledWith("app_update_busy", { busy: true });
    await expect(m.invokeCommand("failing_command")).rejects.toEqual({ code: "missing_tool", message: "Не найден инструмент." });
    await expect(m.invokeCommand("nope_nope_nope")).rejects.toBe("Команда nope_nope_nope не найдена");
    expect(bridge.invoke).toHaveBeenLastCalledWith("nope_nope_nope", {});
  });

  it("delivers events until unsubscribed", async () => {
    const { emit, bridge } = installMockBridge();
    const m = await import("./index");
    const seen: unknown[] = [];
    const stop = await m.listenEvent<{ n: number }>("device-connection-changed", (e) => seen.push(e.payload));
    emit("device-connection-changed", { n: 1 });
    emit("other-event", { n: 2 });
    await stop();
    emit("device-connection-changed", { n: 3 });
    expect(seen).toEqual([{ n: 1 }]);
    expect(bridge.unlisten).toHaveBeenCalledTimes(1);
  });

  it("fails the subscription when the bridge refuses", async () => {
    const { bridge } = installMockBridge();
    bridge.listen.mockRejectedValueOnce("refused");
    const m = await import("./index");
    await expect(m.listenEvent("x", () => {})).rejects.toBe("refused");
  });
});

describe("errorText", () => {
  it.each<[string, unknown, string]>([
    ["command error", { code: "busy", message: "Идёт установка." }, "Идёт установка."],
    ["empty message", { code: "x", message: "" }, ""],
    ["plain text failure", "Команда x не найдена", GENERIC],
    ["null", null, GENERIC],
    ["message not text", { message: 5 }, GENERIC],
    ["the page's own error", new Error("iPhone отключён."), "iPhone отключён."],
    ["an Error shaped like a command error", Object.assign(new Error("boom"), { code: "x" }), "boom"],
    ["object without a code", { message: "Введите название группы" }, "Введите название группы"],
    ["code without a message", { code: "x" }, GENERIC],
  ])("%s", async (_, error, want) => {
    const m = await import("./native");
    expect(m.errorText(error)).toBe(want);
  });
});

describe("customSchemeUrl", () => {
  it("follows the shell's scheme://localhost/ form and encodes the path", async () => {
    const m = await import("./native");
    expect(m.customSchemeUrl("/a b/icon.png", "appicon")).toBe("appicon://localhost/%2Fa%20b%2Ficon.png");
    expect(m.customSchemeUrl("x")).toBe("asset://localhost/x");
  });
});

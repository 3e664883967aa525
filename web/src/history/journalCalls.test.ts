import { bridge } from "./testBridge";
import { beforeEach, describe, expect, it } from "vitest";
import { attemptBegin, attemptProgress, recordRun, type RunInput } from "./journal";

const record = (bundleIds: string[]): RunInput => ({
  id: "r", startedAt: 1, finishedAt: 2, outcome: "ok", reasonCode: null, reason: null, device: { model: "iPhone17,1", name: "", ios: "" },
  placeholders: 0, stop: null,
  items: bundleIds.map((bundleId) => ({ bundleId, name: bundleId, appStoreId: null, version: "", status: "installed", code: null, reason: null, account: null, fromFile: false })),
});

beforeEach(() => {
  bridge.log.length = 0;
});

describe("journal calls", () => {
  it("swallow a failed begin and change, so the run goes on", async () => {
    const fail = () => {
      throw { code: "history", message: "Не удалось записать историю." };
    };
    bridge.on("history_attempt_begin", fail);
    bridge.on("history_attempt_progress", fail);
    await expect(attemptBegin({ id: "r", startedAt: 1, target: { model: "", label: "iPhone" }, source: null, placeholders: 0, udid: "u", items: [] })).resolves.toBeUndefined();
    await expect(attemptProgress("r", null, { stage: "login" })).resolves.toBeUndefined();
    expect(bridge.calls("history_attempt_progress")[0].args).toEqual({ id: "r", bundleId: null, change: { stage: "login" } });
  });

  it("send with the record only the run's own PNG icons, and pass a failed record on", async () => {
    bridge.on("history_record", () => null);
    await recordRun(record(["com.ex.a", "com.ex.b"]), {
      "com.ex.a": "data:image/png;base64,QQ==", "com.ex.b": "data:image/jpeg;base64,QQ==", "com.ex.other": "data:image/png;base64,Qg==",
    });
    expect(bridge.calls("history_record")[0].args.icons).toEqual({ "com.ex.a": "data:image/png;base64,QQ==" });
    bridge.on("history_record", () => {
      throw { code: "history", message: "Некорректная запись истории." };
    });
    await expect(recordRun(record(["com.ex.a"]), {})).rejects.toEqual({ code: "history", message: "Некорректная запись истории." });
  });
});

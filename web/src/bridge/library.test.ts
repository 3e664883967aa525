import { beforeEach, describe, expect, it } from "vitest";
import { installStubBridge, type StubBridge } from "../library/stubBridge";
import { cachedAvailability, catalogCheckAll, catalogTakeAll } from "./library";

let stub: StubBridge;
beforeEach(() => {
  stub ??= installStubBridge();
  stub.reset();
});

const keys = (n: number) => Array.from({ length: n }, (_, i) => `k${i}`);

describe("lists longer than the native limits go in parts", () => {
  it("take: parts of 300, answers joined in order", async () => {
    stub.on("catalog_take", (a) => (a.keys as string[]).map((key) => ({ key, bundleId: "b" + key, appStoreId: "1" })));
    const items = await catalogTakeAll(keys(601));
    expect(stub.callsOf("catalog_take").map((c) => (c.keys as string[]).length)).toEqual([300, 300, 1]);
    expect(items.map((i) => i.key)).toEqual(keys(601));
  });

  it("check: parts of 1000 one after the other, the first stop ends the run", async () => {
    let n = 0;
    stub.on("catalog_check", () => (++n === 2 ? { stop: ["cancelled", "Проверка остановлена."] } : { stop: null }));
    await expect(catalogCheckAll(keys(3500))).resolves.toEqual({ stop: ["cancelled", "Проверка остановлена."] });
    expect(stub.callsOf("catalog_check").map((c) => (c.keys as string[]).length)).toEqual([1000, 1000]);
    n = 0;
    stub.calls.length = 0;
    stub.on("catalog_check", () => ({ stop: null }));
    await expect(catalogCheckAll(keys(1000))).resolves.toEqual({ stop: null });
    expect(stub.callsOf("catalog_check")).toHaveLength(1);
  });

  it("cached availability: parts of 1000, cached only", async () => {
    stub.on("store_availability", (a) => (a.ids as string[]).map((id) => ({ appStoreId: id, status: "ok", country: a.country, checkedAt: "" })));
    const answers = await cachedAvailability(keys(1001), "us");
    expect(answers).toHaveLength(1001);
    expect(stub.callsOf("store_availability").map((c) => [(c.ids as string[]).length, c.country, c.cachedOnly])).toEqual([
      [1000, "us", true], [1, "us", true],
    ]);
  });
});

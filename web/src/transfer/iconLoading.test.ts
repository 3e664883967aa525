import { describe, expect, it, vi } from "vitest";
import type { AppIcon } from "../bridge";
import { forgetIconRequests, hasMissingIcons, iconPlans, newIconBook, retryMissingIcons, runIconLoop, takeLibraryIcons, type IconPhone } from "./iconLoading";

const phone = (udid: string, ids: string[], placeholderIds: string[] = []): IconPhone => ({ udid, appIds: new Set(ids), placeholderIds });
const png = (s: string) => "data:image/png;base64," + s;

describe("icon loading", () => {
  it("plans the target first and asks a phone again for icons it did not give itself", () => {
    const book = newIconBook();
    takeLibraryIcons(book, [{ bundleId: "lib", icon: png("L") }]);
    book.icons.other = png("O");
    book.owners.other = "source";
    book.icons.own = png("T");
    book.owners.own = "target";
    book.requested.set("target", new Set(["asked"]));
    const plans = iconPlans(book, [phone("target", ["lib", "other", "own", "asked", "both"]), phone("source", ["both", "src"])],
      ["lib", "other", "own", "asked", "both", "src"]);
    // the library's and the other phone's icons are asked of the target; its own and the asked one are not;
    // an application on both phones belongs to the target alone
    expect(plans.map((p) => [p.phone.udid, p.ids])).toEqual([["target", ["lib", "other", "both"]], ["source", ["src"]]]);
  });

  it("asks 16 ids a call, keeps per phone what it did not give, and stops at a failure", async () => {
    const book = newIconBook();
    const ids = Array.from({ length: 20 }, (_, i) => "a" + i);
    const fetch = vi.fn(async (_udid: string, asked: string[]): Promise<AppIcon[]> =>
      asked.map((bundleId) => ({ bundleId, dataUrl: bundleId === "a3" ? null : png(bundleId) })));
    const changed = vi.fn();
    expect(await runIconLoop(book, [phone("p", ids)], ids, fetch, () => true, changed)).toBe("");
    expect(fetch.mock.calls.map((c) => c[1].length)).toEqual([16, 4]);
    expect(changed).toHaveBeenCalledTimes(2);
    expect([...book.missing.get("p")!]).toEqual(["a3"]);
    expect(book.owners.a0).toBe("p");
    // asked once: a second round asks nothing; a second chance asks only the missing one
    await runIconLoop(book, [phone("p", ids)], ids, fetch, () => true, changed);
    expect(fetch).toHaveBeenCalledTimes(2);
    retryMissingIcons(book, "p");
    fetch.mockImplementation(async (_u, asked) => asked.map((bundleId) => ({ bundleId, dataUrl: png(bundleId) })));
    await runIconLoop(book, [phone("p", ids)], ids, fetch, () => true, changed);
    expect(fetch.mock.calls[2][1]).toEqual(["a3"]);
    expect(hasMissingIcons(book)).toBe(false);

    forgetIconRequests(book);
    const failing = vi.fn(async () => Promise.reject({ code: "x", message: "Телефон не ответил" }));
    expect(await runIconLoop(book, [phone("p", ["b"])], ["b"], failing, () => true, changed)).toBe("Телефон не ответил");
    expect(book.requested.get("p")?.has("b")).toBeFalsy();
  });

  it("takes back a placeholder's blank picture: the library's icon returns, else the icon is missing", async () => {
    const book = newIconBook();
    takeLibraryIcons(book, [{ bundleId: "kept", icon: png("K") }]);
    const blank = png("BLANK");
    const p = phone("p", ["kept", "lost"], ["kept", "lost"]);
    await runIconLoop(book, [p], ["kept"], async () => [{ bundleId: "kept", dataUrl: blank }], () => true, () => undefined);
    expect(book.icons.kept).toBe(blank);
    await runIconLoop(book, [p], ["kept", "lost"], async () => [{ bundleId: "lost", dataUrl: blank }], () => true, () => undefined);
    expect(book.icons.kept).toBe(png("K"));
    expect(book.owners.kept).toBeUndefined();
    expect(book.icons.lost).toBeUndefined();
    expect([...book.missing.get("p")!]).toEqual(["lost"]);
  });

  it("a round whose page state changed stops before its next call", async () => {
    const book = newIconBook();
    let alive = true;
    const fetch = vi.fn(async (_u: string, asked: string[]) => {
      alive = false;
      return asked.map((bundleId) => ({ bundleId, dataUrl: null }));
    });
    const ids = Array.from({ length: 40 }, (_, i) => "a" + i);
    expect(await runIconLoop(book, [phone("p", ids)], ids, fetch, () => alive, () => undefined)).toBe("");
    expect(fetch).toHaveBeenCalledTimes(1);
  });
});

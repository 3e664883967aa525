import { afterEach, describe, expect, it } from "vitest";
import type { DeviceApp, DeviceInfo } from "../bridge";
import { app } from "../test/transferFixtures";
import { installScriptedBridge } from "../test/scriptedBridge";
import { buildCandidates, carriedOver, defaultSelection, mergeCandidates, selectMissing, type Candidate } from "./candidates";
import { assignRoles, modelGeneration, NO_ROLES, swapRoles } from "./phones";
import {
  checkLists, markNotFound, planIconUploads, runAvailabilityCheck, sightingKey, sightingsOf, storesOffering, storeVerdict, uploadIcons,
  type StoreAnswers, type StoreAvailability,
} from "./verdicts";

const dev = (udid: string, model: string, accessible = true): DeviceInfo => ({
  udid, name: udid, model, iosVersion: "17.0", accessible, activationDate: null,
});


const answers = (list: [string, string, StoreAvailability["status"]][]): StoreAnswers =>
  Object.fromEntries(list.map(([c, id, status]) => [c + ":" + id, { appStoreId: id, status, country: c }]));

describe("roles", () => {
  it.each<[string | null, number | null]>([
    ["iPhone14,7", 15], ["iPhone14,6", 14.5], ["iPhone14,5", 14], ["iPhone15,4", 16], ["iPhone15,2", 15],
    ["iPhone17,5", 17.5], ["iPhone18,3", 18], ["iPad13,1", null], [null, null],
  ])("generation of %s", (type, want) => expect(modelGeneration(type)).toBe(want));

  const a = dev("a", "iPhone18,3");
  const b = dev("b", "iPhone14,5");
  it("the phone with more placeholders receives, whatever the models", () => {
    expect(assignRoles(NO_ROLES, [b, a], { a: 0, b: 7 })).toEqual({ sourceId: "a", targetId: "b", manual: false });
  });
  it("with equal counts the older phone gives", () => {
    expect(assignRoles(NO_ROLES, [a, b], { a: 2, b: 2 })).toEqual({ sourceId: "b", targetId: "a", manual: false });
  });
  it("one accessible phone with placeholders is the target beside a locked one", () => {
    expect(assignRoles(NO_ROLES, [dev("l", "iPhone14,5", false), a], { a: 3 })).toEqual({ sourceId: "", targetId: "a", manual: false });
  });
  it("manual roles last while one chosen phone stays", () => {
    const manual = swapRoles(assignRoles(NO_ROLES, [a, b], {}));
    expect(manual).toEqual({ sourceId: "a", targetId: "b", manual: true });
    expect(assignRoles(manual, [a, b], { a: 0, b: 9 })).toEqual(manual);
    expect(assignRoles(manual, [dev("c", "iPhone12,1"), dev("d", "iPhone8,1")], {}).manual).toBe(false);
  });
});

describe("verdicts", () => {
  const ph = { appStoreId: "5", targetPlaceholder: true };
  const other = { appStoreId: "5" };
  it.each<[object, [string, string, StoreAvailability["status"]][], string]>([
    [ph, [["ru", "5", "notFound"]], "pending"],
    [ph, [["ru", "5", "notFound"], ["us", "5", "notFound"]], "miss"],
    [ph, [["ru", "5", "unknown"], ["us", "5", "available"]], "store"],
    [ph, [["ru", "5", "unknown"], ["us", "5", "notFound"]], "unknown"],
    [other, [["ru", "5", "available"]], "store"],
    [other, [["ru", "5", "notFound"]], "pending"],
    [other, [["ru", "5", "notFound"], ["us", "5", "notFound"]], "miss"],
    [other, [["ru", "5", "unknown"]], "unknown"],
    [{ appStoreId: null }, [], "noid"],
  ])("%j with %j is %s", (a, list, want) => expect(storeVerdict(a, answers(list))).toBe(want));

  it("names the storefronts offering an application only once both answered", () => {
    expect(storesOffering(other, answers([["ru", "5", "available"], ["us", "5", "unknown"]]))).toBeNull();
    expect(storesOffering(other, answers([["ru", "5", "notFound"], ["us", "5", "available"]]))).toEqual(["us"]);
  });

  it("reports a missing application once per phone and version", () => {
    const apps = [app("x", { appStoreId: "77" }), app("z", { appStoreId: "077" }), app("x", { appStoreId: "77" })];
    const gone = markNotFound({}, ["77", "077"]);
    const first = sightingsOf(apps, gone);
    expect(first.map((s) => s.bundleId)).toEqual(["x"]);
    const newer = sightingsOf([app("x", { appStoreId: "77", version: "2.0" })], gone);
    expect(sightingKey("u", first)).not.toBe(sightingKey("u", newer));
    expect(sightingKey("u", first)).toBe(sightingKey("u", sightingsOf(apps, gone)));
  });
});

describe("availability check", () => {
  afterEach(() => {
    delete window.__TAMRISK__;
  });

  it("splits long lists to the native limits and asks us about ru refusals", async () => {
    const bridge = installScriptedBridge();
    const ids = Array.from({ length: 1050 }, (_, i) => String(1000 + i));
    bridge.on("store_availability", (args) => {
      const list = args.ids as string[];
      if (args.cachedOnly) return list.slice(0, 2).map((id) => ({ appStoreId: id, status: "notFound", country: args.country }));
      return list.map((id) => ({ appStoreId: id, status: "available", country: args.country }));
    });
    let got: StoreAnswers = {};
    await runAvailabilityCheck({ ru: ids, us: [] }, (a) => {
      for (const x of a) got[x.country + ":" + x.appStoreId] = x;
    }, () => true);
    const calls = bridge.calls("store_availability");
    expect(Math.max(...calls.map((c) => (c.args.ids as string[]).length))).toBeLessThanOrEqual(1000);
    expect(calls.filter((c) => !c.args.cachedOnly).every((c) => (c.args.ids as string[]).length <= 40)).toBe(true);
    expect(Object.keys(got).filter((k) => k.startsWith("ru:")).length).toBe(1050);
    // the four cached refusals (two per 1000-id read) are asked again in "us"
    const us = calls.filter((c) => c.args.country === "us");
    expect(us[0].args.ids).toEqual(["1000", "1001"].concat(["2000", "2001"]).sort());
    expect(got["us:2000"].status).toBe("available");
  });

  it("records unknown for a batch that fails and catalog entries are never asked", async () => {
    const bridge = installScriptedBridge();
    bridge.on("store_availability", (args) => {
      if (args.cachedOnly) return [];
      throw { code: "network", message: "нет сети" };
    });
    const lists = checkLists([
      { bundleId: "a", appStoreId: "11", targetPlaceholder: true },
      { bundleId: "c", appStoreId: "12", fromCatalog: true },
      { bundleId: "d", appStoreId: "012" },
    ]);
    expect(lists).toEqual({ ru: ["11"], us: ["11"] });
    const got: StoreAvailability[] = [];
    await runAvailabilityCheck(lists, (a) => got.push(...a), () => true);
    expect(got.map((g) => g.country + g.status)).toEqual(["ruunknown", "usunknown"]);
  });
});

describe("candidates", () => {
  const owner = { accountDsid: "1", accountEmailHash: "h1", accountEmailMasked: "o***@x.ru" };
  const stranger = { accountDsid: "2", accountEmailHash: "h2", accountEmailMasked: "s***@x.ru" };

  it.each<[string, Partial<DeviceApp>, Partial<DeviceApp>, { version: string; externalVersionId: string | null }]>([
    ["source pinned at the placeholder's version", { version: "2.0", externalVersionId: "e1" }, { version: "2.0" }, { version: "2.0", externalVersionId: "e1" }],
    ["placeholder newer than the source", { version: "1.0", externalVersionId: "e1" }, { version: "2.0" }, { version: "2.0", externalVersionId: null }],
  ])("%s", (_, src, ph, want) => {
    const [c] = mergeCandidates([app("m", src)], [app("m", { ...ph, isPlaceholder: true })]);
    expect({ version: c.version, externalVersionId: c.externalVersionId }).toEqual(want);
    expect(c.targetPlaceholder).toBe(true);
    expect(c.installed).toBe(false);
  });

  it("marks nothing installed while no target is read", () => {
    expect(mergeCandidates([app("a")], null)[0].installed).toBeNull();
  });

  it("ticks by default what only the program can bring, and keeps the user's choices", () => {
    const source = [app("own", owner), app("foreign", stranger), app("own2", owner), app("own3", owner), app("inst", owner)];
    const target = [app("cloudy", { ...owner, isPlaceholder: true, appStoreId: "900" }), app("inst", owner)];
    const cands = buildCandidates({ sourceApps: source, targetApps: target, libraryAdditions: [], savedStoreIds: {} });
    expect(cands.find((c) => c.bundleId === "foreign")!.otherAccount).toBe(true);
    const stillSold = answers([["ru", "900", "available"]]);
    let sel = defaultSelection({ selected: [], touched: new Set(), offered: new Set() }, cands, true, stillSold);
    expect(sel.selected).toEqual(["own", "own2", "own3"]);
    // the user ticks the placeholder and unticks one; a new answer changes neither
    sel = { ...sel, selected: ["own", "own2", "cloudy"], touched: new Set(["cloudy", "own3"]) };
    sel = defaultSelection(sel, cands, false, { ...stillSold, ...answers([["us", "900", "available"]]) });
    expect(sel.selected).toEqual(["own", "own2", "cloudy"]);
  });

  it("the chosen applications of a source that leaves stay chosen, with their own Apple ID", () => {
    const source = [app("own", owner), app("foreign", stranger), app("unticked", owner), app("inst", owner)];
    const target = [app("inst", owner), app("ph", { ...owner, isPlaceholder: true, appStoreId: "900" })];
    const before = buildCandidates({ sourceApps: source, targetApps: target, libraryAdditions: [], savedStoreIds: {} });
    // the user also ticked the application of another Apple ID
    const chosen = ["own", "foreign", "inst", "ph"];
    const carried = carriedOver(before, source, chosen);
    expect(carried.map((c) => c.bundleId)).toEqual(["own", "foreign"]);
    const after = buildCandidates({ sourceApps: null, targetApps: target, libraryAdditions: carried, savedStoreIds: {} });
    const sel = defaultSelection({ selected: chosen, touched: new Set(chosen), offered: new Set(chosen) }, after, true, {}, carried.map((c) => c.bundleId));
    expect(sel.selected).toEqual(["own", "foreign", "ph"]);
    expect(after.find((c) => c.bundleId === "foreign")!.accountDsid).toBe("2");
  });

  it("an application of another Apple ID is ticked only by the user, over any change of phones", () => {
    // old: the source; the pharmacy was bought under another Apple ID, the
    // placeholder is one the App Store still has (the phone restores it itself)
    const old = [app("own", owner), app("pharmacy", { ...stranger, appStoreId: "505" }), app("ph", { ...owner, appStoreId: "900" })];
    const target = [app("inst", owner), app("ph", { ...owner, isPlaceholder: true, appStoreId: "900" })];
    const third = [app("taxi", { ...owner, appStoreId: "506" })];
    const sold = answers([["ru", "900", "available"]]);
    const ids = (c: readonly Candidate[]) => c.map((x) => x.bundleId);
    let additions: Candidate[] = [];
    const step = (source: typeof old | null, sel: Parameters<typeof defaultSelection>[0], carried: string[] = []) => {
      const cands = buildCandidates({ sourceApps: source, targetApps: target, libraryAdditions: additions, savedStoreIds: {} });
      return { cands, sel: defaultSelection(sel, cands, true, sold, carried) };
    };
    const leave = (source: typeof old, r: ReturnType<typeof step>) => {
      const carried = carriedOver(r.cands, source, r.sel.selected);
      additions = [...additions.filter((a) => !ids(carried).includes(a.bundleId)), ...carried];
      return ids(carried);
    };

    // the first pair ticks neither; the user ticks both
    let r = step(old, { selected: [], touched: new Set(), offered: new Set() });
    expect(r.sel.selected).toEqual(["own"]);
    r = { ...r, sel: { ...r.sel, selected: ["own", "pharmacy", "ph"], touched: new Set(["pharmacy", "ph"]) } };
    // the old phone leaves: what the user chose stays chosen
    r = step(null, r.sel, leave(old, r));
    expect(r.sel.selected).toEqual(["own", "pharmacy", "ph"]);
    expect(r.cands.find((c) => c.bundleId === "pharmacy")!.otherAccount).toBe(true);
    // it comes back: a new pair, the defaults again
    r = step(old, r.sel);
    expect(r.sel.selected).toEqual(["own"]);
    // a third phone takes its place: the pharmacy, still on the list, is not ticked
    const carried = leave(old, r);
    expect(carried).toEqual(["own"]);
    r = step(third, r.sel, carried);
    expect(ids(r.cands)).toEqual(expect.arrayContaining(["pharmacy", "own", "taxi"]));
    expect(r.sel.selected).toEqual(["own", "taxi"]);
  });

  it("selecting the missing ones keeps the ids outside the visible list", () => {
    const cands = [
      { bundleId: "a", appStoreId: "1", installed: false },
      { bundleId: "b", appStoreId: "2", installed: false },
    ] as Candidate[];
    const sel = selectMissing({ selected: ["hidden", "b"], touched: new Set(), offered: new Set() }, cands, markNotFound({}, ["1"]));
    expect(sel.selected).toEqual(["hidden", "a"]);
    expect([...sel.touched].sort()).toEqual(["a", "b"]);
  });
});

describe("catalog icon uploads", () => {
  afterEach(() => {
    delete window.__TAMRISK__;
  });

  it("plans ready, to-read and lost icons", () => {
    const pending = new Map([["a", "u1"], ["b", "u1"], ["c", "gone"], ["d", "u1"]]);
    const plan = planIconUploads(pending, { a: "data:image/png;base64,AA", b: "asset://x" }, new Set(["d"]), new Set(["u1"]));
    expect(plan).toEqual({ ready: [{ bundleId: "a", dataUrl: "data:image/png;base64,AA" }], toRead: new Map([["u1", ["b"]]]), dropped: ["c"] });
  });

  it("gives up an icon after its second failed upload", async () => {
    const bridge = installScriptedBridge();
    bridge.on("catalog_icons", () => ({ accepted: [], failed: ["a"] }));
    const pending = new Map([["a", "u1"], ["b", "u1"]]);
    const failures = new Map<string, number>();
    const ready = [{ bundleId: "a", dataUrl: "data:image/png;base64,AA" }, { bundleId: "b", dataUrl: "data:image/png;base64,BB" }];
    await uploadIcons(ready, pending, failures);
    expect([...pending.keys()]).toEqual(["a"]);
    await uploadIcons(ready.slice(0, 1), pending, failures);
    expect(pending.size).toBe(0);
  });
});

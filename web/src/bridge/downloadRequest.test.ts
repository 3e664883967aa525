import { describe, expect, it } from "vitest";
import { toDownloadRequest, type RequestSource } from "./downloadRequest";

const base: RequestSource = { name: "Карты", bundleId: "com.example.maps", appStoreId: "123" };

describe("toDownloadRequest", () => {
  it.each<[string, Partial<RequestSource>, { externalVersionId: string | null; version: string | null }]>([
    ["version without external id", { version: "2.1" }, { externalVersionId: null, version: null }],
    ["external id with empty version", { externalVersionId: "889", version: "" }, { externalVersionId: "889", version: null }],
    ["external id and version", { externalVersionId: "889", version: "2.1" }, { externalVersionId: "889", version: "2.1" }],
    ["empty external id", { externalVersionId: "", version: "2.1" }, { externalVersionId: null, version: null }],
    ["nothing", {}, { externalVersionId: null, version: null }],
  ])("%s", (_, extra, want) => {
    const r = toDownloadRequest({ ...base, ...extra });
    expect(r.externalVersionId).toBe(want.externalVersionId);
    expect(r.version).toBe(want.version);
    expect(r.name).toBe("Карты");
    expect(r.bundleId).toBe("com.example.maps");
    expect(r.appStoreId).toBe("123");
  });

  it("sends the purchase account, keeping absent members absent", () => {
    const r = toDownloadRequest({ ...base, accountDsid: "42", accountBinding: "tok" });
    expect(r.expectedAccount).toEqual({ dsid: "42", bindingToken: "tok" });
    expect(JSON.stringify(r.expectedAccount)).toBe('{"dsid":"42","bindingToken":"tok"}');
  });

  it("sends no account for a borrowed one even when fields are present", () => {
    const r = toDownloadRequest({ ...base, accountBorrowed: true, accountDsid: "42", accountEmailHash: "ab" });
    expect(r.expectedAccount).toBeNull();
  });

  it("sends no account when every account field is empty", () => {
    expect(toDownloadRequest({ ...base, accountDsid: "", accountEmailHash: "", accountBinding: "" }).expectedAccount).toBeNull();
  });

  it("has exactly the keys of the native record, in order", () => {
    expect(Object.keys(toDownloadRequest(base))).toEqual([
      "name", "bundleId", "appStoreId", "expectedAccount", "externalVersionId", "version",
    ]);
  });
});

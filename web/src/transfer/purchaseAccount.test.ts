import { describe, expect, it } from "vitest";
import masks from "../../../tests/fixtures/email-masks.json";
import {
  accountKey,
  compareAccounts,
  dominantAccount,
  emailDiffersFrom,
  groupAppsByAccount,
  logoutReminder,
  maskEmail,
  mergeAccountSightings,
  purchaseAccountOf,
  sameAccount,
  screenBlankIcons,
  shortMaskEmail,
  storeRefusalMessage,
  substituteAccount,
  type AccountFields,
  type BlankIconLedger,
  type PurchaseAccount,
} from "./purchaseAccount";

const acc = (p: Partial<PurchaseAccount>): PurchaseAccount => ({
  bindingToken: null, dsid: null, emailHash: null, emailMasked: null, email: null, ...p,
});
const signedIn = (p: { dsid?: string; emailHash?: string; email?: string } = {}) => ({ available: true, email: p.email ?? null, ...p });

describe("e-mail masking", () => {
  it.each(masks)("masks $in like the native side", ({ in: text, out }) => {
    expect(maskEmail(text)).toBe(out);
  });

  it.each([
    ["no-at-sign", "no-at-sign"],
    ["@x", "@x"],
    [" Ab@X ", "a***@x"],
  ])("keeps a text without a usable local part: %s", (text, out) => {
    expect(maskEmail(text)).toBe(out);
  });

  it("short masks keep one character each side", () => {
    expect(shortMaskEmail("Antonina@x.ru")).toBe("a***a@x.ru");
    expect(shortMaskEmail("a@x.ru")).toBe("a***@x.ru");
  });

  it("warns only for another full address", () => {
    expect(emailDiffersFrom("b@x.ru", "a@x.ru")).toBe(true);
    expect(emailDiffersFrom(" A@X.ru ", "a@x.ru")).toBe(false);
    expect(emailDiffersFrom("b@", "")).toBe(false);
    expect(emailDiffersFrom("bx.ru", "a@x.ru")).toBe(false);
  });
});

describe("account values", () => {
  it.each<[string, AccountFields, string]>([
    ["dsid only", { accountDsid: "42" }, "dsid:42"],
    ["hash only", { accountEmailHash: "h1" }, "email:h1"],
    ["nothing", {}, "unknown"],
    ["ambiguous without dsid", { accountEmailHash: "h1", accountEmailAmbiguous: true }, "unknown"],
  ])("keys an application with %s", (_, app, key) => {
    expect(accountKey(purchaseAccountOf(app))).toBe(key);
  });

  it("compares by dsid when both have one, else only equal hashes prove anything", () => {
    expect(sameAccount(null, signedIn())).toBe(true);
    expect(sameAccount(null, { available: false, email: null })).toBe(false);
    expect(sameAccount(acc({ dsid: "1", emailHash: "h" }), signedIn({ dsid: "2", emailHash: "h" }))).toBe(false);
    expect(sameAccount(acc({ dsid: "1", emailHash: "x" }), signedIn({ dsid: "1", emailHash: "h" }))).toBe(true);
    expect(sameAccount(acc({ emailHash: "" }), signedIn({ emailHash: "" }))).toBe(false);
    expect(compareAccounts(acc({ emailHash: "a" }), signedIn({ dsid: "1", emailHash: "b" }))).toBe("unknown");
    expect(compareAccounts(acc({ dsid: "1" }), signedIn({ dsid: "2" }))).toBe("other");
    expect(compareAccounts(acc({ emailHash: "a" }), signedIn({ emailHash: "a" }))).toBe("same");
  });
});

describe("merging sightings", () => {
  it("two addresses make the account ambiguous, the commoner one leads", () => {
    const m = mergeAccountSightings([
      acc({ email: "anna@x.ru", emailHash: "ha", emailMasked: "a***a@x.ru", dsid: "7" }),
      acc({ email: "boris@x.ru", emailHash: "hb", emailMasked: "b***s@x.ru", dsid: "7" }),
      acc({ email: "anna@x.ru", emailHash: "ha", emailMasked: "a***a@x.ru", dsid: "7" }),
    ]);
    expect(m).toMatchObject({ email: null, emailHash: null, emailMasked: "a***a@x.ru", emailAliases: ["b***s@x.ru"], emailAmbiguous: true, dsid: "7" });
  });

  it("a later sighting's binding token and dsid are the result's, also when it has none", () => {
    const m = mergeAccountSightings([
      acc({ bindingToken: "tok", dsid: "7", emailHash: "h", email: "a@x.ru", emailMasked: "a***@x.ru" }),
      acc({ emailHash: "h", emailMasked: "a***@x.ru" }),
    ]);
    expect(m.bindingToken).toBeNull();
    expect(m.dsid).toBeNull();
    // the address comes from the sightings counted, not from the last one
    expect(m.email).toBe("a@x.ru");
    expect(m.emailAmbiguous).toBeUndefined();
    expect(m.emailAliases).toBeUndefined();
  });

  it("a later sighting's binding token replaces an earlier one", () => {
    const m = mergeAccountSightings([acc({ bindingToken: "old", dsid: "7" }), acc({ bindingToken: "new", dsid: "7" })]);
    expect(m).toMatchObject({ bindingToken: "new", dsid: "7" });
  });

  it("a masked-only sighting joins the one full address it matches", () => {
    const m = mergeAccountSightings([
      acc({ email: "anna@x.ru", emailHash: "ha", emailMasked: "a***a@x.ru" }),
      acc({ emailMasked: "a***a@x.ru" }),
    ]);
    expect(m).toMatchObject({ email: "anna@x.ru", emailHash: "ha" });
    expect(m.emailAmbiguous).toBeUndefined();
  });
});

describe("dominant account and groups", () => {
  const app = (dsid: string | null, extra: AccountFields = {}): AccountFields => ({ accountDsid: dsid, ...extra });

  it("a tie gives no dominant account; a majority is marked partial", () => {
    expect(dominantAccount([app("1"), app("1"), app("1"), app("2"), app("2"), app("2")])).toBeNull();
    const d = dominantAccount([app("1"), app("1"), app("1"), app("2"), app("2")]);
    expect(d?.dsid).toBe("1");
    expect(d?.partial).toBe(true);
    expect(dominantAccount([app("1"), app("1")])?.partial).toBeUndefined();
  });

  it("placeholders decide when they carry an account, and enterprise applications never count", () => {
    const phone = [app("1", { isPlaceholder: true }), app("2"), app("2"), app(null, { signerIdentity: "iPhone Distribution: X" })];
    expect(dominantAccount(phone)?.dsid).toBe("1");
    expect(dominantAccount([app(null, { isPlaceholder: true }), app("2")])?.dsid).toBe("2");
    expect(dominantAccount([app("2"), app(null, { signerIdentity: "iPhone Distribution: X" })])?.partial).toBeUndefined();
  });

  it("groups the signed-in account's applications first and lends accounts only to those without one", () => {
    const apps = [app("1", { appStoreId: "a" }), app("2", { appStoreId: "b" }), app("2", { appStoreId: "c" })];
    const groups = groupAppsByAccount(apps, signedIn({ dsid: "2" }));
    expect(groups.map((g) => g.account?.dsid)).toEqual(["2", "1"]);
    expect(groups[0].apps).toHaveLength(2);

    const lender = acc({ dsid: "9", bindingToken: "tok", emailHash: "h", email: "a@x.ru", emailMasked: "a***@x.ru" });
    expect(substituteAccount(apps[0], lender)).toBe(apps[0]);
    const lent = substituteAccount<AccountFields>({ accountBinding: "own" }, lender);
    expect(lent).toMatchObject({ accountDsid: "9", accountBinding: "own", accountSubstituted: true });
    expect(lent.accountBorrowed).toBeUndefined();
    expect(substituteAccount({}, lender)).toMatchObject({ accountBinding: "tok", accountBorrowed: true });
  });
});

describe("texts", () => {
  it("words a store refusal by how the accounts compare", () => {
    const cur = signedIn({ email: "me@x.ru" });
    expect(storeRefusalMessage("other", acc({ dsid: "123456" }), cur)?.message).toBe(
      "Под me@x.ru Apple не выдала: приложение куплено под другим Apple ID (…3456).",
    );
    expect(storeRefusalMessage("unknown", acc({}), { available: true, email: null })?.message).toBe(
      "Apple не выдала приложение этому Apple ID. Вход не удалось сверить с аккаунтом покупки (неизвестен): возможно, приложение куплено под другим Apple ID.",
    );
    expect(storeRefusalMessage("same", acc({}), { available: false, email: null })).toBeNull();
  });

  it("reminds to sign out only of the signed-in account that was kept", () => {
    const base = { outcome: "failed", logoutSkippedEmail: "Me@x.ru", logoutFailed: false, account: signedIn({ email: "me@x.ru" }), autoLogout: true };
    expect(logoutReminder(base)).toEqual(["Из me@x.ru не вышли — выйдите вручную"]);
    expect(logoutReminder({ ...base, logoutFailed: true })).toEqual(["Не удалось выйти из me@x.ru — выйдите вручную"]);
    expect(logoutReminder({ ...base, outcome: "ok" })).toEqual([]);
    expect(logoutReminder({ ...base, autoLogout: false })).toEqual([]);
    expect(logoutReminder({ ...base, logoutSkippedEmail: "other@x.ru" })).toEqual([]);
  });
});

describe("blank placeholder icons", () => {
  it("one picture for two placeholders of a phone is blank, also when the first came earlier", () => {
    const ledger: BlankIconLedger = {};
    const first = screenBlankIcons(ledger, "p1", [{ bundleId: "a", dataUrl: "data:X" }], ["a", "b", "c"]);
    expect(first.icons[0].dataUrl).toBe("data:X");
    const second = screenBlankIcons(ledger, "p1", [{ bundleId: "b", dataUrl: "data:X" }, { bundleId: "i", dataUrl: "data:X" }], ["a", "b"]);
    expect(second.icons.map((i) => i.dataUrl)).toEqual([null, "data:X"]);
    expect(second.retract).toEqual([{ bundleId: "a", dataUrl: "data:X" }, { bundleId: "b", dataUrl: "data:X" }]);
    const other = screenBlankIcons(ledger, "p2", [{ bundleId: "a", dataUrl: "data:X" }], ["a"]);
    expect(other.icons[0].dataUrl).toBe("data:X");
  });
});

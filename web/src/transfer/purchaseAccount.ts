// Purchase accounts: the Apple ID that bought each listed application, as the
// native side reports it per application. Plain functions over plain records.
import type { AppleAccount } from "../bridge";
import { addTo } from "../multimap";

export interface AccountFields {
  accountDsid?: string | null;
  accountEmailHash?: string | null;
  accountEmailMasked?: string | null;
  accountEmailFull?: string | null;
  accountEmailAmbiguous?: boolean | null;
  accountEmailLabelMasked?: string | null;
  accountEmailAliasesMasked?: string[] | null;
  accountBinding?: string | null;
  signerIdentity?: string | null;
  certificateBased?: boolean;
  accountSubstituted?: boolean;
  accountBorrowed?: boolean;
  isPlaceholder?: boolean;
  isDemoted?: boolean;
  appStoreId?: string | null;
}

export interface PurchaseAccount {
  bindingToken: string | null;
  dsid: string | null;
  emailHash: string | null;
  emailMasked: string | null;
  email: string | null;
  emailAliases?: string[];
  emailAmbiguous?: true;
  partial?: true;
}

type Current = Pick<AppleAccount, "available" | "email"> & { dsid?: string | null; emailHash?: string | null };

const filled = (v: string | null | undefined): v is string => typeof v === "string" && v.length > 0;
const orNull = (v: string | null | undefined): string | null => (v === undefined ? null : v);

export const isPlaceholderApp = (app: AccountFields): boolean => app.isPlaceholder === true || app.isDemoted === true;

export function purchaseAccountOf(app: AccountFields): PurchaseAccount | null {
  if (!filled(app.accountDsid) && !filled(app.accountEmailHash)) return null;
  const ambiguous = app.accountEmailAmbiguous === true;
  const account: PurchaseAccount = {
    bindingToken: orNull(app.accountBinding),
    dsid: orNull(app.accountDsid),
    emailHash: ambiguous ? null : orNull(app.accountEmailHash),
    emailMasked: ambiguous ? orNull(app.accountEmailLabelMasked) : orNull(app.accountEmailMasked),
    email: ambiguous ? null : orNull(app.accountEmailFull),
  };
  if (ambiguous) account.emailAmbiguous = true;
  if (app.accountEmailAliasesMasked && app.accountEmailAliasesMasked.length > 0)
    account.emailAliases = [...app.accountEmailAliasesMasked];
  return account;
}

export function accountKey(account: Pick<PurchaseAccount, "dsid" | "emailHash"> | null | undefined): string {
  if (!account) return "unknown";
  if (filled(account.dsid)) return "dsid:" + account.dsid;
  if (filled(account.emailHash)) return "email:" + account.emailHash;
  return "unknown";
}

type Comparable = { dsid?: string | null; emailHash?: string | null };

export function sameAccount(expected: Comparable | null | undefined, current: Current | null | undefined): boolean {
  if (!current || !current.available) return false;
  if (!expected) return true;
  if (filled(expected.dsid) && filled(current.dsid)) return expected.dsid === current.dsid;
  return filled(expected.emailHash) && expected.emailHash === current.emailHash;
}

export function compareAccounts(expected: Comparable | null | undefined, current: Current | null | undefined): "same" | "other" | "unknown" {
  if (!expected || !current || !current.available) return "unknown";
  if (filled(expected.dsid) && filled(current.dsid)) return expected.dsid === current.dsid ? "same" : "other";
  if (filled(expected.emailHash) && filled(current.emailHash) && expected.emailHash === current.emailHash) return "same";
  return "unknown";
}

interface Sighting {
  count: number;
  hashes: Set<string>;
  emailHash: string | null;
  emailMasked: string | null;
  email: string | null;
}

function countInto(entry: Sighting, a: PurchaseAccount) {
  entry.count++;
  if (filled(a.emailHash)) {
    entry.hashes.add(a.emailHash);
    entry.emailHash = a.emailHash;
  }
  if (filled(a.emailMasked)) entry.emailMasked = a.emailMasked;
  if (filled(a.email)) entry.email = a.email;
}

const newSighting = (): Sighting => ({ count: 0, hashes: new Set(), emailHash: null, emailMasked: null, email: null });

export function mergeAccountSightings(accounts: PurchaseAccount[]): PurchaseAccount {
  const merged: PurchaseAccount = { bindingToken: null, dsid: null, emailHash: null, emailMasked: null, email: null };
  let ambiguous = false;
  const aliases = new Set<string>();
  const entries = new Map<string, Sighting>();
  const setAside: PurchaseAccount[] = [];
  for (const a of accounts) {
    // The running merge takes each sighting whole: the last one's dsid and
    // binding token are the result's, even when it has none.
    for (const key of ["bindingToken", "dsid", "emailHash", "emailMasked", "email"] as const) merged[key] = a[key] ?? null;
    if (a.emailAmbiguous) ambiguous = true;
    for (const alias of a.emailAliases ?? []) aliases.add(alias);
    if (filled(a.email)) {
      const k = "e:" + a.email;
      const entry = entries.get(k) ?? newSighting();
      entries.set(k, entry);
      countInto(entry, a);
    } else if (filled(a.emailMasked) || filled(a.emailHash)) {
      setAside.push(a);
    }
  }
  for (const a of setAside) {
    const matches = [...entries.entries()].filter(
      ([k, e]) => k.startsWith("e:") && (filled(a.emailHash) ? e.hashes.has(a.emailHash) : e.emailMasked === a.emailMasked),
    );
    let entry: Sighting;
    if (matches.length === 1) entry = matches[0][1];
    else {
      const k = filled(a.emailHash) ? "h:" + a.emailHash : "m:" + a.emailMasked;
      entry = entries.get(k) ?? newSighting();
      entries.set(k, entry);
    }
    countInto(entry, a);
  }
  const textOf = (e: Sighting) => e.email ?? e.emailMasked;
  const ordered = [...entries.values()].sort((x, y) => {
    if (x.count !== y.count) return y.count - x.count;
    const tx = textOf(x);
    const ty = textOf(y);
    if ((tx === null) !== (ty === null)) return tx === null ? 1 : -1;
    if (tx === null || ty === null || tx === ty) return 0;
    return tx < ty ? -1 : 1;
  });
  const winner = ordered[0];
  for (const e of ordered.slice(1)) if (filled(e.emailMasked)) aliases.add(e.emailMasked);
  if (winner && filled(winner.emailMasked)) aliases.delete(winner.emailMasked);
  if (ordered.length > 1 || (winner && winner.hashes.size > 1) || aliases.size > 0) ambiguous = true;

  const result: PurchaseAccount = {
    ...merged,
    emailHash: ambiguous ? null : (winner?.emailHash ?? null),
    emailMasked: winner?.emailMasked ?? null,
    email: ambiguous ? null : (winner?.email ?? null),
  };
  delete result.emailAliases;
  delete result.emailAmbiguous;
  delete result.partial;
  if (aliases.size > 0) result.emailAliases = [...aliases];
  if (ambiguous) result.emailAmbiguous = true;
  return result;
}

export function accountIndex(apps: AccountFields[]): Map<string, PurchaseAccount> {
  const groups = new Map<string, PurchaseAccount[]>();
  for (const app of apps) {
    const account = purchaseAccountOf(app);
    if (!account) continue;
    const key = accountKey(account);
    const list = groups.get(key) ?? [];
    list.push(account);
    groups.set(key, list);
  }
  return new Map([...groups].map(([k, list]) => [k, mergeAccountSightings(list)]));
}

export function spreadAmbiguity<T extends AccountFields>(apps: T[], index: Map<string, PurchaseAccount>): T[] {
  return apps.map((app) => {
    const own = purchaseAccountOf(app);
    if (!own) return app;
    const merged = index.get(accountKey(own));
    if (!merged?.emailAmbiguous) return app;
    if (app.accountEmailAmbiguous && !filled(app.accountEmailFull) && !filled(app.accountEmailHash)) return app;
    return {
      ...app,
      accountEmailFull: null,
      accountEmailHash: null,
      accountEmailAmbiguous: true,
      accountEmailLabelMasked: merged.emailMasked,
      accountEmailAliasesMasked: [...(merged.emailAliases ?? [])],
    };
  });
}

export const withAccountAmbiguity = <T extends AccountFields>(apps: T[]): T[] => spreadAmbiguity(apps, accountIndex(apps));

export function groupAppsByAccount<T extends AccountFields>(apps: T[], current: Current | null | undefined) {
  const index = accountIndex(apps);
  const groups = new Map<string, { account: PurchaseAccount | null; apps: T[] }>();
  for (const app of spreadAmbiguity(apps, index)) {
    const key = accountKey(purchaseAccountOf(app));
    let group = groups.get(key);
    if (!group) {
      group = { account: key === "unknown" ? null : (index.get(key) ?? null), apps: [] };
      groups.set(key, group);
    }
    group.apps.push(app);
  }
  const list = [...groups.values()];
  const matches = (g: { account: PurchaseAccount | null }) => sameAccount(g.account, current);
  return [...list.filter(matches), ...list.filter((g) => !matches(g))];
}

export function isEnterpriseSigned(app: AccountFields): boolean {
  if (app.certificateBased) return true;
  return (
    !filled(app.appStoreId) &&
    purchaseAccountOf(app) === null &&
    filled(app.signerIdentity) &&
    app.signerIdentity !== "Apple iPhone OS Application Signing"
  );
}

export function dominantAccount(apps: AccountFields[]): PurchaseAccount | null {
  const placeholders = apps.filter(isPlaceholderApp);
  const base = placeholders.some((a) => purchaseAccountOf(a) !== null) ? placeholders : apps;
  const pool = base.filter((a) => !isEnterpriseSigned(a));
  const groups = new Map<string, PurchaseAccount[]>();
  for (const app of pool) {
    const account = purchaseAccountOf(app);
    if (!account) continue;
    addTo(groups, accountKey(account), account);
  }
  // Stable: equal sizes keep first-seen order.
  const ordered = [...groups.entries()].sort((a, b) => b[1].length - a[1].length);
  if (ordered.length === 0) return null;
  if (ordered.length > 1 && ordered[0][1].length <= ordered[1][1].length) return null;
  const [key, sightings] = ordered[0];
  const result = mergeAccountSightings(sightings);
  if (apps.some((a) => !isEnterpriseSigned(a) && accountKey(purchaseAccountOf(a)) !== key)) result.partial = true;
  return result;
}

export function substituteAccount<T extends AccountFields>(app: T, account: PurchaseAccount | null): T {
  if (!account || purchaseAccountOf(app) !== null) return app;
  const ambiguous = account.emailAmbiguous === true;
  const out: T = {
    ...app,
    accountDsid: account.dsid,
    accountEmailHash: ambiguous ? null : account.emailHash,
    accountEmailMasked: ambiguous ? null : account.emailMasked,
    accountEmailFull: ambiguous ? null : account.email,
    accountEmailAmbiguous: ambiguous,
    accountEmailLabelMasked: ambiguous ? account.emailMasked : null,
    accountEmailAliasesMasked: [...(account.emailAliases ?? [])],
    accountSubstituted: true,
  };
  if (!filled(app.accountBinding)) {
    out.accountBinding = account.bindingToken;
    out.accountBorrowed = true;
  }
  return out;
}

export function clearAccount<T extends AccountFields>(app: T): T {
  return {
    ...app,
    accountBorrowed: false,
    accountBinding: null,
    accountDsid: null,
    accountEmailHash: null,
    accountEmailMasked: null,
    accountEmailFull: null,
    accountEmailLabelMasked: null,
    accountEmailAmbiguous: false,
    accountEmailAliasesMasked: [],
  };
}

// E-mail helpers

export const normalizeEmail = (text: string | null | undefined): string => (text ?? "").trim().toLowerCase();

export function maskEmail(text: string | null | undefined): string {
  const n = normalizeEmail(text);
  const at = n.lastIndexOf("@");
  if (at < 1) return n;
  const local = Array.from(n.slice(0, at));
  const len = local.length;
  const [head, tail] = len >= 7 ? [3, 2] : len >= 5 ? [2, 1] : len >= 3 ? [1, 1] : [1, 0];
  return local.slice(0, head).join("") + "***" + local.slice(len - tail).join("") + n.slice(at);
}

export function shortMaskEmail(text: string | null | undefined): string {
  const n = normalizeEmail(text);
  const at = n.lastIndexOf("@");
  if (at < 1) return n;
  const local = Array.from(n.slice(0, at));
  if (local.length === 1) return local[0] + "***" + n.slice(at);
  return local[0] + "***" + local[local.length - 1] + n.slice(at);
}

export function accountEmailDisplay(email: string | null | undefined, current: string | null | undefined): string {
  const n = normalizeEmail(email);
  return n === normalizeEmail(current) ? n : maskEmail(email);
}

export function emailDiffersFrom(typed: string | null | undefined, expected: string | null | undefined): boolean {
  const t = normalizeEmail(typed);
  return filled(expected) && t.includes("@") && t !== normalizeEmail(expected);
}

// Account texts

type Labelled = Pick<PurchaseAccount, "email" | "emailMasked" | "dsid"> & Partial<Pick<PurchaseAccount, "emailAliases" | "emailAmbiguous" | "partial">>;

export function accountEmails(account: Labelled | null | undefined): string[] {
  if (!account) return [];
  const out: string[] = [];
  const seen = new Set<string>();
  for (const e of [account.email ?? account.emailMasked, ...(account.emailAliases ?? [])]) {
    if (typeof e !== "string" || e.trim() === "") continue;
    const k = e.toLowerCase();
    if (seen.has(k)) continue;
    seen.add(k);
    out.push(e);
  }
  return out;
}

export function accountEmailLabel(account: Labelled | null | undefined): string {
  if (!account || account.emailAmbiguous) return "почта неизвестна";
  return accountEmails(account)[0] ?? "почта неизвестна";
}

export function knownAccountEmail(account: Labelled | null | undefined): string | null {
  if (!account || account.emailAmbiguous) return null;
  return account.email || account.emailMasked || null;
}

const last4 = (dsid: string) => Array.from(dsid).slice(-4).join("");

export const dsidTail = (account: Labelled | null | undefined): string | null =>
  account && filled(account.dsid) ? "…" + last4(account.dsid) : null;

export const accountShortLabel = (account: Labelled | null | undefined): string | null =>
  knownAccountEmail(account) ?? dsidTail(account);

export const accountLabelOrOther = (account: Labelled | null | undefined): string =>
  knownAccountEmail(account) ?? "другой Apple ID";

export const purchasedUnderPhrase = (account: Labelled | null | undefined): string =>
  account?.partial ? "Часть приложений куплена под" : "Приложения куплены под";

export function underOtherAccountPhrase(account: Labelled | null | undefined): string {
  const known = knownAccountEmail(account);
  if (known) return "под " + known;
  if (account && filled(account.dsid)) return "под другим Apple ID (…" + last4(account.dsid) + ")";
  return "под другим Apple ID";
}

export function underPurchaseAccountPhrase(account: Labelled | null | undefined): string {
  const known = knownAccountEmail(account);
  if (known) return "под " + known;
  if (account && filled(account.dsid)) return "под Apple ID …" + last4(account.dsid);
  return "под Apple ID покупки";
}

export function storeRefusalMessage(
  comparison: string | null | undefined,
  expected: Labelled | null | undefined,
  current: Current | null | undefined,
): { message: string; history: string } | null {
  if (!comparison || !expected || !current || !current.available) return null;
  const w = filled(current.email) ? "Под " + current.email + " Apple не выдала" : "Apple не выдала приложение этому Apple ID";
  const l = accountShortLabel(expected);
  const h = l ? "другим Apple ID (" + l + ")" : "другим Apple ID";
  if (comparison === "other")
    return { message: w + ": приложение куплено под " + h + ".", history: "Apple не выдала: приложение куплено под другим Apple ID." };
  if (comparison === "same")
    return {
      message: "Аккаунт тот же, но Apple не выдала: покупку, вероятно, отменили или приложение сняли.",
      history: "Apple не выдала приложение тому же Apple ID: покупка отменена или снята.",
    };
  return {
    message: w + ". Вход не удалось сверить с аккаунтом покупки (" + (l ?? "неизвестен") + "): возможно, приложение куплено под другим Apple ID.",
    history: "Apple не выдала; вход не удалось сверить с аккаунтом покупки.",
  };
}

export function logoutReminder(r: {
  outcome: string | null | undefined;
  logoutSkippedEmail: string | null | undefined;
  logoutFailed: boolean;
  account: Current | null | undefined;
  autoLogout: boolean;
}): string[] {
  const email = r.account?.available ? r.account.email : null;
  if (!r.autoLogout || !r.outcome || !filled(r.logoutSkippedEmail) || !filled(email)) return [];
  if (normalizeEmail(email) !== normalizeEmail(r.logoutSkippedEmail)) return [];
  if (r.logoutFailed) return ["Не удалось выйти из " + email + " — выйдите вручную"];
  if (r.outcome === "ok" || r.outcome === "none") return [];
  return ["Из " + email + " не вышли — выйдите вручную"];
}

// Icon bookkeeping

export type RequestedIcons = Map<string, Set<string>>;

export function shouldRequestIcon(
  bundleId: string,
  udid: string,
  requested: RequestedIcons,
  icons: Record<string, string | null | undefined>,
  owners: Record<string, string | undefined>,
): boolean {
  if (requested.get(udid)?.has(bundleId)) return false;
  return !icons[bundleId] || owners[bundleId] !== udid;
}

export function markIconsRequested(requested: RequestedIcons, udid: string, ids: Iterable<string>): void {
  let set = requested.get(udid);
  if (!set) {
    set = new Set();
    requested.set(udid, set);
  }
  for (const id of ids) set.add(id);
}

export type BlankIconLedger = Record<string, { seen: Map<string, Set<string>>; blank: Set<string> }>;

export function screenBlankIcons(
  ledger: BlankIconLedger,
  udid: string,
  icons: { bundleId: string; dataUrl: string | null }[],
  placeholderIds: Iterable<string>,
): { icons: { bundleId: string; dataUrl: string | null }[]; retract: { bundleId: string; dataUrl: string }[] } {
  const entry = (ledger[udid] ??= { seen: new Map(), blank: new Set() });
  const placeholders = new Set(placeholderIds);
  const newlyBlank: string[] = [];
  for (const icon of icons) {
    if (!icon.dataUrl || !placeholders.has(icon.bundleId) || entry.blank.has(icon.dataUrl)) continue;
    const seen = entry.seen.get(icon.dataUrl) ?? new Set<string>();
    entry.seen.set(icon.dataUrl, seen);
    seen.add(icon.bundleId);
    if (seen.size > 1) {
      entry.blank.add(icon.dataUrl);
      newlyBlank.push(icon.dataUrl);
    }
  }
  const retract = newlyBlank.flatMap((url) => [...(entry.seen.get(url) ?? [])].map((bundleId) => ({ bundleId, dataUrl: url })));
  return {
    // Icons of installed applications are never judged, nor blanked.
    icons: icons.map((i) => (i.dataUrl && placeholders.has(i.bundleId) && entry.blank.has(i.dataUrl) ? { ...i, dataUrl: null } : i)),
    retract,
  };
}

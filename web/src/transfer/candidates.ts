// The applications the transfer page offers: the source's applications joined
// with the target's placeholders and the entries brought from the library,
// each marked against the target, and the default selection over them.
import { markInstalledOnTarget, type DeviceApp } from "../bridge";
import type { LibraryApp as HandOverApp } from "../frame/pages";
import {
  accountKey, dominantAccount, isEnterpriseSigned, isPlaceholderApp, purchaseAccountOf, substituteAccount,
  type AccountFields,
} from "./purchaseAccount";
import { availableInStore, isMissingFromStore, type StoreAnswers } from "./verdicts";

export interface Candidate extends AccountFields {
  bundleId: string;
  name: string;
  version: string;
  appStoreId: string | null;
  externalVersionId?: string | null;
  versionSource?: string | null;
  storeCountry?: string | null;
  installed: boolean | null;
  differentVersion: boolean;
  targetPlaceholder: boolean;
  certificateBased?: boolean;
  accountUnknown?: boolean;
  otherAccount?: boolean;
  fromLibrary?: boolean;
  fromCatalog?: boolean;
  catalogKey?: string;
}

interface Entry {
  bundleId: string;
  name: string;
  version?: string | null;
  externalVersionId?: string | null;
  versionSource?: string | null;
  fromCatalog?: boolean;
  appStoreId?: string | null;
}

export interface VersionFields {
  version: string;
  externalVersionId: string | null;
  versionSource: string | null;
}

export function versionFields(entry: Entry): VersionFields {
  const ext = entry.externalVersionId || null;
  return { version: entry.version ?? "", externalVersionId: ext, versionSource: ext ? (entry.versionSource ?? null) : null };
}

export function preferredVersion(...entries: (Entry | null | undefined)[]): VersionFields {
  const present = entries.filter((e): e is Entry => !!e);
  const pinned = present.find((e) => !!e.externalVersionId);
  if (pinned) return versionFields(pinned);
  return { version: present.find((e) => !!e.version)?.version ?? "", externalVersionId: null, versionSource: null };
}

export function mergeCandidates(sourceApps: readonly DeviceApp[] | null, targetApps: readonly DeviceApp[] | null): Candidate[] {
  const byId = new Map<string, Entry & Partial<DeviceApp>>();
  for (const app of sourceApps ?? targetApps ?? []) byId.set(app.bundleId, { ...app });
  const placeholders = new Set<string>();
  for (const ph of (targetApps ?? []).filter(isPlaceholderApp)) {
    placeholders.add(ph.bundleId);
    const s = byId.get(ph.bundleId);
    const fromPlaceholder =
      !s || !!ph.externalVersionId || (!!ph.version && !(s.externalVersionId && s.version === ph.version));
    const v = fromPlaceholder ? versionFields(ph) : versionFields(s);
    byId.set(ph.bundleId, { ...s, ...ph, appStoreId: ph.appStoreId || s?.appStoreId || null, ...v });
  }
  const marked = markInstalledOnTarget([...byId.values()] as (Entry & { version: string })[], targetApps);
  return marked.map((e) => ({
    ...e,
    appStoreId: e.appStoreId ?? null,
    version: e.version ?? "",
    targetPlaceholder: placeholders.has(e.bundleId),
  })) as Candidate[];
}

export function mergeLibraryAdditions(candidates: readonly Candidate[], libraryApps: readonly Candidate[]): Candidate[] {
  const out = [...candidates];
  const index = new Map(out.map((c, i) => [c.bundleId, i]));
  for (const entry of libraryApps) {
    const i = index.get(entry.bundleId);
    if (i === undefined) {
      index.set(entry.bundleId, out.length);
      out.push(entry);
      continue;
    }
    const c = out[i];
    const v = preferredVersion(c, entry);
    const lib = entry.versionSource === "library" || entry.fromCatalog;
    out[i] = { ...entry, ...c, appStoreId: c.appStoreId || entry.appStoreId || null, ...v, versionSource: lib ? "library" : v.versionSource };
  }
  return out;
}

// An entry the page added to its list: brought from the library or the
// catalog, or carried over from a source phone that left.
export type AddedApp = HandOverApp | Candidate;

// `prev` with `entries` in place of those of the same bundle id, new ones at the end.
export function withEntries<T extends { bundleId: string }>(prev: readonly T[], entries: readonly T[]): T[] {
  const ids = new Set(entries.map((e) => e.bundleId));
  return [...prev.filter((p) => !ids.has(p.bundleId)), ...entries];
}

// The chosen applications of a source that leaves which the target lacks,
// as the page showed them: they stay on the list as added entries.
export function carriedOver(candidates: readonly Candidate[], sourceApps: readonly DeviceApp[], selected: readonly string[]): Candidate[] {
  const onSource = new Set(sourceApps.map((a) => a.bundleId));
  const chosen = new Set(selected);
  return candidates.filter((c) => onSource.has(c.bundleId) && chosen.has(c.bundleId) && c.installed !== true);
}

export interface CandidateInput {
  sourceApps: readonly DeviceApp[] | null;
  targetApps: readonly DeviceApp[] | null;
  libraryAdditions: readonly AddedApp[];
  savedStoreIds: Readonly<Record<string, string | null>>;
}

export function buildCandidates({ sourceApps, targetApps, libraryAdditions, savedStoreIds }: CandidateInput): Candidate[] {
  const ds = sourceApps ? dominantAccount([...sourceApps]) : null;
  const dt = targetApps ? dominantAccount([...targetApps]) : null;
  const phone = mergeCandidates(sourceApps, targetApps).map((entry) => {
    const fallback = entry.targetPlaceholder ? dt : sourceApps ? ds : dt;
    const enterprise = isEnterpriseSigned(entry);
    const own = purchaseAccountOf(entry);
    const accountUnknown = isPlaceholderApp(entry) && own === null && !enterprise && !!entry.appStoreId;
    const decorated = enterprise || accountUnknown ? entry : substituteAccount(entry, fallback);
    return {
      ...decorated,
      certificateBased: enterprise,
      accountUnknown,
      otherAccount: !!fallback && own !== null && accountKey(own) !== accountKey(fallback),
    };
  });
  const placeholders = new Set((targetApps ?? []).filter(isPlaceholderApp).map((a) => a.bundleId));
  const additions = markInstalledOnTarget(
    libraryAdditions.map((a) => ({ ...a, version: a.version ?? "" })),
    targetApps,
  ).map((entry) => {
    const enterprise = isEnterpriseSigned(entry);
    // Entries from the library and the catalog carry no purchase account of
    // their own and take the target's; an application carried over from a
    // source that left keeps the Apple ID that bought it, and one of another
    // Apple ID stays one: it is never ticked without the user.
    const own = "accountSubstituted" in entry && entry.accountSubstituted ? null : purchaseAccountOf(entry);
    return {
      ...(enterprise ? entry : substituteAccount(entry, dt)),
      certificateBased: enterprise,
      otherAccount: !enterprise && !!dt && own !== null && accountKey(own) !== accountKey(dt),
      targetPlaceholder: placeholders.has(entry.bundleId),
    } as Candidate;
  });
  const addedIds = new Set(libraryAdditions.map((a) => a.bundleId));
  return mergeLibraryAdditions(phone, additions).map((c) => ({
    ...c,
    fromLibrary: addedIds.has(c.bundleId) && !!dt && accountKey(purchaseAccountOf(c)) === accountKey(dt),
    appStoreId: c.appStoreId || savedStoreIds[c.bundleId] || null,
  }));
}

// ---- selection ----

export interface SelectionState {
  selected: string[];
  touched: Set<string>;
  offered: Set<string>;
}

export const isSelectable = (c: Candidate): boolean => c.installed !== true && !c.certificateBased;

// `carried`: with a new pair, the chosen applications that a departed source
// left on the list (carriedOver); they keep the user's choice in the new pair.
export function defaultSelection(
  state: SelectionState,
  candidates: readonly Candidate[],
  pairChanged: boolean,
  answers: StoreAnswers,
  carried: readonly string[] = [],
): SelectionState {
  const touched = pairChanged ? new Set(carried) : state.touched;
  const eligible = candidates.filter((c) => c.installed !== true && !!c.appStoreId && !c.certificateBased);
  const eligibleIds = new Set(eligible.map((c) => c.bundleId));
  const keep = (pairChanged ? carried : state.selected).filter((id) => eligibleIds.has(id));
  const fresh = eligible.filter((c) => pairChanged || !state.offered.has(c.bundleId)).map((c) => c.bundleId);
  const byId = new Map(candidates.map((c) => [c.bundleId, c]));
  const selected = [...new Set([...keep, ...fresh])].filter((id) => {
    const c = byId.get(id)!;
    if (touched.has(id)) return true;
    if (c.targetPlaceholder && availableInStore(c, answers)) return false;
    return !c.otherAccount;
  });
  const offered = new Set(pairChanged ? [] : state.offered);
  for (const c of candidates) if (c.installed !== true && c.appStoreId) offered.add(c.bundleId);
  return { selected, touched, offered };
}

const touch = (state: SelectionState, ids: Iterable<string>) => new Set([...state.touched, ...ids]);

export function toggleOne(state: SelectionState, id: string): SelectionState {
  const on = state.selected.includes(id);
  return { ...state, touched: touch(state, [id]), selected: on ? state.selected.filter((x) => x !== id) : [...state.selected, id] };
}

// The selection with `ids` added after it, in their order, without repeats.
const withAdded = (selected: readonly string[], ids: readonly string[]): string[] => {
  const have = new Set(selected);
  return [...selected, ...ids.filter((id) => !have.has(id))];
};

export function toggleGroup(state: SelectionState, ids: readonly string[]): SelectionState {
  const have = new Set(state.selected);
  const all = ids.length > 0 && ids.every((id) => have.has(id));
  const group = new Set(ids);
  const selected = all ? state.selected.filter((id) => !group.has(id)) : withAdded(state.selected, ids);
  return { ...state, touched: touch(state, ids), selected };
}

export const selectAll = (state: SelectionState, ids: readonly string[]): SelectionState => ({
  ...state,
  touched: touch(state, ids),
  selected: withAdded(state.selected, ids),
});

export function selectMissing(state: SelectionState, visible: readonly Candidate[], answers: StoreAnswers): SelectionState {
  const visibleIds = new Set(visible.map((c) => c.bundleId));
  const missing = visible.filter((c) => c.installed !== true && !c.certificateBased && isMissingFromStore(c, answers)).map((c) => c.bundleId);
  return { ...state, touched: touch(state, visibleIds), selected: [...state.selected.filter((id) => !visibleIds.has(id)), ...missing] };
}

export const clearSelection = (state: SelectionState): SelectionState => ({ ...state, touched: touch(state, state.selected), selected: [] });

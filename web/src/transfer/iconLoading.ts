// The transfer page's icon bookkeeping: which icon is shown for a bundle id and
// which phone gave it, what each phone was already asked for, what it could not
// give, and the loop that asks the phones, the target first, 16 ids a call.
import { errorText, type AppIcon } from "../bridge";
import { markIconsRequested, screenBlankIcons, shouldRequestIcon, type BlankIconLedger, type RequestedIcons } from "./purchaseAccount";

export const ICON_CHUNK = 16;

export interface IconBook {
  // The shown icon per bundle id, and the phone it came from (none for the library's).
  icons: Record<string, string | null | undefined>;
  owners: Record<string, string | undefined>;
  // Icons kept in the library, shown again when a phone's turns out blank.
  library: Record<string, string>;
  requested: RequestedIcons;
  // Per phone, the ids it was asked for and gave no icon.
  missing: Map<string, Set<string>>;
  ledger: BlankIconLedger;
}

export const newIconBook = (): IconBook => ({ icons: {}, owners: {}, library: {}, requested: new Map(), missing: new Map(), ledger: {} });

export type FetchIcons = (udid: string, ids: string[]) => Promise<AppIcon[]>;

export interface IconPhone {
  udid: string;
  appIds: ReadonlySet<string>;
  placeholderIds: readonly string[];
}

const missingOf = (book: IconBook, udid: string) => {
  let set = book.missing.get(udid);
  if (!set) book.missing.set(udid, (set = new Set()));
  return set;
};

export const hasMissingIcons = (book: IconBook) => [...book.missing.values()].some((s) => s.size > 0);

// Library icons come first and belong to no phone.
export function takeLibraryIcons(book: IconBook, apps: readonly { bundleId: string; icon?: string | null }[]) {
  for (const a of apps) {
    if (!a.icon) continue;
    book.library[a.bundleId] = a.icon;
    if (!book.icons[a.bundleId]) book.icons[a.bundleId] = a.icon;
  }
}

// Asks one phone; a picture it hands out for several placeholders is its blank
// icon: those are taken back (the library's icon, or none and missing).
export async function loadPhoneIcons(book: IconBook, phone: IconPhone, ids: string[], fetch: FetchIcons): Promise<AppIcon[]> {
  const answer = await fetch(phone.udid, ids);
  const { icons, retract } = screenBlankIcons(book.ledger, phone.udid, answer, phone.placeholderIds);
  for (const r of retract) {
    if (book.icons[r.bundleId] !== r.dataUrl || book.owners[r.bundleId] !== phone.udid) continue;
    delete book.owners[r.bundleId];
    const kept = book.library[r.bundleId];
    if (kept) book.icons[r.bundleId] = kept;
    else {
      delete book.icons[r.bundleId];
      missingOf(book, phone.udid).add(r.bundleId);
    }
  }
  for (const icon of icons) {
    if (!icon.dataUrl) continue;
    book.icons[icon.bundleId] = icon.dataUrl;
    book.owners[icon.bundleId] = phone.udid;
  }
  return icons;
}

// Per phone (in the order given: the target first), the candidates on it that
// no earlier phone took, and of those the ids still to ask it for.
export function iconPlans(book: IconBook, phones: readonly IconPhone[], candidateIds: readonly string[]) {
  const given = new Set<string>();
  return phones.map((phone) => {
    const mine = candidateIds.filter((id) => phone.appIds.has(id) && !given.has(id));
    mine.forEach((id) => given.add(id));
    return { phone, ids: mine.filter((id) => shouldRequestIcon(id, phone.udid, book.requested, book.icons, book.owners)) };
  }).filter((p) => p.ids.length > 0);
}

// One round of the loop. `alive` turns false when the page state it was
// planned for has changed; `changed` is told after every answer. Answers the
// failure text, or "" when every call went through (or the round was dropped).
export async function runIconLoop(
  book: IconBook,
  phones: readonly IconPhone[],
  candidateIds: readonly string[],
  fetch: FetchIcons,
  alive: () => boolean,
  changed: () => void,
): Promise<string> {
  for (const { phone, ids } of iconPlans(book, phones, candidateIds)) {
    for (let i = 0; i < ids.length; i += ICON_CHUNK) {
      if (!alive()) return "";
      const chunk = ids.slice(i, i + ICON_CHUNK).filter((id) => shouldRequestIcon(id, phone.udid, book.requested, book.icons, book.owners));
      if (!chunk.length) continue;
      let got: AppIcon[];
      try {
        got = await loadPhoneIcons(book, phone, chunk, fetch);
      } catch (e) {
        return alive() ? errorText(e) : "";
      }
      markIconsRequested(book.requested, phone.udid, chunk);
      const answered = new Set(got.filter((g) => g.dataUrl).map((g) => g.bundleId));
      const missing = missingOf(book, phone.udid);
      for (const id of chunk) {
        if (answered.has(id)) missing.delete(id);
        else if (!book.icons[id]) missing.add(id);
      }
      changed();
    }
  }
  return "";
}

// "Повторить": every phone is asked again for everything.
export function forgetIconRequests(book: IconBook) {
  book.requested.clear();
  book.missing.clear();
}

// A phone read anew is asked again for everything.
export function forgetPhoneRequests(book: IconBook, udid: string) {
  book.requested.delete(udid);
  book.missing.delete(udid);
}

// A second chance: the phone is asked again for what it did not give.
export function retryMissingIcons(book: IconBook, udid: string) {
  for (const id of book.missing.get(udid) ?? []) book.requested.get(udid)?.delete(id);
}

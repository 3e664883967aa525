// App Store answers in two storefronts turned into one verdict per
// application, and the availability check that collects them.
import { invokeCommand } from "../bridge";
import { addTo } from "../multimap";
import { isEnterpriseSigned, isPlaceholderApp, purchaseAccountOf, type AccountFields } from "./purchaseAccount";
import { isKnownModel, phoneModelLabel } from "./wording";

export type Storefront = "ru" | "us";
export type StoreStatus = "available" | "notFound" | "unknown";

export interface StoreAvailability {
  appStoreId: string;
  status: StoreStatus;
  country: string;
  checkedAt?: string | number;
}

export type StoreAnswers = Record<string, StoreAvailability>;
export type Verdict = "noid" | "store" | "miss" | "pending" | "unknown";

export interface VerdictApp {
  appStoreId?: string | null;
  targetPlaceholder?: boolean;
}

const key = (country: Storefront, id: string) => country + ":" + id;
const answer = (app: VerdictApp, answers: StoreAnswers, country: Storefront): StoreStatus | undefined =>
  app.appStoreId ? answers[key(country, app.appStoreId)]?.status : undefined;

export const availableInStore = (app: VerdictApp, a: StoreAnswers) =>
  !!app.appStoreId && (answer(app, a, "ru") === "available" || answer(app, a, "us") === "available");
export const missingFromStore = (app: VerdictApp, a: StoreAnswers) =>
  !!app.appStoreId && answer(app, a, "ru") === "notFound" && answer(app, a, "us") === "notFound";
export const awaitingStore = (app: VerdictApp, a: StoreAnswers) =>
  !!app.appStoreId && (answer(app, a, "ru") === undefined || answer(app, a, "us") === undefined);

export function storeVerdict(app: VerdictApp, answers: StoreAnswers): Verdict {
  if (!app.appStoreId) return "noid";
  if (app.targetPlaceholder) {
    if (availableInStore(app, answers)) return "store";
    if (missingFromStore(app, answers)) return "miss";
    if (awaitingStore(app, answers)) return "pending";
    return "unknown";
  }
  const r = answer(app, answers, "ru");
  const u = answer(app, answers, "us");
  if (r === "available" || u === "available") return "store";
  if (r === "unknown") return "unknown";
  if (r === undefined) return "pending";
  if (u === "notFound") return "miss";
  if (u === "unknown") return "unknown";
  return "pending";
}

export const isMissingFromStore = (app: VerdictApp, answers: StoreAnswers) => storeVerdict(app, answers) === "miss";

export function storesOffering(app: VerdictApp, answers: StoreAnswers): Storefront[] | null {
  if (!app.appStoreId) return null;
  const out: Storefront[] = [];
  for (const c of ["ru", "us"] as const) {
    const s = answer(app, answers, c);
    if (s === undefined || s === "unknown") return null;
    if (s === "available") out.push(c);
  }
  return out;
}

export function verdictTag(v: Verdict): { text: string; store?: "miss" | "store" } {
  switch (v) {
    case "miss": return { text: "Нет в App Store", store: "miss" };
    case "store": return { text: "Есть в App Store", store: "store" };
    case "pending": return { text: "Проверяем App Store…" };
    case "unknown": return { text: "App Store не ответил" };
    default: return { text: "Без данных App Store" };
  }
}

const STOREFRONT_NAMES: Record<string, string> = {
  ru: "российского", us: "американского", kz: "казахстанского", by: "белорусского",
  ua: "украинского", gb: "британского", de: "немецкого", other: "иностранного",
};

export function dominantStorefront(apps: readonly (AccountFields & { storeCountry?: string | null })[]): string | null {
  const counts = new Map<string, number>();
  for (const app of apps) {
    if (!app.storeCountry || purchaseAccountOf(app) === null) continue;
    counts.set(app.storeCountry, (counts.get(app.storeCountry) ?? 0) + 1);
  }
  let best: string | null = null;
  let most = 0;
  for (const [c, n] of counts) if (n > most) [best, most] = [c, n];
  return best;
}

export function foreignStorefrontNote(apps: readonly { storeCountry?: string | null }[], dominant: string | null): string | null {
  if (dominant === null) return null;
  const app = apps.find((a) => a.storeCountry && a.storeCountry !== dominant);
  if (!app?.storeCountry) return null;
  return "Загружено из " + (STOREFRONT_NAMES[app.storeCountry] ?? "другого") + " App Store — скорее всего, другим Apple ID.";
}

// The start waits while a ticked placeholder the user never touched has no answer yet.
export function pendingPlaceholderCheck(
  candidates: readonly (VerdictApp & { bundleId: string })[],
  selected: ReadonlySet<string>,
  touched: ReadonlySet<string>,
  answers: StoreAnswers,
): boolean {
  return candidates.some(
    (c) => selected.has(c.bundleId) && c.targetPlaceholder && !!c.appStoreId && !touched.has(c.bundleId) && awaitingStore(c, answers),
  );
}

// ---- availability check ----

// The native side takes at most 1000 ids per call and asks Apple 40 at a time.
export const CACHED_READ_LIMIT = 1000;
export const LOOKUP_BATCH = 40;

const chunks = <T>(list: readonly T[], size: number): T[][] => {
  const out: T[][] = [];
  for (let i = 0; i < list.length; i += size) out.push(list.slice(i, i + size));
  return out;
};

export const storeAvailability = (ids: string[], country: Storefront, cachedOnly = false) =>
  invokeCommand<StoreAvailability[]>("store_availability", { ids, country, cachedOnly });

const unknownFor = (ids: readonly string[], country: Storefront): StoreAvailability[] =>
  ids.map((appStoreId) => ({ appStoreId, status: "unknown", country }));

// One storefront: the cached answers first, the rest asked 40 at a time.
// `take` receives every batch of answers as it arrives; `alive` ends the walk.
export async function checkStorefront(
  ids: readonly string[],
  country: Storefront,
  take: (answers: StoreAvailability[], cleared: string[]) => void,
  alive: () => boolean,
): Promise<void> {
  if (ids.length === 0) return;
  const missing: string[] = [];
  for (const part of chunks(ids, CACHED_READ_LIMIT)) {
    try {
      const cached = await storeAvailability(part, country, true);
      if (!alive()) return;
      const got = new Set(cached.map((a) => a.appStoreId));
      const rest = part.filter((id) => !got.has(id));
      take(cached.map((a) => ({ ...a, country })), rest);
      missing.push(...rest);
    } catch {
      if (!alive()) return;
      take(unknownFor(part, country), []);
    }
  }
  for (const batch of chunks(missing, LOOKUP_BATCH)) {
    if (!alive()) return;
    try {
      const fresh = await storeAvailability(batch, country);
      if (!alive()) return;
      take(fresh.map((a) => ({ ...a, country })), []);
    } catch {
      if (!alive()) return;
      take(unknownFor(batch, country), []);
    }
  }
}

export interface CheckInput {
  bundleId: string;
  appStoreId?: string | null;
  targetPlaceholder?: boolean;
  fromCatalog?: boolean;
}

const validId = (id: string | null | undefined): id is string => !!id && /^[1-9]\d{0,19}$/.test(id);

export function checkLists(candidates: readonly CheckInput[]): { ru: string[]; us: string[] } {
  const ru = new Set<string>();
  const us = new Set<string>();
  for (const c of candidates) {
    if (c.fromCatalog || !validId(c.appStoreId)) continue;
    ru.add(c.appStoreId);
    if (c.targetPlaceholder) us.add(c.appStoreId);
  }
  return { ru: [...ru].sort(), us: [...us].sort() };
}

// Both lists together, then "us" for every "ru" refusal the first pass did not ask.
export async function runAvailabilityCheck(
  lists: { ru: string[]; us: string[] },
  take: (answers: StoreAvailability[], cleared: { country: Storefront; ids: string[] }) => void,
  alive: () => boolean,
): Promise<void> {
  const refused = new Set<string>();
  const takeRu = (a: StoreAvailability[], cleared: string[]) => {
    for (const x of a) if (x.status === "notFound") refused.add(x.appStoreId);
    take(a, { country: "ru", ids: cleared });
  };
  await Promise.all([
    checkStorefront(lists.ru, "ru", takeRu, alive),
    checkStorefront(lists.us, "us", (a, cleared) => take(a, { country: "us", ids: cleared }), alive),
  ]);
  if (!alive()) return;
  const asked = new Set(lists.us);
  const second = [...refused].filter((id) => !asked.has(id)).sort();
  await checkStorefront(second, "us", (a, cleared) => take(a, { country: "us", ids: cleared }), alive);
}

export function applyAnswers(answers: StoreAnswers, got: StoreAvailability[], cleared: { country: Storefront; ids: string[] }): StoreAnswers {
  const next = { ...answers };
  for (const id of cleared.ids) delete next[key(cleared.country, id)];
  for (const a of got) next[key(a.country as Storefront, a.appStoreId)] = a;
  return next;
}

export function markNotFound(answers: StoreAnswers, ids: readonly string[]): StoreAnswers {
  const next = { ...answers };
  for (const id of ids) for (const c of ["ru", "us"] as const) next[key(c, id)] = { appStoreId: id, status: "notFound", country: c };
  return next;
}

// ---- catalog sightings ----

export interface SightingApp extends AccountFields {
  bundleId: string;
  name: string;
  version?: string | null;
}

export interface Sighting {
  bundleId: string;
  appStoreId: string;
  name: string;
  version: string;
  placeholder: boolean;
}

export function sightingsOf(apps: readonly SightingApp[], answers: StoreAnswers): Sighting[] {
  const taken = new Set<string>();
  const out: Sighting[] = [];
  for (const app of apps) {
    if (!validId(app.appStoreId) || isEnterpriseSigned(app) || taken.has(app.bundleId)) continue;
    if (!missingFromStore(app, answers)) continue;
    taken.add(app.bundleId);
    out.push({ bundleId: app.bundleId, appStoreId: app.appStoreId, name: app.name, version: app.version ?? "", placeholder: isPlaceholderApp(app) });
    if (out.length === 300) break;
  }
  return out;
}

export function sightingDevice(device: { model?: string | null }): { model: string; label: string } | null {
  const model = device.model ?? "";
  if (!/^[A-Za-z0-9,]{1,40}$/.test(model)) return null;
  return { model, label: isKnownModel(model) ? phoneModelLabel(model) : "" };
}

export const sightingKey = (udid: string, entries: readonly Sighting[]): string =>
  udid + "|" + entries.map((e) => e.bundleId + ":" + e.version + ":" + (e.placeholder ? 1 : 0)).sort().join(",");

export const catalogReport = (udid: string, apps: Sighting[], device: { model: string; label: string } | null) =>
  invokeCommand<string[]>("catalog_report", { udid, apps, device });
export const catalogIcons = (items: { bundleId: string; dataUrl: string }[]) =>
  invokeCommand<{ accepted?: string[]; failed?: string[] }>("catalog_icons", { items });

export interface IconUploadPlan {
  ready: { bundleId: string; dataUrl: string }[];
  toRead: Map<string, string[]>;
  dropped: string[];
}

// Which wanted icons can go now, which must first be read from their phone,
// and which are lost with a phone that has gone.
export function planIconUploads(
  pending: ReadonlyMap<string, string>,
  shown: Readonly<Record<string, string | null | undefined>>,
  alreadyRead: ReadonlySet<string>,
  connected: ReadonlySet<string>,
): IconUploadPlan {
  const plan: IconUploadPlan = { ready: [], toRead: new Map(), dropped: [] };
  for (const [bundleId, udid] of pending) {
    const url = shown[bundleId];
    if (url && url.startsWith("data:image/png;base64,")) plan.ready.push({ bundleId, dataUrl: url });
    else if (connected.has(udid)) {
      if (!alreadyRead.has(bundleId)) addTo(plan.toRead, udid, bundleId);
    } else plan.dropped.push(bundleId);
  }
  return plan;
}

// One round of uploads: 16 a call; an id that fails twice is given up.
export async function uploadIcons(
  ready: { bundleId: string; dataUrl: string }[],
  pending: Map<string, string>,
  failures: Map<string, number>,
): Promise<void> {
  for (let i = 0; i < ready.length; i += 16) {
    const chunk = ready.slice(i, i + 16);
    let failed: string[];
    try {
      failed = (await catalogIcons(chunk)).failed ?? [];
    } catch {
      for (const item of chunk) pending.delete(item.bundleId);
      continue;
    }
    for (const item of chunk) {
      if (failed.includes(item.bundleId)) {
        const n = (failures.get(item.bundleId) ?? 0) + 1;
        failures.set(item.bundleId, n);
        if (n > 1) pending.delete(item.bundleId);
      } else pending.delete(item.bundleId);
    }
  }
}

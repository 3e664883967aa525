// Pure views of the transfer page: the phone panel, the start bar and the
// application list, built from the page state as plain records.
import type { AppleAccount, DeviceApp, DeviceInfo } from "../bridge";
import { addTo } from "../multimap";
import type { Candidate } from "./candidates";
import type { StatsRow } from "./grid";
import { phoneStatus, showsRoleChooser, type PhoneRoles, type PhoneStatus, type ScanState } from "./phones";
import {
  accountEmails, accountKey, accountLabelOrOther, dominantAccount, groupAppsByAccount, isPlaceholderApp,
  purchaseAccountOf, purchasedUnderPhrase, sameAccount, type PurchaseAccount,
} from "./purchaseAccount";
import {
  availableInStore, dominantStorefront, foreignStorefrontNote, isMissingFromStore, storeVerdict, verdictTag,
  type StoreAnswers, type Verdict,
} from "./verdicts";
import { phoneModelLabel, pluralRu } from "./wording";

export type Layout = "pair" | "target" | "source";
export type Dot = "inst" | "miss" | "cloud" | "gap" | "fill";

export interface AccountBadge {
  state: "ok" | "unchecked" | "other" | "login";
  email: string;
  more: number;
  hint: string;
  title: string;
  interactive: boolean;
  compact: boolean;
  expected: PurchaseAccount;
}

export interface PhoneCard {
  udid: string;
  model: string;
  name: string;
  ios: string;
  status: PhoneStatus;
  error?: string;
  preview?: string;
  account: AccountBadge | null;
  dots: Dot[];
}

export type PhoneView =
  | { kind: "empty" }
  | { kind: "pair"; source: PhoneCard; target: PhoneCard; stats: StatsRow[] | null }
  | { kind: "single"; phone: PhoneCard; role: "source" | "target" | null; chooser: boolean; stats: StatsRow[] | null; second: "source" | "target" | null };

export interface Buckets {
  all: Candidate[];
  ent: Candidate[];
  other: Candidate[];
  miss: Candidate[];
  cloud: Candidate[];
  noId: Candidate[];
  pending: Candidate[];
  unknown: Candidate[];
  inStore: Candidate[];
}

type Current = AppleAccount | null | undefined;
const signedIn = (a: Current): a is AppleAccount => !!a?.available;

export function placeholderBuckets(candidates: readonly Candidate[], answers: StoreAnswers): Buckets {
  const b: Buckets = { all: [], ent: [], other: [], miss: [], cloud: [], noId: [], pending: [], unknown: [], inStore: [] };
  for (const c of candidates) {
    if (!c.targetPlaceholder || c.installed === true) continue;
    b.all.push(c);
    if (c.certificateBased) {
      b.ent.push(c);
      continue;
    }
    if (availableInStore(c, answers)) b.inStore.push(c);
    if (c.otherAccount) {
      b.other.push(c);
      continue;
    }
    const v = storeVerdict(c, answers);
    const bucket = { miss: b.miss, store: b.cloud, noid: b.noId, pending: b.pending, unknown: b.unknown }[v];
    bucket.push(c);
  }
  return b;
}

export function screenDots(role: "source" | "target", layout: Layout, b: Buckets | null): Dot[] {
  if (role === "source" || !b) return Array<Dot>(8).fill("inst");
  const m = b.miss.length > 0;
  const c = b.cloud.length + b.pending.length + b.unknown.length > 0;
  if (m || c) {
    const pattern: Dot[] = ["inst", "miss", "cloud", "inst", "miss", "cloud", "miss", "inst"];
    return pattern.map((d) => (d === "miss" && !m ? (c ? "cloud" : "inst") : d === "cloud" && !c ? (m ? "miss" : "inst") : d));
  }
  return layout === "pair" ? ["inst", "inst", "gap", "gap", "gap", "gap", "gap", "gap"] : Array<Dot>(8).fill("inst");
}

export function phoneAccountBadge(apps: readonly DeviceApp[], account: Current, opts: { compact: boolean; locked: boolean }): AccountBadge | null {
  const d = dominantAccount([...apps]);
  if (!d) return null;
  const same = sameAccount(d, account);
  const g = same && account?.email ? [account.email] : accountEmails(d);
  const email = g[0] ?? "почта неизвестна";
  const more = Math.max(0, g.length - 1);
  const x = g.length
    ? d.emailAmbiguous && !same
      ? "В покупках встречаются адреса: " + g.join(", ") + ".\nПочта могла смениться."
      : "Почта Apple ID: " + g.join(", ") + "."
    : "Почту этого Apple ID с телефона узнать не удалось.\nЕё можно поискать на iPhone с этими покупками: App Store → значок профиля.";
  const j = d.dsid && !d.emailHash ? "\nСверить вход с ним не получится: с телефона известен только номер." : "";
  const base = { email, more, compact: opts.compact, expected: d };
  if (same) {
    return { ...base, state: "ok", hint: "совпадает со входом", interactive: false,
      title: "Apple ID телефона совпадает с вашим входом." + (g.length ? "\n" + g.join(", ") : "") };
  }
  if (d.dsid && !d.emailHash && signedIn(account) && !account.dsid) {
    return { ...base, state: "unchecked", hint: "вход не сверить", interactive: false,
      title: "Вы вошли в " + (account.email || "Apple ID") + ".\n" + x + j + "\nПеренос этих приложений будет ждать входа, который можно сверить." };
  }
  const tail = opts.locked ? "" : "\nНажмите, чтобы войти в него.";
  if (signedIn(account)) {
    return { ...base, state: "other", hint: "не совпадает со входом", interactive: !opts.locked,
      title: "Вы вошли в " + (account.email || "другой Apple ID") + ".\n" + purchasedUnderPhrase(d) + " Apple ID с другой почтой.\n" + x + j + tail };
  }
  return { ...base, state: "login", hint: "войти", interactive: !opts.locked,
    title: purchasedUnderPhrase(d) + " этим Apple ID.\n" + x + j + tail };
}

function selectionSummary(b: Buckets, selected: ReadonlySet<string>, count: number): string {
  if (count === 0) return "отметьте приложения ниже";
  if (b.all.length === 0) return "";
  const m = b.miss.filter((c) => selected.has(c.bundleId)).length;
  const n = b.miss.length;
  const s = b.inStore.filter((c) => selected.has(c.bundleId)).length;
  if (n > 0) {
    const head = m === n && m === count ? "все, которых нет в App Store" : m + " из " + n + " без App Store";
    return head + (s > 0 ? ", ещё " + s + " из App Store" : "");
  }
  return s > 0 ? s + " из App Store" : "";
}

export function phoneStatsRows(input: {
  layout: Layout;
  candidates: readonly Candidate[];
  answers: StoreAnswers;
  selected: ReadonlySet<string>;
  sourceApps: readonly DeviceApp[] | null;
  targetApps: readonly DeviceApp[] | null;
}): { rows: StatsRow[]; buckets: Buckets; selectedCount: number } {
  const { layout, candidates, answers, selected, sourceApps, targetApps } = input;
  const b = placeholderBuckets(candidates, answers);
  const s = candidates.filter((c) => c.installed !== true && !c.certificateBased && selected.has(c.bundleId)).length;
  const selRow: StatsRow = {
    key: "sel", tone: "sel", mark: "sel", count: s,
    label: "отмечено " + (layout === "source" ? "к скачиванию" : layout === "pair" ? "к переносу" : "к установке"),
    sub: selectionSummary(b, selected, s) || undefined,
  };
  const ph: StatsRow[] = [];
  if (b.all.length) {
    ph.push({ key: "ph", mark: "cloud", count: b.all.length, label: pluralRu(b.all.length, "placeholder"), sub: "иконка есть, приложения нет" });
    const table: [keyof Buckets, StatsRow["mark"], string, string, string, string?][] = [
      ["miss", "miss", "miss", "нет в App Store", "поставим только отсюда", "miss"],
      ["cloud", "cloudok", "cloud", "есть в App Store", "можно загрузить с телефона", "cloud"],
      ["pending", "wait", "pending", "проверяем App Store", "ждём ответа магазина"],
      ["unknown", "q", "unknown", "App Store не проверен", "не удалось получить ответ"],
      ["noId", "q", "noid", "без данных App Store", "скачать не получится"],
      ["other", "accm", "oth", "под другим Apple ID", "нужен вход в другой Apple ID", "oth"],
      ["ent", "entm", "ent", "не из App Store", "по сертификату, скачать нельзя", "ent"],
    ];
    for (const [bucket, mark, key, label, sub, go] of table) {
      const n = b[bucket].length;
      if (n) ph.push({ key, mark, count: n, label, sub, tone: "sub", ...(go ? { go } : {}) });
    }
  }
  const rows: StatsRow[] = [];
  if (layout === "source") {
    const n = sourceApps?.length ?? 0;
    rows.push({ key: "all", mark: "inst", count: n, label: pluralRu(n, "app") + " на телефоне" }, selRow);
  } else if (layout === "pair") {
    const n = sourceApps?.length ?? 0;
    const onSource = new Set((sourceApps ?? []).map((a) => a.bundleId));
    rows.push({ key: "all", mark: "inst", count: n, label: pluralRu(n, "app") + " на источнике" });
    rows.push({ key: "have", mark: "inst", count: candidates.filter((c) => c.installed === true && onSource.has(c.bundleId)).length,
      label: "уже есть на получателе", sub: "их не трогаем" });
    rows.push(...ph);
    const absent = candidates.filter((c) => onSource.has(c.bundleId) && c.installed !== true && !c.targetPlaceholder).length;
    if (absent) rows.push({ key: "absent", mark: "gap", count: absent, label: "нет на получателе" });
    rows.push(selRow);
  } else {
    const a = (targetApps ?? []).filter((x) => !isPlaceholderApp(x)).length;
    if (a > 0) {
      const n = a + b.all.length;
      rows.push({ key: "all", mark: "inst", count: n, label: pluralRu(n, "app") + " на телефоне", ...(b.all.length ? { sub: "вместе с заглушками" } : {}) });
    }
    rows.push(...ph, selRow);
  }
  return { rows, buckets: b, selectedCount: s };
}

export interface PhoneViewInput {
  devices: readonly DeviceInfo[];
  roles: PhoneRoles;
  scans: Record<string, { apps: DeviceApp[] } | undefined>;
  scanStates: Record<string, ScanState | undefined>;
  candidates: readonly Candidate[];
  answers: StoreAnswers;
  selected: ReadonlySet<string>;
  account: Current;
  locked: boolean;
  previews: Record<string, string | undefined>;
}

export function buildPhoneView(input: PhoneViewInput): PhoneView {
  const { devices, roles, scans, scanStates } = input;
  const source = devices.find((d) => d.udid === roles.sourceId);
  const target = devices.find((d) => d.udid === roles.targetId);
  if (!source && !target) return { kind: "empty" };
  const layout: Layout = source && target ? "pair" : target ? "target" : "source";
  const present = [source, target].filter((d): d is DeviceInfo => !!d);
  const statuses = new Map(present.map((d) => [d.udid, phoneStatus(d, scans[d.udid]?.apps, scanStates[d.udid])]));
  const allReady = present.every((d) => statuses.get(d.udid)!.status === "ready");
  const stats = allReady
    ? phoneStatsRows({
        layout, candidates: input.candidates, answers: input.answers, selected: input.selected,
        sourceApps: source ? (scans[source.udid]?.apps ?? null) : null,
        targetApps: target ? (scans[target.udid]?.apps ?? null) : null,
      })
    : null;
  const card = (d: DeviceInfo, role: "source" | "target"): PhoneCard => {
    const st = statuses.get(d.udid)!;
    return {
      udid: d.udid, model: phoneModelLabel(d), name: d.name, ios: d.iosVersion, status: st.status,
      ...(st.error ? { error: st.error } : {}),
      ...(input.previews[d.udid] ? { preview: input.previews[d.udid] } : {}),
      account: st.status === "ready" ? phoneAccountBadge(scans[d.udid]?.apps ?? [], input.account, { compact: layout === "pair", locked: input.locked }) : null,
      dots: screenDots(role, layout, stats?.buckets ?? null),
    };
  };
  if (source && target) return { kind: "pair", source: card(source, "source"), target: card(target, "target"), stats: stats?.rows ?? null };
  const phone = (source ?? target)!;
  const role = source ? "source" : "target";
  const st = statuses.get(phone.udid)!.status;
  const chooser = showsRoleChooser(roles, scans[phone.udid]?.apps, st);
  return {
    kind: "single", phone: card(phone, role), role: chooser ? null : role, chooser,
    stats: chooser ? null : (stats?.rows ?? null),
    second: !chooser && !input.locked && st === "ready" ? role : null,
  };
}

export const appsVisible = (v: PhoneView): boolean => v.kind !== "empty" && !(v.kind === "single" && v.chooser) && v.stats !== null;
export const hidesStartDock = (v: PhoneView): boolean => v.kind === "empty" || (v.kind === "single" && v.chooser);
export const layoutOf = (v: PhoneView): Layout => (v.kind === "pair" ? "pair" : v.kind === "single" && v.role === "target" ? "target" : "source");
export const phonesOf = (v: PhoneView): PhoneCard[] => (v.kind === "pair" ? [v.source, v.target] : v.kind === "single" ? [v.phone] : []);

// ---- start bar ----

export interface StartBar {
  title: string;
  sub: string[];
  label: string;
  count: number | null;
  reason: boolean;
}

export interface StartBarInput {
  view: PhoneView;
  appsVisible: boolean;
  selectedCount: number;
  total: number;
  launchApps: readonly Candidate[];
  account: Current;
  autoLogout: boolean;
  tooMany: boolean;
  scanning: boolean;
  appReading: boolean;
  hasTarget: boolean;
  targetAccessible: boolean;
  targetRead: boolean;
  authenticating: boolean;
  preferenceSaving: boolean;
  pendingPlaceholderCheck: boolean;
}

const READING: [string, string[]] = ["Читаем приложения…", ["Это займёт несколько секунд."]];

function startReason(i: StartBarInput): [string, string[]] | null {
  const phones = phonesOf(i.view);
  if (i.tooMany) return ["", ["Подключено больше двух iPhone.", "Оставьте старый и новый телефон."]];
  if (i.view.kind === "empty") return ["iPhone не подключён", ["Подключите iPhone кабелем и разблокируйте его."]];
  if (i.scanning) return ["", ["Ищем подключённые iPhone…"]];
  if (i.appReading) return READING;
  if (!i.appsVisible) {
    if (phones.some((p) => p.status === "untrusted")) return ["Список приложений не прочитан", ["Разблокируйте iPhone и нажмите «Доверять»."]];
    if (phones.some((p) => p.status === "error")) return ["Список приложений не прочитан", ["Перечитайте телефон и попробуйте снова."]];
    return READING;
  }
  if (!i.hasTarget) return ["", ["Подключите новый iPhone.", "Установим на него отмеченные приложения."]];
  if (!i.targetAccessible) return ["", ["Разблокируйте новый iPhone и нажмите «Доверять»."]];
  if (!i.targetRead) return READING;
  if (i.authenticating) return ["", ["Идёт вход в Apple ID.", "Кнопка станет доступна после входа."]];
  if (i.preferenceSaving) return ["", ["Сохраняем настройку выхода из аккаунта…"]];
  if (i.selectedCount === 0) return ["", ["Отметьте приложения в списке."]];
  if (i.pendingPlaceholderCheck) return ["", ["Проверяем, какие приложения есть в App Store.", "Кнопка станет доступна после ответа."]];
  return null;
}

function launchLines(i: StartBarInput): string[] {
  const current = signedIn(i.account) ? i.account : null;
  const groups = groupAppsByAccount([...i.launchApps], current);
  const nameOf = (account: PurchaseAccount | null) =>
    !account ? "текущего Apple ID" : sameAccount(account, current) && current?.email ? current.email : accountLabelOrOther(account);
  const others = groups.filter((g) => g.account && !sameAccount(g.account, current));
  if (groups.length > 1 && others.length) {
    return [groups.map((g) => g.apps.length + " под " + nameOf(g.account)).join(" · ") + ".", "Попросим войти в нужный Apple ID перед частью другого аккаунта."];
  }
  if (others.length) return ["Эти приложения скачивали под " + nameOf(others[0].account) + ".", "Попросим войти в этот Apple ID перед установкой."];
  if (!current) return ["Потребуется вход в Apple ID.", "Предложим его при нажатии."];
  const e = current.email || "текущего Apple ID";
  const l = i.autoLogout ? "После установки выйдем из аккаунта." : "Вход в аккаунт сохранится.";
  if (i.view.kind === "pair") return ["С " + i.view.source.model + " на " + i.view.target.model + " под " + e + ".", l];
  return ["Установим из покупок " + e + ".", l];
}

export function startBarView(i: StartBarInput): StartBar {
  const r = startReason(i);
  const n = i.selectedCount;
  return {
    title: r?.[0] || (n > 0 ? "Выбрано " + n + " из " + i.total : "Ничего не выбрано"),
    sub: r ? r[1] : launchLines(i),
    label: n === 0 ? "Выберите приложения" : i.pendingPlaceholderCheck ? "Проверяем App Store…" : "Скачать и установить",
    count: n > 0 && !i.pendingPlaceholderCheck ? n : null,
    reason: r !== null,
  };
}

export function canStart(i: StartBarInput): boolean {
  return !i.pendingPlaceholderCheck && !i.authenticating && !i.preferenceSaving && !i.tooMany && i.targetAccessible &&
    i.targetRead && !i.scanning && !i.appReading && i.selectedCount > 0 && i.appsVisible;
}

// ---- application list ----

export interface ListFilters {
  frozenViewIds: string[] | null;
  onlySelected: boolean;
  selectionViewIds: string[];
  storeOnlyMissing: boolean;
  query: string;
}

export const NO_FILTERS: ListFilters = { frozenViewIds: null, onlySelected: false, selectionViewIds: [], storeOnlyMissing: false, query: "" };

export interface RunTagView {
  kind: string;
  text: string;
  why: string | null;
  bar: number | "ind" | null;
  spin: boolean;
  tone: "ok" | "muted" | "err" | "warn" | null;
  note?: string;
}

export interface AppCard {
  id: string;
  hueId?: string;
  name: string;
  selected: boolean;
  certificate: boolean;
  tag: { text: string; store?: "miss" | "store" } | null;
  tip: { kind: "ent" | "acc" | "miss" | "ok"; text: string; lines: string[] } | null;
  badge: "ent" | "miss" | "cloud" | null;
  saved: boolean;
  run?: RunTagView;
}

export type SectionKind = "miss" | "unk" | "cloud" | "check" | "noid" | "other" | "oth" | "ent";

export interface ListSection {
  key: string;
  kind: SectionKind;
  cards: AppCard[];
  selectIds: string[];
  allSelected: boolean;
  retry: boolean;
  title: string;
  lines: string[];
  go?: string;
  email?: string;
  account?: { state: "ok" | "login"; expected: PurchaseAccount | null };
}

export interface ListView {
  layout: Layout;
  grouped: boolean;
  total: number;
  groups: ListSection[] | null;
  cards: AppCard[];
  empty: { title: string; lines: string[]; makeSource?: boolean } | null;
  chips: { key: string; label: string; count: number; title?: string }[];
  active: string | null;
  selectAllIds: string[];
  canSelectMissing: boolean;
  selectedCount: number;
}

export function visibleCandidates(candidates: readonly Candidate[], f: ListFilters, answers: StoreAnswers): Candidate[] {
  if (f.frozenViewIds) {
    const byId = new Map(candidates.map((c) => [c.bundleId, c]));
    return f.frozenViewIds.map((id) => byId.get(id)).filter((c): c is Candidate => !!c);
  }
  const q = f.query.trim().toLocaleLowerCase("ru");
  const chosen = new Set(f.selectionViewIds);
  return candidates.filter(
    (c) =>
      (!f.onlySelected || chosen.has(c.bundleId)) &&
      (!f.storeOnlyMissing || isMissingFromStore(c, answers)) &&
      (q === "" || c.name.toLocaleLowerCase("ru").includes(q)),
  );
}

export const activeChip = (f: ListFilters): string | null => (f.frozenViewIds ? null : f.onlySelected ? "sel" : f.storeOnlyMissing ? "miss" : "all");

export function usesSections(layout: Layout, rows: readonly Candidate[]): boolean {
  return layout !== "source" && rows.some((c) => c.installed !== true && (c.targetPlaceholder || c.otherAccount || c.certificateBased));
}

export function sectionKey(c: Candidate, answers: StoreAnswers): string {
  if (c.certificateBased) return "ent";
  if (c.otherAccount) return "oth:" + accountKey(purchaseAccountOf(c));
  if (c.targetPlaceholder) {
    const v = storeVerdict(c, answers);
    if (c.accountUnknown && v !== "store") return "unk";
    return ({ miss: "miss", store: "cloud", noid: "noid" } as Record<Verdict, string>)[v] ?? "check";
  }
  return "other";
}

export function cardTagAndTip(c: Candidate, answers: StoreAnswers, grouped: boolean): Pick<AppCard, "tag" | "tip" | "badge"> {
  if (c.certificateBased) {
    return { tag: null, badge: "ent",
      tip: { kind: "ent", text: "Корп. сертификат", lines: ["Установлено по корпоративному сертификату, а не из App Store.", "Скачать через программу нельзя."] } };
  }
  const v = storeVerdict(c, answers);
  const badge = c.targetPlaceholder ? (v === "miss" ? "miss" : "cloud") : v === "miss" ? "miss" : null;
  if (c.otherAccount) {
    return { tag: null, badge,
      tip: { kind: "acc", text: "Другой Apple ID", lines: ["Его скачивали под другим Apple ID.", "Поставить получится только после входа в тот аккаунт."] } };
  }
  if (c.targetPlaceholder && v === "miss") {
    return { tag: grouped ? null : verdictTag(v), badge,
      tip: { kind: "miss", text: "Через программу", lines: ["Приложение удалили из App Store.", "Скачаем его из прежних покупок вашего Apple ID и поставим по кабелю."] } };
  }
  if (c.targetPlaceholder && v === "store") {
    return { tag: grouped ? null : verdictTag(v), badge,
      tip: { kind: "ok", text: "Можно с телефона",
        lines: ["Похоже, iPhone сгрузил его сам: в настройках включено «Сгружать неиспользуемые».", "Найдите иконку на телефоне и нажмите на неё. Приложение загрузится."] } };
  }
  return { tag: verdictTag(v), tip: null, badge };
}

const SECTION_ORDER: SectionKind[] = ["miss", "unk", "cloud", "check", "noid", "other", "oth", "ent"];

export interface ListViewInput {
  layout: Layout;
  rows: readonly Candidate[];
  visible: readonly Candidate[];
  selected: ReadonlySet<string>;
  answers: StoreAnswers;
  storeChecking: boolean;
  account: Current;
  libraryAddedIds: ReadonlySet<string>;
  savedIds: ReadonlySet<string>;
  filters: ListFilters;
  recipient: PurchaseAccount | null;
}

function sectionText(kind: SectionKind, s: ListSection, members: Candidate[], i: ListViewInput): Pick<ListSection, "title" | "lines" | "go" | "retry"> {
  switch (kind) {
    case "miss":
      return { title: "Нет в App Store", lines: ["Их нет ни в российском, ни в американском App Store.", "Поставить можно только через программу, поэтому мы отметили их сразу."], go: "miss", retry: false };
    case "cloud":
      return { title: "Есть в App Store", lines: ["Скорее всего, iPhone сгрузил их сам, чтобы освободить место.", "Нажмите на иконку на телефоне, и приложение загрузится. Или отметьте здесь."], go: "cloud", retry: false };
    case "check":
      return members.some((c) => storeVerdict(c, i.answers) === "pending")
        ? { title: "Проверяем App Store", lines: ["Ищем их в российском и американском App Store."], retry: false }
        : { title: "App Store не ответил", lines: ["Не удалось узнать, есть ли они в App Store."], retry: !i.storeChecking };
    case "noid":
      return { title: "Без данных App Store", lines: ["О них нет сведений из App Store.", "Скачать их через программу не получится."], retry: false };
    case "oth": {
      const inAccount = s.account?.state === "ok";
      const lines = ["Их скачивали под другим аккаунтом, например служебным аккаунтом банка."];
      if (inAccount) lines.push("Вход в этот аккаунт выполнен.");
      else lines.push("Поставить получится, только если войти в него." + (s.selectIds.some((id) => i.selected.has(id)) ? "" : " Поэтому мы их не отметили."));
      return { title: "Под другим Apple ID", lines, go: "oth", retry: false };
    }
    case "unk": {
      const note = foreignStorefrontNote(members, dominantStorefront(i.rows));
      return { title: "Аккаунт неизвестен", retry: false,
        lines: ["iPhone не сохранил, с какого Apple ID их ставили.", ...(note ? [note] : []), "Поставим под текущим входом. Если Apple откажет — войдите в Apple ID, с которого ставили."] };
    }
    case "ent":
      return { title: "Установлено не из App Store", lines: ["Их ставили по корпоративному сертификату организации.", "Скачать через программу нельзя: обратитесь туда, где ставили раньше."], go: "ent", retry: false };
    default: {
      if (members.length && members.every((c) => i.libraryAddedIds.has(c.bundleId))) {
        const r = i.recipient;
        const lines = r && members.every((c) => accountKey(purchaseAccountOf(c)) === accountKey(r))
          ? ["Проверим покупку в Apple ID этого iPhone и поставим.", "Apple ID: " + accountLabelOrOther(r) + "."]
          : [];
        return { title: "Из библиотеки", lines, retry: false };
      }
      return { title: "Нет на телефоне", lines: [], retry: false };
    }
  }
}

export function buildListView(i: ListViewInput): ListView {
  const rows = i.rows.filter((c) => c.installed !== true);
  const shown = i.visible.filter((c) => c.installed !== true);
  const grouped = usesSections(i.layout, rows);
  const selectable = (c: Candidate) => c.installed !== true && !c.certificateBased;
  const cardOf = (c: Candidate): AppCard => ({
    id: c.bundleId, ...(c.catalogKey ? { hueId: c.catalogKey } : {}), name: c.name, selected: i.selected.has(c.bundleId), certificate: !!c.certificateBased,
    ...cardTagAndTip(c, i.answers, grouped), saved: i.savedIds.has(c.bundleId),
  });
  const current = signedIn(i.account) ? i.account : null;
  let groups: ListSection[] | null = null;
  if (grouped) {
    const byKey = new Map<string, Candidate[]>();
    for (const c of shown) {
      addTo(byKey, sectionKey(c, i.answers), c);
    }
    groups = [...byKey.entries()].map(([key, members]) => {
      const kind = (key.startsWith("oth:") ? "oth" : key) as SectionKind;
      const selectIds = kind === "ent" ? [] : members.filter(selectable).map((c) => c.bundleId);
      const s: ListSection = {
        key, kind, cards: members.map(cardOf), selectIds,
        allSelected: selectIds.length > 0 && selectIds.every((id) => i.selected.has(id)),
        retry: false, title: "", lines: [],
      };
      if (kind === "oth") {
        const expected = purchaseAccountOf(members[0]);
        const same = sameAccount(expected, current);
        s.email = same && current?.email ? current.email : accountLabelOrOther(expected);
        s.account = { state: same ? "ok" : "login", expected };
      }
      const text = sectionText(kind, s, members, i);
      return { ...s, ...text, ...(text.go ? {} : { go: undefined }) };
    });
    groups.sort((a, b) => SECTION_ORDER.indexOf(a.kind) - SECTION_ORDER.indexOf(b.kind));
  }
  const missCount = rows.filter((c) => isMissingFromStore(c, i.answers)).length;
  const chips: ListView["chips"] = [{ key: "all", label: "Все", count: rows.length }];
  if (!grouped) chips.push({ key: "miss", label: "Нет в App Store", count: missCount, title: "Нет ни в российском, ни в американском App Store" });
  chips.push({ key: "sel", label: "Отмеченные", count: i.selected.size });
  let empty: ListView["empty"] = null;
  if (rows.length === 0) {
    empty = i.layout === "source"
      ? { title: "Список приложений пуст", lines: ["На этом iPhone не найдены установленные приложения."] }
      : { title: "Все приложения на месте", lines: ["На этом iPhone нет заглушек и недостающих приложений."], ...(i.layout === "target" ? { makeSource: true } : {}) };
  } else if (shown.length === 0) {
    if (i.filters.onlySelected && i.filters.selectionViewIds.length === 0) {
      empty = { title: "Ничего не отмечено", lines: ["Переключитесь на «Все», чтобы отметить приложения."] };
    } else if (i.filters.frozenViewIds && i.visible.length > 0) {
      empty = { title: "Уже на этом iPhone", lines: [i.visible.length === 1 ? "Это приложение уже установлено." : "Эти приложения уже установлены.", "Нажмите «Все», чтобы увидеть остальные."] };
    } else {
      empty = { title: "Ничего не найдено", lines: ["Измените запрос или фильтр."] };
    }
  }
  return {
    layout: i.layout, grouped, total: rows.length, groups, cards: grouped ? [] : shown.map(cardOf), empty, chips,
    active: activeChip(i.filters),
    selectAllIds: shown.filter(selectable).map((c) => c.bundleId),
    canSelectMissing: !i.storeChecking && rows.some((c) => selectable(c) && isMissingFromStore(c, i.answers)),
    selectedCount: i.selected.size,
  };
}

export const sectionElementId = (key: string): string => "tk-sec-" + key.replace(/[^A-Za-z0-9-]/g, "-");

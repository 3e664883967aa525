// Russian counted nouns, file sizes and the keyboard-layout check, shared by every page.

const FORMS = {
  app: ["приложение", "приложения", "приложений"],
  placeholder: ["заглушка", "заглушки", "заглушек"],
  account: ["аккаунт", "аккаунта", "аккаунтов"],
} as const;

export type PluralNoun = keyof typeof FORMS;

// The word alone, without the number: 1 / 2 to 4 / otherwise, 11 to 14 always "many".
export function pluralRu(n: number, noun: PluralNoun): string {
  const [one, few, many] = FORMS[noun];
  const whole = Math.abs(Math.trunc(n));
  const h = whole % 100;
  const g = whole % 10;
  if (h >= 11 && h <= 14) return many;
  if (g === 1) return one;
  if (g >= 2 && g <= 4) return few;
  return many;
}

// Binary units throughout; a size that rounds up to 1024 МБ is shown in ГБ.
export function formatSize(bytes: number): string {
  const m = bytes / 1048576;
  if (m >= 1024) return (m / 1024).toFixed(1).replace(".", ",") + " ГБ";
  return Math.max(1, Math.round(m)) + " МБ";
}

export const hasCyrillic = (text: string): boolean => /[а-яё]/i.test(text);

// Product types as the phone reports them, with their marketing names; the
// order is the order in which a name search answers.
const MODELS: readonly (readonly [string, string])[] = [
  ["iPhone8,1", "iPhone 6s"], ["iPhone8,2", "iPhone 6s Plus"], ["iPhone8,4", "iPhone SE"],
  ["iPhone9,1", "iPhone 7"], ["iPhone9,3", "iPhone 7"], ["iPhone9,2", "iPhone 7 Plus"], ["iPhone9,4", "iPhone 7 Plus"],
  ["iPhone10,1", "iPhone 8"], ["iPhone10,4", "iPhone 8"], ["iPhone10,2", "iPhone 8 Plus"], ["iPhone10,5", "iPhone 8 Plus"],
  ["iPhone10,3", "iPhone X"], ["iPhone10,6", "iPhone X"],
  ["iPhone11,2", "iPhone XS"], ["iPhone11,4", "iPhone XS Max"], ["iPhone11,6", "iPhone XS Max"], ["iPhone11,8", "iPhone XR"],
  ["iPhone12,1", "iPhone 11"], ["iPhone12,3", "iPhone 11 Pro"], ["iPhone12,5", "iPhone 11 Pro Max"],
  ["iPhone12,8", "iPhone SE (2-го поколения)"],
  ["iPhone13,1", "iPhone 12 mini"], ["iPhone13,2", "iPhone 12"], ["iPhone13,3", "iPhone 12 Pro"], ["iPhone13,4", "iPhone 12 Pro Max"],
  ["iPhone14,2", "iPhone 13 Pro"], ["iPhone14,3", "iPhone 13 Pro Max"], ["iPhone14,4", "iPhone 13 mini"], ["iPhone14,5", "iPhone 13"],
  ["iPhone14,6", "iPhone SE (3-го поколения)"], ["iPhone14,7", "iPhone 14"], ["iPhone14,8", "iPhone 14 Plus"],
  ["iPhone15,2", "iPhone 14 Pro"], ["iPhone15,3", "iPhone 14 Pro Max"], ["iPhone15,4", "iPhone 15"], ["iPhone15,5", "iPhone 15 Plus"],
  ["iPhone16,1", "iPhone 15 Pro"], ["iPhone16,2", "iPhone 15 Pro Max"],
  ["iPhone17,1", "iPhone 16 Pro"], ["iPhone17,2", "iPhone 16 Pro Max"], ["iPhone17,3", "iPhone 16"], ["iPhone17,4", "iPhone 16 Plus"],
  ["iPhone17,5", "iPhone 16e"],
  ["iPhone18,1", "iPhone 17 Pro"], ["iPhone18,2", "iPhone 17 Pro Max"], ["iPhone18,3", "iPhone 17"], ["iPhone18,4", "iPhone Air"],
  ["iPhone18,5", "iPhone 17e"],
  ["iPhone19,2", "iPhone 18 Pro"], ["iPhone19,3", "iPhone 18 Pro Max"], ["iPhone19,7", "iPhone 18 Pro Max"],
];
const MODEL_NAMES = new Map(MODELS);

type ModelRef = string | { model?: string | null } | null | undefined;
const productType = (ref: ModelRef): string => (typeof ref === "string" ? ref : (ref?.model ?? ""));

export function phoneModelName(ref: ModelRef): string {
  const type = productType(ref);
  if (!type) return "iPhone";
  return MODEL_NAMES.get(type) ?? type;
}

// Cards and reports never show a raw product type.
export function phoneModelLabel(ref: ModelRef): string {
  const type = productType(ref);
  return MODEL_NAMES.get(type) ?? "iPhone";
}

export const isKnownModel = (type: string): boolean => MODEL_NAMES.has(type);

export function modelsMatchingName(query: string): string[] {
  const q = query.trim().toLowerCase().replace(/\s+/g, " ");
  if (q.length < 3) return [];
  return MODELS.filter(([, name]) => name.toLowerCase().includes(q)).map(([type]) => type);
}

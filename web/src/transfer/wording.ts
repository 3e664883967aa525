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

export function formatSize(bytes: number): string {
  const m = bytes / 1048576;
  if (m >= 1024) return (m / 1024).toFixed(1).replace(".", ",") + " ГБ";
  return Math.max(1, Math.round(m)) + " МБ";
}

export const hasCyrillic = (text: string): boolean => /[а-яё]/i.test(text);

// Russian counted nouns, sizes and the keyboard-layout check.

const FORMS = {
  app: ["приложение", "приложения", "приложений"],
  placeholder: ["заглушка", "заглушки", "заглушек"],
} as const;

export function pluralRu(n: number, noun: keyof typeof FORMS): string {
  const [one, few, many] = FORMS[noun];
  const h = Math.abs(n) % 100;
  const g = Math.abs(n) % 10;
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

// Long addresses are cut in the middle so the domain and the two characters
// before "@" stay readable.
export function shortenEmail(text: string, max = 24): string {
  const chars = Array.from(text);
  if (chars.length <= max) return text;
  const at = chars.lastIndexOf("@");
  const tail = at > 0 ? Math.min(chars.length - at + 2, max - 6) : Math.floor(max / 2);
  const head = max - tail - 1;
  return chars.slice(0, head).join("") + "…" + chars.slice(chars.length - tail).join("");
}

import { describe, expect, it } from "vitest";
import { formatSize, hasCyrillic, pluralRu } from "./wording";

describe("wording", () => {
  it.each([
    [[1, 21, 101], "приложение"],
    [[2, 3, 4, 22], "приложения"],
    [[0, 5, 11, 12, 14, 111], "приложений"],
  ])("counts %j as %s", (ns, form) => {
    for (const n of ns) expect(pluralRu(n, "app")).toBe(form);
  });

  it.each([
    [1073741824, "1,0 ГБ"],
    [1072693248, "1023 МБ"],
    [0, "1 МБ"],
    [10240, "1 МБ"],
  ])("sizes %d bytes as %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it("spots Russian letters only", () => {
    expect(hasCyrillic("pass Ёж")).toBe(true);
    expect(hasCyrillic("pass-123!")).toBe(false);
  });
});

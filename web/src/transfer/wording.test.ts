import { describe, expect, it } from "vitest";
import { formatSize, hasCyrillic, modelsMatchingName, phoneModelLabel, phoneModelName, pluralRu } from "./wording";

describe("pluralRu", () => {
  it.each<[number, string, string]>([
    [1, "app", "приложение"], [21, "app", "приложение"], [101, "app", "приложение"],
    [2, "app", "приложения"], [4, "app", "приложения"], [22, "app", "приложения"],
    [0, "app", "приложений"], [5, "app", "приложений"], [11, "app", "приложений"], [12, "app", "приложений"],
    [14, "app", "приложений"], [111, "app", "приложений"], [112, "app", "приложений"],
    [21, "account", "аккаунт"], [22, "account", "аккаунта"], [25, "account", "аккаунтов"],
    [3, "placeholder", "заглушки"],
  ])("%i %s → %s", (n, noun, want) => {
    expect(pluralRu(n, noun as "app")).toBe(want);
  });
});

describe("formatSize", () => {
  it.each<[number, string]>([
    [1073741824, "1,0 ГБ"],
    [1072693248, "1023 МБ"],
    [0, "1 МБ"],
    [10240, "1 МБ"],
    [300 * 1048576, "300 МБ"],
    [2.25 * 1073741824, "2,3 ГБ"],
    [1023.6 * 1048576, "1024 МБ"],
  ])("%i bytes", (bytes, want) => expect(formatSize(bytes)).toBe(want));
});

describe("hasCyrillic", () => {
  it("spots Russian letters only", () => {
    expect(hasCyrillic("pass Ёж")).toBe(true);
    expect(hasCyrillic("pass-123!")).toBe(false);
  });
});

describe("phone models", () => {
  it.each<[string | { model: string }, string, string]>([
    ["iPhone14,6", "iPhone SE (3-го поколения)", "iPhone SE (3-го поколения)"],
    [{ model: "iPhone19,7" }, "iPhone 18 Pro Max", "iPhone 18 Pro Max"],
    ["iPhone99,1", "iPhone99,1", "iPhone"],
    [{ model: "" }, "iPhone", "iPhone"],
  ])("%j", (ref, name, label) => {
    expect(phoneModelName(ref)).toBe(name);
    expect(phoneModelLabel(ref)).toBe(label);
  });

  it.each<[string, string[]]>([
    ["se", []],
    ["  iPhone  SE ", ["iPhone8,4", "iPhone12,8", "iPhone14,6"]],
    ["e 16", ["iPhone17,1", "iPhone17,2", "iPhone17,3", "iPhone17,4", "iPhone17,5"]],
    ["air", ["iPhone18,4"]],
  ])("search %j", (q, want) => expect(modelsMatchingName(q)).toEqual(want));
});

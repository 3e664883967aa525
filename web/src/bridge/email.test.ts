import { describe, expect, it } from "vitest";
import { shortenEmail } from "./email";

describe("shortenEmail", () => {
  it.each([
    // [text, max, expected]
    ["short@mail.ru", 24, "short@mail.ru"],
    ["a".repeat(24), 24, "a".repeat(24)],
    // 30 characters, "@" at 16: tail = min(30 - 16 + 2, 18) = 16, head = 7
    ["verylongaddres12@example.com.x", 24, "verylon…12@example.com.x"],
    // no "@": first 11 and last 12 characters
    ["abcdefghijklmnopqrstuvwxyz0123", 24, "abcdefghijk…stuvwxyz0123"],
    // "@" first: counts as none
    ["@bcdefghijklmnopqrstuvwxyz0123", 24, "@bcdefghijk…stuvwxyz0123"],
    // a long domain is capped at max - 6
    ["ab@" + "d".repeat(40), 24, "ab@dd…" + "d".repeat(18)],
  ])("%s (max %i)", (text, max, expected) => {
    const out = shortenEmail(text, max);
    expect(out).toBe(expected);
    if (text.length > max) expect(Array.from(out).length).toBe(max);
  });

  it("keeps the two characters before @ and the whole domain when the limit allows", () => {
    const out = shortenEmail("firstname.lastname@mail.ru");
    expect(out).toBe("firstname.las…me@mail.ru");
    expect(out.split("…").length).toBe(2);
  });

  it("counts characters, not UTF-16 units", () => {
    const cyr = "пользователь.почты@почта.рф";
    expect(Array.from(shortenEmail(cyr, 20)).length).toBe(20);
  });
});

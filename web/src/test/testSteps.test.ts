import { describe, expect, it } from "vitest";
import { TestEnded, testSteps } from "./testSteps";

describe("test steps", () => {
  it("a body that outlives its test stops at its next step, after the clean-up waited for the one under way", async () => {
    const steps = testSteps();
    steps.begin();
    const seen: string[] = [];
    let release!: () => void;
    const body = (async () => {
      await steps.step(() => new Promise<void>((r) => (release = r)));
      seen.push("after the step");
      await steps.step(async () => void seen.push("next step"));
    })();
    const ended = steps.end().then(() => seen.push("clean-up"));
    release();
    await expect(body).rejects.toBeInstanceOf(TestEnded);
    await ended;
    expect(seen).toEqual(["clean-up"]);
    // the next test starts afresh
    steps.begin();
    await expect(steps.step(async () => 1)).resolves.toBe(1);
  });
});

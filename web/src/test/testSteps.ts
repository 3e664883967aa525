// A test that runs past its time limit is failed while its body goes on in
// the background, where it would change what the next test sees. A body that
// makes its waits through these steps stops at its next step once the test
// has ended, and the clean-up waits for the step under way first.

// The real clock, taken before any test puts in fake timers.
const realTimeout = globalThis.setTimeout;

export class TestEnded extends Error {
  constructor() {
    super("the test has already ended");
  }
}

export function testSteps() {
  let ended = false;
  let under: Promise<unknown> = Promise.resolve();
  const check = () => {
    if (ended) throw new TestEnded();
  };
  return {
    // In beforeEach.
    begin() {
      ended = false;
      under = Promise.resolve();
    },
    // In afterEach, before the clean-up: at most `limitMs` for the step under way.
    async end(limitMs = 30_000): Promise<void> {
      ended = true;
      await Promise.race([under, new Promise((r) => realTimeout(r, limitMs))]);
    },
    step<T>(run: () => PromiseLike<T>): Promise<T> {
      check();
      // act() answers a thenable, not a whole promise.
      const p = Promise.resolve(run());
      under = p.catch(() => undefined);
      return p.then((v) => {
        check();
        return v;
      });
    },
  };
}

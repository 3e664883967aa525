import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The test run's workers. ctest runs other tests beside this one (native ones
// and windows, each with its own processes): vitest takes half of the test
// jobs the run was given (TAMRISK_TEST_JOBS), or half of the processors when
// it was given none. The config runs in Node, whose types the front end does
// not load; Node's navigator counts the processors as os.availableParallelism().
const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;
const jobs = /^[1-9][0-9]{0,3}$/.test(env.TAMRISK_TEST_JOBS ?? "") ? Number(env.TAMRISK_TEST_JOBS) : navigator.hardwareConcurrency;
const workers = Math.max(1, Math.floor(jobs / 2));

// The window embeds dist/ at build time; the development server is the one the
// development policy admits (loopback, port 5174).
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: { outDir: "dist", emptyOutDir: true, assetsInlineLimit: 0, modulePreload: { polyfill: false } },
  server: { host: "127.0.0.1", port: 5174, strictPort: true },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    testTimeout: 60000,
    maxWorkers: workers,
    // A worker that ends its files on a loaded machine is let finish rather
    // than reported as stuck.
    teardownTimeout: 120_000,
  },
});

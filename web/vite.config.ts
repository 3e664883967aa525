import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The window embeds dist/ at build time; the development server is the one the
// development policy admits (loopback, port 5174).
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: { outDir: "dist", emptyOutDir: true, assetsInlineLimit: 0, modulePreload: { polyfill: false } },
  server: { host: "127.0.0.1", port: 5174, strictPort: true },
  test: { environment: "jsdom", include: ["src/**/*.test.{ts,tsx}"], setupFiles: ["src/test/setup.ts"], testTimeout: 60000 },
});

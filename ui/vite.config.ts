import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { readFileSync } from "node:fs";

// The pages carry the application version they were built with, read from the project definition.
const project = readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8");
const version = /project\(tolvex VERSION ([0-9.]+)/.exec(project)?.[1] ?? "0.0.0";

export default defineConfig({
  plugins: [react()],
  define: { __PAGES_VERSION__: JSON.stringify(version) },
  base: "./",
  build: { outDir: "dist", emptyOutDir: true, sourcemap: false, chunkSizeWarningLimit: 2000 },
  test: {
    environment: "node",
    include: ["src/**/*.test.{ts,tsx}"],
    // A limit for slow shared machines, not a measurement.
    testTimeout: 20_000,
  },
});

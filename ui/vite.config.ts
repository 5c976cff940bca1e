import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  base: "./",
  build: { outDir: "dist", emptyOutDir: true, sourcemap: false },
  test: {
    environment: "node",
    include: ["src/**/*.test.{ts,tsx}"],
  },
});

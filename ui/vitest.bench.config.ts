import { defineConfig } from "vitest/config";

// Benchmarks of the page in the real app, run by hand (npx vitest run --config vitest.bench.config.ts);
// never part of the tests.
export default defineConfig({
  test: {
    environment: "node",
    include: ["bench/**/*.ts"],
    testTimeout: 600_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});

import { defineConfig } from "vitest/config";

// End-to-end checks in the real app under Xvfb, driven through its test hook.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/app/**/*.test.ts"],
    testTimeout: 120_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});

import { defineConfig } from "vitest/config";

// End-to-end checks in the real app under Xvfb, driven through its test hook.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/app/**/*.test.ts"],
    testTimeout: 120_000,
    hookTimeout: 120_000,
    // Every app run has its own Xvfb, session bus, keyring and home, so files run side by side; a few
    // at a time, as each run is a whole desktop app (ctest reserves as many processors).
    fileParallelism: true,
    maxWorkers: Number(process.env.CORVANE_APP_WORKERS || 3),
    minWorkers: 1,
  },
});

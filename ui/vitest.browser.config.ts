import { defineConfig } from "vitest/config";

// The built page in Debian's chromium, served over loopback HTTP with the start page's policy.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/browser/**/*.test.ts"],
    // Files run side by side as ctest tests (ui/CMakeLists.txt), each chromium sharing the cores.
    testTimeout: 120_000,
    hookTimeout: 120_000,
    fileParallelism: false,
    // A loaded machine can take seconds where an idle one takes milliseconds.
    expect: { poll: { timeout: 10_000 } },
  },
});

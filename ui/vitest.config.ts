import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// Unit and timeline tests in a DOM; the browser and real-app suites have their own configs.
export default defineConfig({
  plugins: [react()],
  test: {
    environment: "jsdom",
    globals: true,
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    setupFiles: ["tests/support/unitSetup.ts"],
    // Timelines render the whole page; a loaded machine can take seconds where an idle one takes ms.
    testTimeout: 20_000,
  },
});

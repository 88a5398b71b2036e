import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// The shell embeds exactly four files: the start page, the logo, one script and one style sheet.
// Each CMake build writes them into a directory of its own (CORVANE_UI_DIST); by hand, into dist.
export default defineConfig({
  plugins: [react()],
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  // Non-ASCII characters written as escapes keep the script 8-bit, so the web view holds its
  // source at one byte per character instead of two.
  esbuild: { charset: "ascii" },
  build: {
    outDir: process.env.CORVANE_UI_DIST || "dist",
    emptyOutDir: true,
    target: "es2022",
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
});

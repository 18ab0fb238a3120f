import { defineConfig } from "vite";
import { resolve } from "node:path";

// The pages run in Qt WebEngine 6.4 (Chromium 102). Everything shared by both
// pages (page library, React, Zod) goes into one chunk so each page loads
// exactly its own script, the shared script and its style sheet.
export default defineConfig({
  base: "/",
  oxc: { jsx: { runtime: "automatic", importSource: "react" } },
  build: {
    target: "chrome102",
    outDir: process.env.QUORVINEL_UI_OUT ?? resolve(import.meta.dirname, "dist"),
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, "index.html"),
        prompter: resolve(import.meta.dirname, "prompter.html"),
      },
      output: {
        manualChunks(id: string) {
          if (id.includes("node_modules") || id.includes("/src/shared/")) return "useLatest";
          return undefined;
        },
      },
    },
  },
});

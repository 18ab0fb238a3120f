import { defineConfig } from "vite";
import { resolve } from "node:path";

// The pages run in Qt WebEngine 6.4 (Chromium 102). What both pages use (React,
// Zod, most of the page library) goes into one shared chunk; what only one
// page uses stays in that page's script, so neither page loads and evaluates
// the other's code at start-up. Each page loads exactly its own script, the
// shared script and its style sheet.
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
        codeSplitting: {
          groups: [{ name: "useLatest", minShareCount: 2 }],
        },
      },
    },
  },
});

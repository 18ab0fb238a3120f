// Builds the React floor pages with the pages' own React and build settings
// (run from ui/, whose node_modules it uses).
import { resolve } from "node:path";

const here = import.meta.dirname;
const modules = resolve(here, "../../ui/node_modules");

export default {
  root: here,
  base: "/",
  logLevel: "warn",
  oxc: { jsx: { runtime: "automatic", importSource: "react" } },
  resolve: { alias: { react: resolve(modules, "react"), "react-dom": resolve(modules, "react-dom") } },
  build: {
    target: "chrome102",
    outDir: process.env.FLOOR_OUT,
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: { main: resolve(here, "index.html"), prompter: resolve(here, "prompter.html") },
      output: { codeSplitting: { groups: [{ name: "shared", minShareCount: 2 }] } },
    },
  },
};

// How much of our start-up the pages' runtime and content cost by themselves:
// the bare web-engine program (bench/bare_webengine.cpp) started with three
// page sets in turn, each with fresh folders under a private Xvfb:
//   trivial  its own one-line pages (the yardstick of bench/startup.mjs);
//   react    React 19 rendering one line (bench/floor/, built here with the
//            pages' own React and build settings);
//   content  a copy of what our two pages show once started (their DOM and
//            style sheets, taken from the real program), with no script.
// Each counts as started when both pages have loaded; the react pages have
// rendered by then. Neither floor includes the other, nor any of our own
// code: what ours costs above "trivial" cannot be less than either.
//
//   node bench/startup_floor.mjs [rounds] [--qt-default-renderer]
//   (after building ours into build/)
//
// The bare program gets the software renderer that ours picks on a software
// OpenGL (as under Xvfb), unless --qt-default-renderer.
import { spawnSync } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { launch, repoRoot, startX } from "../ui/e2e/harness.mjs";
import { buildBare, buildDir, median, runBare } from "./startup_common.mjs";

const argv = process.argv.slice(2);
const rounds = Number(argv.find((a) => /^\d+$/.test(a)) ?? 10);
const software = !argv.includes("--qt-default-renderer");

buildBare();
const work = mkdtempSync(join(tmpdir(), "quorvinel-floor-"));
const reactPages = join(work, "react");
const contentPages = join(work, "content");

const vite = spawnSync(join(repoRoot, "ui", "node_modules", ".bin", "vite"), ["build", "--config", "../bench/floor/vite.config.mjs"], {
  cwd: join(repoRoot, "ui"),
  env: { ...process.env, FLOOR_OUT: reactPages },
  stdio: "inherit",
});
if (vite.status !== 0) {
  console.error("could not build the React floor pages (run npm ci in ui/ first)");
  process.exit(1);
}

// Our pages as they stand once started, scripts removed; the editor's text
// area keeps its text.
const snapshot = `(() => {
  const copy = document.documentElement.cloneNode(true);
  copy.querySelectorAll("script, link[rel=modulepreload]").forEach((e) => e.remove());
  const live = document.querySelectorAll("textarea");
  copy.querySelectorAll("textarea").forEach((t, i) => (t.textContent = live[i].value));
  return "<!doctype html>" + copy.outerHTML;
})()`;

const x = await startX();
try {
  const app = await launch({ x });
  try {
    mkdirSync(contentPages);
    for (const [label, file] of [
      ["main", "index.html"],
      ["prompter", "prompter.html"],
    ]) {
      const page = await app.page(label);
      writeFileSync(join(contentPages, file), await page.eval(snapshot));
    }
  } finally {
    await app.stop();
    app.cleanup();
  }
  cpSync(join(buildDir, "ui-dist", "assets"), join(contentPages, "assets"), { recursive: true });

  const sets = [
    { name: "trivial", args: [] },
    { name: "react", args: ["--pages", reactPages] },
    { name: "content", args: ["--pages", contentPages] },
  ];
  const results = new Map(sets.map((s) => [s.name, []]));
  for (const s of sets) await runBare(x, { args: s.args, software });
  for (let i = 0; i < rounds; i++) {
    const order = i % 2 ? [...sets].reverse() : sets;
    for (const s of order) results.get(s.name).push(await runBare(x, { args: s.args, software }));
  }

  const at = (name, key) => median(results.get(name).map((r) => r[key]));
  console.log(`rounds: ${rounds}   renderer: ${software ? "software (as ours on a software OpenGL)" : "Qt's default"}`);
  console.log(`load average at the end: ${loadavg().map((l) => l.toFixed(1)).join(" ")}`);
  for (const s of sets) {
    const ms = at(s.name, "ms");
    console.log(
      `${s.name.padEnd(8)} median ${String(Math.round(ms)).padStart(4)} ms, ${(ms / at("trivial", "ms")).toFixed(2)}x trivial` +
        `   memory: main ${(at(s.name, "main") / at("trivial", "main")).toFixed(2)}x, with helpers ${(at(s.name, "total") / at("trivial", "total")).toFixed(2)}x` +
        `   runs: ${results.get(s.name).map((r) => r.ms).join(" ")}`,
    );
  }
} finally {
  x.stop();
  rmSync(work, { recursive: true, force: true });
}

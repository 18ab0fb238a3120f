// Start-up benchmark, side by side with a bare Qt WebEngine program that opens
// the same two windows with trivial pages (bench/bare_webengine.cpp, built
// here). The two alternate in one run under a private Xvfb, each with fresh
// per-user folders. Ours counts as started when both pages' documents are
// complete and a bridge round trip has been answered in each; the bare program
// when both its pages have loaded. Both pages are awaited at once.
//
//   node bench/startup.mjs [rounds] [--warm-shader-cache] [--bare-software-renderer]
//                          [--with other-build/quorvinel ...]
//   (after building ours into build/)
//
// With --warm-shader-cache both programs share one graphics-driver shader
// cache, filled by the warm-up runs, as on a machine that has run them before;
// otherwise each run starts with a cold one, inside its fresh folders.
//
// Where OpenGL is a software rasterizer (as under Xvfb), ours draws without
// it; the bare program keeps Qt's default unless --bare-software-renderer
// gives it the same software renderer, for a like-for-like comparison.
import { mkdtempSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { Page, binary, launch, sleep, startX, waitFor } from "../ui/e2e/harness.mjs";
import { bareBinary, buildBare, median, memory, runBare } from "./startup_common.mjs";

const argv = process.argv.slice(2);
const pairs = Number(argv.find((a, i) => /^\d+$/.test(a) && argv[i - 1] !== "--with") ?? 10);
const shaderCache = argv.includes("--warm-shader-cache") ? mkdtempSync(join(tmpdir(), "quorvinel-bench-shaders-")) : null;
const shaderEnv = shaderCache ? { MESA_SHADER_CACHE_DIR: shaderCache } : {};
const bareSoftware = argv.includes("--bare-software-renderer");
const others = argv.flatMap((a, i) => (a === "--with" && argv[i + 1] ? [argv[i + 1]] : []));

buildBare();

// Resolves with the page's own clock (epoch ms) at the moment its document is
// complete and a bridge round trip has come back.
const readyExpression = (file) => `new Promise((resolve, reject) => {
  if (location.href !== "app://localhost/${file}") return reject(new Error("not navigated yet"));
  const roundTrip = () => window.__shell.invoke("plugin:app|version").then(
    () => resolve(performance.timeOrigin + performance.now()), reject);
  if (document.readyState === "complete") roundTrip();
  else addEventListener("load", roundTrip, { once: true });
})`;

// One DevTools connection to the browser, told to report targets as they
// come: nothing polls the program while it starts (a poll of the target list
// costs its main thread, which serves the pages too).
async function browserSession(port) {
  const version = await waitFor(
    async () => (await fetch(`http://127.0.0.1:${port}/json/version`)).json(),
    { what: "the DevTools endpoint", interval: 5 },
  );
  return Page.connect({ webSocketDebuggerUrl: version.webSocketDebuggerUrl });
}

async function runOurs(x, bin = binary) {
  const app = await launch({ x, waitPages: false, bin, extraEnv: shaderEnv });
  let session;
  try {
    session = await browserSession(app.port);
    // Each page, once its target shows our own address: attach and ask for
    // the stamp once; ask again only if the document was not ours yet.
    const ready = (file) =>
      new Promise((resolve, reject) => {
        let asking = false;
        let targetId = null;
        const ask = async () => {
          if (asking || !targetId) return;
          asking = true;
          try {
            const { sessionId } = await session.send("Target.attachToTarget", { targetId, flatten: true });
            for (;;) {
              const r = await session.send(
                "Runtime.evaluate",
                { expression: readyExpression(file), awaitPromise: true, returnByValue: true },
                sessionId,
              );
              if (!r.exceptionDetails && typeof r.result.value === "number") return resolve(r.result.value);
              await sleep(5);
            }
          } catch (e) {
            reject(e);
          }
        };
        const seen = (info) => {
          if (info.type === "page" && info.url === `app://localhost/${file}`) {
            targetId = info.targetId;
            ask();
          }
        };
        session.ws.on("message", (data) => {
          const msg = JSON.parse(data.toString());
          if (msg.method === "Target.targetCreated" || msg.method === "Target.targetInfoChanged") seen(msg.params.targetInfo);
        });
      });
    const both = Promise.all([ready("index.html"), ready("prompter.html")]);
    await session.send("Target.setDiscoverTargets", { discover: true });
    let timer;
    const [a, b] = await Promise.race([
      both,
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error("no start-up stamps within 20 s")), 20000);
      }),
    ]).finally(() => clearTimeout(timer));
    const ms = Math.round(Math.max(a, b) - app.started);
    await sleep(1000);
    return { ms, ...memory(app.proc.pid) };
  } finally {
    session?.close();
    await app.stop();
    app.cleanup();
  }
}

const mib = (kib) => (kib / 1024).toFixed(0);
const ratio = (a, b) => (a / b).toFixed(2);

// Each program in the run: ours, any other builds of ours given with
// --with (to compare a change against the build before it), and the bare one.
const programs = [
  { name: "ours", run: (x) => runOurs(x) },
  ...others.map((bin) => ({ name: bin, run: (x) => runOurs(x, bin) })),
  { name: "bare", run: (x) => runBare(x, { software: bareSoftware, env: shaderEnv }) },
];
const results = new Map(programs.map((p) => [p.name, []]));

const x = await startX();
try {
  // One warm-up of each so the first round does not pay for a cold disk cache.
  for (const p of programs) await p.run(x);
  for (let i = 0; i < pairs; i++) {
    // Alternate the order, so none always follows another.
    const order = i % 2 ? [...programs].reverse() : programs;
    for (const p of order) results.get(p.name).push(await p.run(x));
  }
} finally {
  x.stop();
  if (shaderCache) rmSync(shaderCache, { recursive: true, force: true });
}

const sum = (runs, key) => median(runs.map((r) => r[key]));
const bare = results.get("bare");
const width = Math.max(...programs.map((p) => p.name.length));
const line = (name, runs) =>
  `${name.padEnd(width)}  median ${String(Math.round(sum(runs, "ms"))).padStart(5)} ms (min ${Math.min(...runs.map((r) => r.ms))}, max ${Math.max(...runs.map((r) => r.ms))})` +
  `   resident: main ${mib(sum(runs, "main"))} MiB, with helpers ${mib(sum(runs, "total"))} MiB` +
  `   CPU: main ${Math.round(sum(runs, "cpuMain"))} ms, with helpers ${Math.round(sum(runs, "cpuTotal"))} ms`;
const ratios = (name, runs) =>
  `${name.padEnd(width)}  ratio to bare: start-up ${ratio(sum(runs, "ms"), sum(bare, "ms"))}` +
  `   memory: main ${ratio(sum(runs, "main"), sum(bare, "main"))}, with helpers ${ratio(sum(runs, "total"), sum(bare, "total"))}` +
  `   CPU: main ${ratio(sum(runs, "cpuMain"), sum(bare, "cpuMain"))}, with helpers ${ratio(sum(runs, "cpuTotal"), sum(bare, "cpuTotal"))}`;
console.log(`rounds: ${pairs}   (${binary} against ${bareBinary})`);
console.log(`bare program's renderer: ${bareSoftware ? "software (as ours on a software OpenGL)" : "Qt's default"}`);
console.log(`shader cache: ${shaderCache ? "shared and warm" : "cold in each run"}   load average at the end: ${loadavg().map((l) => l.toFixed(1)).join(" ")}`);
console.log(`start to both pages loaded; resident memory and CPU time used 1 s after that (medians)`);
for (const p of programs) console.log(line(p.name, results.get(p.name)));
for (const p of programs) if (p.name !== "bare") console.log(ratios(p.name, results.get(p.name)));
for (const p of programs) console.log(`${p.name.padEnd(width)}  each run (ms): ${results.get(p.name).map((r) => r.ms).join(" ")}`);

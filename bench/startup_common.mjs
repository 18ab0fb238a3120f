// What the start-up benchmarks share: the process measurements and a run of
// the bare web-engine program (bench/bare_webengine.cpp).
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { freePort, repoRoot, sleep, waitFor } from "../ui/e2e/harness.mjs";

export const buildDir = process.env.QUORVINEL_BUILD_DIR ?? join(repoRoot, "build");
export const bareBinary = join(buildDir, "bench", "bare_webengine");

/** Builds the bare program in the build folder; exits when that fails. */
export function buildBare() {
  const built = spawnSync("cmake", ["--build", buildDir, "--target", "bare_webengine"], { stdio: "inherit" });
  if (built.status !== 0) {
    console.error(`could not build the bare program in ${buildDir}`);
    process.exit(1);
  }
}

function rssKiB(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

function descendants(pid) {
  const children = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid) children.push(Number(entry), ...descendants(Number(entry)));
    } catch {
      // gone meanwhile
    }
  }
  return children;
}

// CPU time so far (user and system), in ms. Less at the mercy of other load on
// the machine than the wall-clock figure, so it shows what a change saves.
function cpuMs(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return ((Number(f[11]) + Number(f[12])) * 1000) / ticksPerSecond;
  } catch {
    return 0;
  }
}
const ticksPerSecond = Number(spawnSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).stdout.trim()) || 100;

export function memory(pid) {
  const all = [pid, ...descendants(pid)];
  return {
    main: rssKiB(pid),
    total: all.reduce((n, p) => n + rssKiB(p), 0),
    cpuMain: cpuMs(pid),
    cpuTotal: all.reduce((n, p) => n + cpuMs(p), 0),
  };
}

/**
 * One start of the bare program: the time from spawn to both pages loaded and
 * the memory 1 s later. `args` go to the program (--pages DIR); `software`
 * gives it the software renderer ours picks on a software OpenGL.
 */
export async function runBare(x, { args = [], software = false, env: extra = {} } = {}) {
  const root = mkdtempSync(join(tmpdir(), "quorvinel-bare-"));
  const port = await freePort();
  const env = {
    ...process.env,
    ...x.env,
    HOME: root,
    XDG_DATA_HOME: join(root, "data"),
    XDG_RUNTIME_DIR: root,
    XDG_CONFIG_HOME: join(root, "config"),
    XDG_CACHE_HOME: join(root, "cache"),
    QT_QPA_PLATFORM: "xcb",
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    ...extra,
    ...(software ? { QT_QUICK_BACKEND: "software" } : {}),
  };
  let out = "";
  let bothAt = 0;
  const started = Date.now();
  const proc = spawn(bareBinary, args, { env, stdio: ["ignore", "pipe", "ignore"] });
  const exited = new Promise((res) => proc.on("exit", res));
  proc.stdout.on("data", (d) => {
    out += d;
    if (!bothAt && out.includes("both loaded\n")) bothAt = Date.now();
  });
  try {
    await waitFor(() => bothAt, { what: "the bare program's pages", interval: 5 });
    if (out.includes("failed")) throw new Error(`the bare program failed to load a page:\n${out}`);
    const ms = bothAt - started;
    await sleep(1000);
    return { ms, ...memory(proc.pid) };
  } finally {
    proc.kill("SIGTERM");
    await Promise.race([exited, sleep(3000)]);
    if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGKILL");
    rmSync(root, { recursive: true, force: true });
  }
}

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Start-up benchmark: process start to both pages loaded (document complete
// and the bridge up), and resident memory once started. Runs the real program
// under a private Xvfb several times and prints the median.
//
//   node bench/startup.mjs [runs]     (after building into build/)
import { readFileSync, readdirSync } from "node:fs";
import { launch, startX, sleep } from "../ui/e2e/harness.mjs";

const runs = Number(process.argv[2] ?? 7);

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

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const x = await startX();
const times = [];
const mainRss = [];
const totalRss = [];
try {
  for (let i = 0; i < runs; i++) {
    const app = await launch({ x, waitPages: false });
    const t0 = app.started;
    const main = await app.page("main");
    const prompter = await app.page("prompter");
    times.push(Date.now() - t0);
    await main.eval("1");
    await prompter.eval("1");
    await sleep(1000);
    mainRss.push(rssKiB(app.proc.pid));
    totalRss.push([app.proc.pid, ...descendants(app.proc.pid)].reduce((n, p) => n + rssKiB(p), 0));
    await app.stop();
    app.cleanup();
  }
} finally {
  x.stop();
}
console.log(`runs: ${runs}`);
console.log(`start to both pages loaded: median ${median(times)} ms (min ${Math.min(...times)}, max ${Math.max(...times)})`);
console.log(`resident memory 1 s after start: main process ${Math.round(median(mainRss) / 1024)} MiB, with its web-engine processes ${Math.round(median(totalRss) / 1024)} MiB`);

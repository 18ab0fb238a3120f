// Runs the real program under a private X server and drives its pages
// through Qt WebEngine's DevTools port (bound to 127.0.0.1).
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, chmodSync, existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import WebSocket from "ws";

export const repoRoot = resolve(import.meta.dirname, "../..");
export const binary = process.env.QUORVINEL_BIN ?? join(repoRoot, "build", "quorvinel");
// Sends a window the close request a window manager would (built with the tests).
export const closeTool = process.env.QUORVINEL_X_CLOSE ?? join(dirname(binary), "tests", "x_close_window");

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(fn, { timeout = 15000, interval = 100, what = "condition" } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message ?? last}` : ""}`);
}

export function freePort() {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
    srv.on("error", rej);
  });
}

let nextDisplay = 60 + (process.pid % 200);

/** A private Xvfb; optionally a tray host. */
export async function startX({ tray = false, width = 1920, height = 1080 } = {}) {
  let display;
  let proc;
  for (let tries = 0; tries < 20; tries++) {
    display = nextDisplay++;
    if (existsSync(`/tmp/.X${display}-lock`) || existsSync(`/tmp/.X11-unix/X${display}`)) continue;
    proc = spawn("Xvfb", [`:${display}`, "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp"], {
      stdio: "ignore",
    });
    const ok = await waitFor(() => existsSync(`/tmp/.X11-unix/X${display}`), { timeout: 5000, what: "Xvfb" }).catch(
      () => false,
    );
    if (ok) break;
    proc.kill();
    proc = undefined;
  }
  if (!proc) throw new Error("could not start Xvfb");
  const env = { DISPLAY: `:${display}` };
  let trayProc;
  if (tray) {
    trayProc = spawn("trayer", ["--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120", "--height", "32"], {
      stdio: "ignore",
      env: { ...process.env, ...env },
    });
    // The tray host must own the tray selection before the program starts.
    await waitFor(
      () => spawnSync("xdotool", ["search", "--name", "^panel$"], { env: { ...process.env, ...env }, encoding: "utf8" }).stdout.trim(),
      { timeout: 5000, what: "tray host" },
    );
    await sleep(500);
  }
  return {
    display: env.DISPLAY,
    env,
    stop() {
      trayProc?.kill();
      proc.kill();
    },
  };
}

/** Minimal DevTools protocol client for one page target. */
export class Page {
  constructor(ws, info) {
    this.ws = ws;
    this.info = info;
    this.nextId = 1;
    this.pending = new Map();
    ws.on("message", (data) => {
      const msg = JSON.parse(data.toString());
      if (msg.id && this.pending.has(msg.id)) {
        const { resolve: res, reject } = this.pending.get(msg.id);
        this.pending.delete(msg.id);
        if (msg.error) reject(new Error(msg.error.message));
        else res(msg.result);
      }
    });
    // A program that went away answers nothing more: fail what waits for it.
    ws.on("close", () => {
      for (const { reject } of this.pending.values()) reject(new Error("the page's DevTools connection closed"));
      this.pending.clear();
    });
  }

  static async connect(info) {
    const ws = new WebSocket(info.webSocketDebuggerUrl, { perMessageDeflate: false });
    await new Promise((res, rej) => {
      ws.once("open", res);
      ws.once("error", rej);
    });
    return new Page(ws, info);
  }

  /** With `sessionId`, to a target attached through this connection. */
  send(method, params = {}, sessionId) {
    if (this.ws.readyState !== WebSocket.OPEN) return Promise.reject(new Error("the page's DevTools connection is closed"));
    const id = this.nextId++;
    this.ws.send(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }));
    return new Promise((res, rej) => this.pending.set(id, { resolve: res, reject: rej }));
  }

  /** Evaluates an expression (awaiting a promise) and returns its JSON value. */
  async eval(expression) {
    const r = await this.send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) {
      const d = r.exceptionDetails;
      const text = d.exception?.value ?? d.exception?.description ?? d.text;
      throw new Error(typeof text === "string" ? text : JSON.stringify(text));
    }
    return r.result.value;
  }

  /** Invokes a command through the page's bridge; resolves {ok, value|error}. */
  invoke(cmd, args = {}) {
    return this.eval(
      `window.__shell.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)}).then(v => ({ok: true, value: v}), e => ({ok: false, error: e}))`,
    );
  }

  async screenshot(path) {
    const r = await this.send("Page.captureScreenshot", { format: "png" });
    writeFileSync(path, Buffer.from(r.data, "base64"));
  }

  close() {
    this.ws.close();
  }
}

// Every folder the harness made; whatever a test did not remove goes when the run ends.
const madeFolders = new Set();
process.on("exit", () => {
  for (const dir of madeFolders) rmSync(dir, { recursive: true, force: true });
});

/** A fresh temporary folder, removed at the latest when the test run ends. */
export function tempFolder(prefix = "quorvinel-e2e-") {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  madeFolders.add(dir);
  return dir;
}

/** Starts the program with fresh per-user folders. */
export async function launch({ x, home, extraEnv = {}, args = [], waitPages = true, bin = binary } = {}) {
  const root = home ?? tempFolder();
  const dataHome = join(root, "data");
  const runtime = join(root, "run");
  mkdirSync(dataHome, { recursive: true });
  mkdirSync(runtime, { recursive: true });
  chmodSync(runtime, 0o700);
  const port = await freePort();
  const env = {
    ...process.env,
    ...x.env,
    HOME: root,
    XDG_DATA_HOME: dataHome,
    XDG_RUNTIME_DIR: runtime,
    XDG_CONFIG_HOME: join(root, "config"),
    XDG_CACHE_HOME: join(root, "cache"),
    QT_QPA_PLATFORM: "xcb",
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    ...extraEnv,
  };
  let stdout = "";
  let stderr = "";
  const started = Date.now();
  const proc = spawn(bin, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  proc.stdout.on("data", (d) => (stdout += d));
  proc.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((res) => proc.on("exit", (code, signal) => res({ code, signal })));

  const app = {
    proc,
    root,
    env,
    port,
    started,
    exited,
    get stdout() {
      return stdout;
    },
    get stderr() {
      return stderr;
    },
    dataDir: join(dataHome, "com.vessiront.desktop"),
    logFile: join(dataHome, "com.vessiront.desktop", "logs", "Quorvinel.log"),
    pages: {},
    async targets() {
      const r = await fetch(`http://127.0.0.1:${port}/json`);
      return r.json();
    },
    async page(label) {
      if (app.pages[label]) return app.pages[label];
      const file = label === "main" ? "index.html" : "prompter.html";
      const info = await waitFor(
        async () => (await app.targets()).find((t) => t.type === "page" && t.url === `app://localhost/${file}`),
        { what: `page ${file}`, interval: 20 },
      );
      const page = await Page.connect(info);
      await waitFor(() => page.eval("typeof window.__shell === 'object' && document.readyState === 'complete'"), {
        what: `bridge in ${file}`,
        interval: 20,
      });
      app.pages[label] = page;
      return page;
    },
    async stop() {
      for (const p of Object.values(app.pages)) p.close();
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill("SIGTERM");
        await Promise.race([exited, sleep(3000)]);
        if (proc.exitCode === null) proc.kill("SIGKILL");
      }
      await exited;
    },
    cleanup() {
      if (!home) rmSync(root, { recursive: true, force: true });
    },
    readLog() {
      return existsSync(app.logFile) ? readFileSync(app.logFile, "utf8") : "";
    },
  };
  if (waitPages) {
    await app.page("main");
    await app.page("prompter");
  }
  return app;
}

/** X11 helpers over xdotool and xwininfo. */
export function xdotool(x, ...args) {
  const r = spawnSync("xdotool", args, { env: { ...process.env, ...x.env }, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`xdotool ${args.join(" ")} failed: ${r.stderr}`);
  return r.stdout.trim();
}

export function windowIds(x, name, { onlyVisible = true } = {}) {
  const r = spawnSync("xdotool", ["search", ...(onlyVisible ? ["--onlyvisible"] : []), "--name", `^${name}$`], {
    env: { ...process.env, ...x.env },
    encoding: "utf8",
  });
  return r.stdout.split("\n").filter(Boolean);
}

export function windowGeometry(x, id) {
  const out = xdotool(x, "getwindowgeometry", "--shell", id);
  return Object.fromEntries(out.split("\n").map((l) => l.split("=")).map(([k, v]) => [k, Number(v)]));
}

export function screenshotX(x, path) {
  spawnSync("import", ["-window", "root", path], { env: { ...process.env, ...x.env } });
}

/** A private D-Bus session with an unlocked gnome-keyring (Secret Service). */
export async function startKeyring(root) {
  const dir = root ? mkdtempSync(join(root, "keyring-")) : tempFolder("quorvinel-keyring-");
  mkdirSync(join(dir, "home"), { recursive: true });
  const address = `unix:path=${join(dir, "bus")}`;
  const bus = spawn("dbus-daemon", ["--session", "--nofork", `--address=${address}`], { stdio: "ignore" });
  await waitFor(() => existsSync(join(dir, "bus")), { timeout: 5000, what: "D-Bus session" });
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, HOME: join(dir, "home"), XDG_RUNTIME_DIR: dir };
  delete env.DISPLAY;
  // An empty password creates no login keyring, so use a real one.
  const daemon = spawnSync("gnome-keyring-daemon", ["--unlock", "--components=secrets"], {
    env,
    input: "e2e-password",
    encoding: "utf8",
  });
  if (daemon.status !== 0) throw new Error(`gnome-keyring-daemon failed: ${daemon.stderr}`);
  await waitFor(
    () =>
      spawnSync(
        "dbus-send",
        ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
        { env, encoding: "utf8" },
      ).stdout.includes("boolean true"),
    { timeout: 10000, what: "Secret Service" },
  );
  return {
    env: { DBUS_SESSION_BUS_ADDRESS: address },
    stop() {
      // The keyring daemon ends with its session bus.
      bus.kill();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/**
 * Keeps, in the prompter, each count of answer points it shows in turn: the
 * peers send an answer's pieces a few hundred ms apart, closer than a
 * loaded machine can be polled. Read back as `window.__answerPointCounts`.
 */
export async function recordAnswerPoints(prompter) {
  await prompter.eval(`(() => {
    const counts = (window.__answerPointCounts = [0]);
    new MutationObserver(() => {
      const n = document.querySelectorAll(".answer__points li").length;
      if (counts[counts.length - 1] !== n) counts.push(n);
    }).observe(document.body, { childList: true, subtree: true });
    return true;
  })()`);
}

// The local engine's download from the settings panel, against a local
// download server, with the stand-in speech server packed as the engine; and
// the server the build packs beside the program, installed and listened with.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { binary, launch, sleep, startX, waitFor } from "./harness.mjs";
import { installStandIn, modelWriter, speechWav, standIn, startPulse } from "./peers.mjs";

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/** A ZIP archive of stored members; `mode` gives Unix permission bits. */
function storedZip(members) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const { name, data, mode = 0o644 } of members) {
    const nameBuf = Buffer.from(name);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBuf.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE((3 << 8) | 20, 4); // made by Unix
    central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBuf.length, 28);
    central.writeUInt32LE(((0o100000 | mode) << 16) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBuf, data);
    centrals.push(central, nameBuf);
    offset += 30 + nameBuf.length + data.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(members.length, 8);
  end.writeUInt16LE(members.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}

const sha256 = (buf) => createHash("sha256").update(buf).digest("hex");

// Records every drawn state of the settings panel's progress bar in window.__bars.
const recordBars = `(() => {
  window.__bars = [];
  const note = () => {
    const p = document.querySelector("progress");
    if (p) window.__bars.push({ value: p.value, max: p.max, text: p.nextElementSibling?.textContent ?? "" });
  };
  new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  // What arrived, in order: the progress events and the end of the installation.
  window.__arrived = [];
  window.__shell.listen("whisper:install-progress", (e) => window.__arrived.push({ at: performance.now(), ...e.payload }));
  const invoke = window.__shell.invoke;
  window.__shell.invoke = (cmd, args) => {
    const reply = invoke(cmd, args);
    if (cmd === "install_whisper") reply.finally(() => window.__arrived.push({ at: performance.now(), ended: true }));
    return reply;
  };
  return true;
})()`;

let x;
let server;
let root;
before(async () => {
  x = await startX();
  root = mkdtempSync(join(tmpdir(), "quorvinel-whisper-e2e-"));
});
after(() => {
  server?.close();
  x?.stop();
  rmSync(root, { recursive: true, force: true });
});

test("Download Whisper installs from the download server with the progress bar moving", async () => {
  assert.ok(existsSync(standIn), `stand-in server at ${standIn}`);
  const archive = storedZip([
    { name: "build/bin/whisper-server", data: readFileSync(standIn), mode: 0o755 },
    { name: "build/bin/libwhisper.so.1", data: randomBytes(4096) },
    { name: "build/bin/README.txt", data: Buffer.from("ignored") },
  ]);
  const model = randomBytes(6 * 1024 * 1024 + 123);
  const files = { "/server.zip": archive, "/model.bin": model };
  // Sends in 256 KiB pieces with short pauses, so that the page has time to draw.
  server = createServer(async (req, res) => {
    const body = files[req.url];
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Length": body.length, "Content-Type": "application/octet-stream" });
    for (let at = 0; at < body.length; at += 256 * 1024) {
      res.write(body.subarray(at, at + 256 * 1024));
      await sleep(40);
    }
    // Every byte is in before the response ends, so the full bar is drawn.
    await sleep(300);
    res.end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${server.address().port}`;
  const table = join(root, "assets.json");
  writeFileSync(
    table,
    JSON.stringify({
      server: { url: `${base}/server.zip`, size: archive.length, sha256: sha256(archive) },
      model: { url: `${base}/model.bin`, size: model.length, sha256: sha256(model) },
    }),
  );

  const app = await launch({ x, extraEnv: { QUORVINEL_WHISPER_ASSETS: table } });
  try {
    const main = await app.page("main");
    assert.deepEqual((await main.invoke("whisper_status")).value, {
      installed: false,
      installing: false,
      downloadBytes: 156892851,
    });
    await waitFor(() => main.eval(`[...document.querySelectorAll("button")].some(b => b.textContent.startsWith("Download Whisper"))`), {
      what: "the download button",
    });
    // Every state of the bar the page draws.
    await main.eval(recordBars);
    await main.eval(`[...document.querySelectorAll("button")].find(b => b.textContent.startsWith("Download Whisper")).click(), true`);
    await waitFor(async () => (await main.invoke("whisper_status")).value.installed, { what: "the installation", timeout: 30000, interval: 50 });
    const seen = await main.eval("window.__bars");
    const arrived = await main.eval("window.__arrived");
    const modelBars = seen.filter((b) => b.max === model.length);
    const values = [...new Set(modelBars.map((b) => b.value))];
    assert.ok(values.length >= 3, `the bar moved: ${JSON.stringify(values)}`);
    assert.deepEqual(values, [...values].sort((a, b) => a - b), "it only grows");
    assert.ok(modelBars.some((b) => b.text.startsWith("Downloading speech model")));
    // Each stage ends on a full bar: drawn for the engine, whose bar stays
    // while the model's download starts; the model's last event comes just
    // before the installation ends, and the ready line replaces the bar.
    assert.ok(seen.some((b) => b.max === archive.length && b.value === b.max && b.text.startsWith("Downloading engine — ")));
    const [full, ended] = arrived.slice(-2);
    assert.deepEqual(full && { ...full, at: 0 }, { at: 0, stage: "model", downloadedBytes: model.length, totalBytes: model.length });
    assert.ok(ended?.ended, JSON.stringify(arrived.slice(-2)));
    await waitFor(() => main.eval(`document.body.textContent.includes("Whisper is ready on this PC")`), {
      what: "the ready line",
    });
    assert.deepEqual((await main.invoke("whisper_status")).value, {
      installed: true,
      installing: false,
      downloadBytes: 156892851,
    });
    const engine = join(app.root, "data", "com.vessiront.desktop", "whisper", "b5454-base.en");
    assert.equal(readFileSync(join(engine, "installed.ok"), "utf8"), `${sha256(archive)}\n${sha256(model)}\n`);
    assert.ok(existsSync(join(engine, "bin", "libwhisper.so.1")));
    assert.ok(!existsSync(join(engine, "bin", "README.txt")));
    assert.ok(app.readLog().includes(`"message":"whisper installed at ${engine}"`));
  } finally {
    await app.stop();
    app.cleanup();
  }
});

test("a failed download shows its text under the field, and the button comes back", async () => {
  const archive = storedZip([{ name: "build/bin/whisper-server", data: readFileSync(standIn), mode: 0o755 }]);
  const model = randomBytes(2 * 1024 * 1024);
  let serveModel;
  const failing = createServer((req, res) => {
    if (req.url === "/server.zip") res.writeHead(200, { "Content-Length": archive.length }).end(archive);
    else serveModel(res);
  });
  await new Promise((r) => failing.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${failing.address().port}`;
  const table = join(root, "failing-assets.json");
  writeFileSync(table, JSON.stringify({
    server: { url: `${base}/server.zip`, size: archive.length, sha256: sha256(archive) },
    model: { url: `${base}/model.bin`, size: model.length, sha256: sha256(model) },
  }));
  const cases = [
    { what: "a missing model", serve: (res) => res.writeHead(404).end(), shown: /^Download failed: .*model\.bin.*Not Found/ },
    {
      what: "a model with other bytes",
      serve: (res) => res.writeHead(200, { "Content-Length": model.length }).end(randomBytes(model.length)),
      shown: /^Downloaded file did not match its expected checksum, so it was discarded$/,
    },
  ];
  const app = await launch({ x, extraEnv: { QUORVINEL_WHISPER_ASSETS: table } });
  try {
    const main = await app.page("main");
    const button = `[...document.querySelectorAll("button")].find(b => b.textContent.startsWith("Download Whisper"))`;
    for (const { what, serve, shown } of cases) {
      serveModel = serve;
      await waitFor(() => main.eval(`!!${button} && !${button}.disabled`), { what: `the download button before ${what}` });
      await main.eval(`${button}.click(), true`);
      const text = await waitFor(() => main.eval(`document.querySelector(".control [role=alert]")?.textContent`), { what: `the failure of ${what}`, timeout: 20000 });
      assert.match(text, shown, what);
      await waitFor(() => main.eval(`!!${button} && !document.querySelector("progress")`), { what: `the button again after ${what}` });
      assert.deepEqual((await main.invoke("whisper_status")).value, { installed: false, installing: false, downloadBytes: 156892851 });
    }
  } finally {
    await app.stop();
    app.cleanup();
    failing.close();
  }
});

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

test("listening with the local engine: spoken audio becomes utterances at the server and text in both pages", async () => {
  const home = mkdtempSync(join(tmpdir(), "quorvinel-whisper-listen-"));
  const pulse = await startPulse(home);
  const records = installStandIn(home);
  writeFileSync(join(records, "reply"), '200 0\n{"text":" The stand-in heard you."}');
  const speech = join(home, "speech.wav");
  const spoken = spawnSync("espeak-ng", ["-w", speech, "Good morning everyone, thank you for joining the call today."]);
  assert.equal(spoken.status, 0, String(spoken.stderr));

  const app = await launch({ x, home, extraEnv: { ...pulse.env, STANDIN_DIR: records } });
  try {
    const main = await app.page("main");
    const prompter = await app.page("prompter");
    await main.eval(`[...document.querySelectorAll("button")].find(b => b.textContent.trim() === "Live transcript").click(), true`);
    assert.deepEqual(await main.invoke("start_listening", { includeMic: false, engine: "whisper" }), { ok: true, value: null });
    await waitFor(() => existsSync(join(records, "start.json")), { what: "the server start" });
    await sleep(1500);  // the server answers and the session reads the monitor
    const play = spawnSync("paplay", ["--device=spk", speech], { env: pulse.fullEnv });
    assert.equal(play.status, 0, String(play.stderr));
    await waitFor(() => readdirSync(records).some((f) => f.endsWith(".body")), { what: "an utterance at the server", timeout: 20000 });
    const body = readFileSync(join(records, readdirSync(records).find((f) => f.endsWith(".body"))));
    assert.ok(body.includes(Buffer.from('filename="utterance.wav"')) && body.includes(Buffer.from("RIFF")));
    for (const page of [main, prompter])
      await waitFor(() => page.eval(`document.body.textContent.includes("The stand-in heard you.")`), {
        what: "the segment in a page",
        timeout: 10000,
      });
    // The voice model's library was found beside the program: no fallback.
    assert.ok(!app.readLog().includes("silero vad unavailable"), app.readLog());
    const start = JSON.parse(readFileSync(join(records, "start.json"), "utf8"));
    assert.deepEqual(await main.invoke("stop_listening"), { ok: true, value: null });
    await waitFor(() => {
      try {
        process.kill(start.pid, 0);
        return false;
      } catch {
        return true;
      }
    }, { what: "the server to end after stop" });

    // Quitting while listening ends the server with the program.
    rmSync(join(records, "start.json"));
    assert.deepEqual(await main.invoke("start_listening", { includeMic: false, engine: "whisper" }), { ok: true, value: null });
    await waitFor(() => existsSync(join(records, "start.json")), { what: "the second server start" });
    const again = JSON.parse(readFileSync(join(records, "start.json"), "utf8"));
    void main.invoke("quit_app").catch(() => undefined);
    await Promise.race([app.exited, sleep(10000)]);
    await waitFor(() => {
      try {
        process.kill(again.pid, 0);
        return false;
      } catch {
        return true;
      }
    }, { what: "the server to end with the program", timeout: 5000 });
  } finally {
    await app.stop();
    pulse.stop();
    rmSync(home, { recursive: true, force: true });
  }
});

test("a program that dies takes its local server with it", async () => {
  const home = mkdtempSync(join(tmpdir(), "quorvinel-whisper-crash-"));
  const pulse = await startPulse(home);
  const records = installStandIn(home);
  const app = await launch({ x, home, extraEnv: { ...pulse.env, STANDIN_DIR: records } });
  try {
    const main = await app.page("main");
    assert.deepEqual(await main.invoke("start_listening", { includeMic: false, engine: "whisper" }), { ok: true, value: null });
    await waitFor(() => existsSync(join(records, "start.json")), { what: "the server start" });
    const { pid } = JSON.parse(readFileSync(join(records, "start.json"), "utf8"));
    assert.ok(alive(pid));
    app.proc.kill("SIGKILL");
    await app.exited;
    await waitFor(() => !alive(pid), { what: "the server to end after the crash", timeout: 5000 });
  } finally {
    await app.stop();
    pulse.stop();
    rmSync(home, { recursive: true, force: true });
  }
});

test("a fresh profile installs the built server with the model from the network, and listens through it", async () => {
  const home = mkdtempSync(join(tmpdir(), "quorvinel-whisper-built-"));
  const builtArchive = join(dirname(binary), "whisper-server-linux-x64.zip");
  assert.ok(existsSync(builtArchive), `the server archive beside the program: ${builtArchive}`);
  const modelFile = join(home, "model.bin");
  const written = spawnSync(modelWriter, [modelFile, "hello"]);
  assert.equal(written.status, 0, String(written.stderr));
  const model = readFileSync(modelFile);
  const asked = [];
  const modelServer = createServer((req, res) => {
    asked.push(req.url);
    if (req.url === "/ggml-base.en.bin") res.writeHead(200, { "Content-Length": model.length }).end(model);
    else res.writeHead(404).end();
  });
  await new Promise((r) => modelServer.listen(0, "127.0.0.1", r));
  const table = join(home, "model-only.json");
  writeFileSync(table, JSON.stringify({
    model: { url: `http://127.0.0.1:${modelServer.address().port}/ggml-base.en.bin`, size: model.length, sha256: sha256(model) },
  }));
  const pulse = await startPulse(home);
  const speech = speechWav(home, "hello", "Hello, can everyone hear me well?");
  const app = await launch({ x, home, extraEnv: { ...pulse.env, QUORVINEL_WHISPER_ASSETS: table } });
  try {
    const main = await app.page("main");
    const prompter = await app.page("prompter");
    const button = `[...document.querySelectorAll("button")].find(b => b.textContent.startsWith("Download Whisper"))`;
    await waitFor(() => main.eval(`!!${button}`), { what: "the download button" });
    await main.eval(recordBars);
    await main.eval(`${button}.click(), true`);
    await waitFor(() => main.eval(`document.body.textContent.includes("Whisper is ready on this PC")`), {
      what: "the ready line", timeout: 30000,
    });
    // The engine came from beside the program, as a download: progress up to
    // its whole size, then the model from the network.
    const arrived = await main.eval("window.__arrived");
    const size = readFileSync(builtArchive).length;
    assert.deepEqual({ ...arrived.find((e) => e.stage === "server" && e.downloadedBytes === e.totalBytes), at: 0 },
      { at: 0, stage: "server", downloadedBytes: size, totalBytes: size });
    assert.deepEqual(asked, ["/ggml-base.en.bin"]);
    const engine = join(app.root, "data", "com.vessiront.desktop", "whisper", "b5454-base.en");
    assert.equal(readFileSync(join(engine, "installed.ok"), "utf8"), `${sha256(readFileSync(builtArchive))}\n${sha256(model)}\n`);
    for (const f of ["whisper-server", "libwhisper.so.1", "libggml-x86-64.so", "libggml-x86-64-v3.so"])
      assert.ok(existsSync(join(engine, "bin", f)), f);

    await main.eval(`[...document.querySelectorAll("button")].find(b => b.textContent.trim() === "Live transcript").click(), true`);
    assert.deepEqual(await main.invoke("start_listening", { includeMic: false, engine: "whisper" }), { ok: true, value: null });
    await waitFor(() => app.readLog().includes("whisper server ready on port"), { what: "the real server", timeout: 45000 });
    const play = spawnSync("paplay", ["--device=spk", speech], { env: pulse.fullEnv });
    assert.equal(play.status, 0, String(play.stderr));
    for (const page of [main, prompter])
      await waitFor(() => page.eval(`document.body.textContent.includes("hello hello")`), {
        what: "the transcribed line in a page", timeout: 30000,
      });
    const log = app.readLog();
    assert.ok(log.includes("whisper server uses ggml built for x86-64"), log);
    const ps = spawnSync("pgrep", ["-f", join(engine, "bin", "whisper-server")]);
    const pids = String(ps.stdout).trim().split("\n").filter(Boolean).map(Number);
    assert.equal(pids.length, 1, `one server: ${ps.stdout}`);
    assert.deepEqual(await main.invoke("stop_listening"), { ok: true, value: null });
    await waitFor(() => !alive(pids[0]), { what: "the server to end after stop" });
  } finally {
    await app.stop();
    pulse.stop();
    modelServer.close();
    rmSync(home, { recursive: true, force: true });
  }
});

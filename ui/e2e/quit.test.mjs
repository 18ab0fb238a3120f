// How the program ends: the signals a desktop session sends end it as Quit
// does, with the page store flushed and exit code 0.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { launch, sleep, startX, tempFolder, waitFor } from "./harness.mjs";

let x;
before(async () => {
  x = await startX();
});
after(() => x?.stop());

const stored = (app) => {
  const file = join(app.dataDir, "vessiront.json");
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : undefined;
};

for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
  test(`${signal} ends the program with exit code 0 and keeps the last edit`, async () => {
    const app = await launch({ x });
    try {
      const main = await app.page("main");
      await waitFor(() => main.eval("!document.querySelector('textarea[aria-label=Script]').readOnly"), {
        what: "stored script loaded",
      });
      const text = `# Signal\nWritten just before ${signal}.`;
      await main.eval("(() => { const t = document.querySelector('textarea[aria-label=Script]'); t.focus(); t.select(); return true; })()");
      await main.send("Input.insertText", { text });
      // The editor hands the change to the store after its short pause; the
      // store itself writes later still, and the signal comes before that.
      await sleep(450);
      app.proc.kill(signal);
      const { code, signal: killedBy } = await app.exited;
      assert.equal(killedBy, null);
      assert.equal(code, 0);
      assert.equal(stored(app)?.script, text);
      assert.ok(app.readLog().includes("quit requested by signal"));
    } finally {
      await app.stop();
      app.cleanup();
    }
  });
}

test("quitting while a task command waits on a stalled download ends the program at once with exit code 0", async () => {
  // Answers with the first bytes of the engine archive, then goes silent.
  let requested;
  const seen = new Promise((r) => (requested = r));
  const held = [];
  const server = createServer((req, res) => {
    held.push(res);
    res.writeHead(200, { "Content-Length": 1000000, "Content-Type": "application/octet-stream" });
    res.write(Buffer.alloc(1000));
    requested();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${server.address().port}`;
  const home = tempFolder();
  const table = join(home, "assets.json");
  writeFileSync(
    table,
    JSON.stringify({
      server: { url: `${base}/server.zip`, size: 1000000, sha256: "0".repeat(64) },
      model: { url: `${base}/model.bin`, size: 1000000, sha256: "0".repeat(64) },
    }),
  );
  const quitting = await launch({ x, home, extraEnv: { QUORVINEL_WHISPER_ASSETS: table } });
  try {
    const main = await quitting.page("main");
    main.invoke("install_whisper").catch(() => undefined);
    await seen;
    await sleep(200);
    main.invoke("quit_app").catch(() => undefined);
    const ended = await Promise.race([quitting.exited, sleep(10000).then(() => "still running")]);
    assert.deepEqual(ended, { code: 0, signal: null });
    assert.ok(!quitting.stderr.includes("Segmentation fault"));
  } finally {
    await quitting.stop();
    for (const res of held) res.destroy();
    server.close();
  }
});

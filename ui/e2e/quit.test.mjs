// How the program ends: the signals a desktop session sends end it as Quit
// does, with the page store flushed and exit code 0.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { launch, sleep, startX, waitFor } from "./harness.mjs";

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

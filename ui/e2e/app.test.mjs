// The real program under Xvfb: windows, bridge, single instance, quit, log.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { binary, launch, startX, waitFor, windowIds, windowGeometry, sleep } from "./harness.mjs";

let x;
before(async () => {
  x = await startX();
});
after(() => x?.stop());

function pidsOfBinary() {
  const r = spawnSync("pgrep", ["-f", "-x", binary], { encoding: "utf8" });
  return r.stdout.split("\n").filter(Boolean);
}

test("both windows exist with their configured sizes and only the editor is visible at first", async () => {
  const app = await launch({ x });
  try {
    const main = await app.page("main");
    const prompter = await app.page("prompter");
    assert.equal(await main.eval("document.title"), "Quorvinel");
    assert.equal(await prompter.eval("document.title"), "Prompter");
    assert.deepEqual(await main.eval("[window.innerWidth, window.innerHeight]"), [1040, 720]);

    const [editorId] = windowIds(x, "Quorvinel");
    assert.ok(editorId, "editor window on the X server");
    const g = windowGeometry(x, editorId);
    assert.equal(g.WIDTH, 1040);
    assert.equal(g.HEIGHT, 720);
    // Centred on the 1920×1080 screen.
    assert.ok(Math.abs(g.X + g.WIDTH / 2 - 960) <= 40, `centred horizontally, x=${g.X}`);

    // The prompter is shown by setup, pinned at the top centre.
    const [prompterId] = await waitFor(() => {
      const ids = windowIds(x, "Prompter");
      return ids.length ? ids : null;
    }, { what: "prompter window" });
    const pg = windowGeometry(x, prompterId);
    assert.equal(pg.Y, 0);
    assert.equal(pg.X, Math.floor((1920 - pg.WIDTH) / 2));
  } finally {
    await app.stop();
    app.cleanup();
  }
});

test("page commands reach the dispatcher and refusals come back as the shell's texts", async () => {
  const app = await launch({ x });
  try {
    const main = await app.page("main");
    const prompter = await app.page("prompter");
    const status = await main.invoke("whisper_status");
    assert.deepEqual(status, { ok: true, value: { installed: false, installing: false, downloadBytes: 156892851 } });
    assert.deepEqual(await main.invoke("Quit_App"), { ok: false, error: "Command Quit_App not found" });
    assert.deepEqual(await main.invoke("set_ai_notes", {}), {
      ok: false,
      error: "invalid args `notes` for command `set_ai_notes`: command set_ai_notes missing required key notes",
    });
    assert.deepEqual(await prompter.invoke("capture_status"), {
      ok: true,
      value: { osBuild: 0, mode: "none" },
    });

    // Operations outside the permission list are refused in both windows.
    for (const page of [main, prompter]) {
      const label = page === main ? "main" : "prompter";
      for (const op of ["plugin:window|show", "plugin:window|hide", "plugin:dialog|open", "plugin:global-shortcut|register_all", "plugin:window|set_always_on_top"]) {
        const r = await page.invoke(op, { label });
        assert.deepEqual(r, { ok: false, error: `${op} not allowed on window ${label}` }, op);
      }
    }
  } finally {
    await app.stop();
    app.cleanup();
  }
});

test("the bridge ignores messages without this run's key and the views stay on their own origin", async () => {
  const app = await launch({ x });
  try {
    const main = await app.page("main");
    const answered = await main.eval(`new Promise((resolve) => {
      new QWebChannel(qt.webChannelTransport, (ch) => {
        const bridge = ch.objects.bridge;
        let got = false;
        bridge.message.connect((t) => { if (t.includes('"id":777')) got = true; });
        bridge.send("not-the-key", JSON.stringify({ id: 777, cmd: "whisper_status", args: {} }));
        setTimeout(() => resolve(got), 1000);
      });
    })`);
    assert.equal(answered, false);

    // New windows and navigation away are refused.
    assert.equal(await main.eval("window.open('http://127.0.0.1:9/') === null"), true);
    await main.eval("location.href = 'data:text/html,<p>elsewhere</p>'; true").catch(() => true);
    await sleep(500);
    assert.equal(await main.eval("location.href"), "app://localhost/index.html");
    const missing = await main.eval("fetch('/assets/missing.js').then(r => r.status, () => 'failed')");
    assert.notEqual(missing, 200);
  } finally {
    await app.stop();
    app.cleanup();
  }
});

test("a second launch hands over to the running instance and exits 0", async () => {
  const app = await launch({ x });
  try {
    const before = pidsOfBinary().length;
    const second = spawn(binary, ["--ignored", "argument"], { env: app.env, stdio: "ignore" });
    const code = await new Promise((res) => second.on("exit", (c) => res(c)));
    assert.equal(code, 0);
    assert.equal(pidsOfBinary().length, before);
    assert.equal(app.proc.exitCode, null, "the first instance keeps running");
  } finally {
    await app.stop();
    app.cleanup();
  }
});

test("quit_app ends the process with exit code 0 and the log holds valid JSON lines", async () => {
  const app = await launch({ x });
  try {
    const main = await app.page("main");
    main.invoke("quit_app").catch(() => undefined);
    const { code } = await app.exited;
    assert.equal(code, 0);
    const lines = app.readLog().split("\n").filter(Boolean);
    assert.ok(lines.length > 0, "log lines written");
    for (const line of lines) {
      const rec = JSON.parse(line);
      assert.deepEqual(Object.keys(rec), ["level", "message", "service", "target", "timestamp_ms"]);
      assert.equal(rec.service, "vessiront");
    }
    assert.ok(lines.some((l) => JSON.parse(l).message === "quit requested from editor"));
  } finally {
    await app.stop();
    app.cleanup();
  }
});

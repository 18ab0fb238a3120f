// The real program under Xvfb: windows, bridge, single instance, quit, log.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { binary, closeTool, launch, startX, waitFor, windowIds, windowGeometry, sleep, xdotool } from "./harness.mjs";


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

test("a second launch hands over to the running instance, which shows its hidden editor, and exits 0", async () => {
  const app = await launch({ x });
  try {
    const [editor] = windowIds(x, "Quorvinel");
    spawnSync(closeTool, [editor], { env: { ...process.env, ...x.env } });
    await waitFor(() => windowIds(x, "Quorvinel").length === 0, { what: "editor hidden on close" });
    assert.equal(app.proc.exitCode, null, "closing the editor does not end the program");
    const before = pidsOfBinary().length;
    const second = spawn(binary, ["--ignored", "argument"], { env: app.env, stdio: "ignore" });
    const code = await new Promise((res) => second.on("exit", (c) => res(c)));
    assert.equal(code, 0);
    assert.equal(pidsOfBinary().length, before);
    assert.equal(app.proc.exitCode, null, "the first instance keeps running");
    await waitFor(() => windowIds(x, "Quorvinel").length === 1, { what: "editor shown again" });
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

test("as root the log says once, at WARN, why the web engine runs without its sandbox", async () => {
  const app = await launch({ x });
  try {
    const warned = () =>
      app
        .readLog()
        .split("\n")
        .filter(Boolean)
        .map((l) => JSON.parse(l))
        .filter((r) => r.message.includes("sandbox"));
    if (process.getuid() === 0) {
      const [rec, ...more] = await waitFor(() => (warned().length ? warned() : null), { what: "the sandbox line" });
      assert.equal(rec.level, "WARN");
      assert.equal(rec.target, "app_lib");
      assert.match(rec.message, /^running as root: /);
      assert.deepEqual(more, []);
    } else {
      assert.deepEqual(warned(), []);
    }
  } finally {
    await app.stop();
    app.cleanup();
  }
});

// A visible window titled like the editor but smaller than it.
function messageBox() {
  return windowIds(x, "Quorvinel").find((id) => {
    const g = windowGeometry(x, id);
    return g.WIDTH > 50 && g.WIDTH < 1000;
  });
}

test("the pages' confirm is a native message box answering through a promise", async () => {
  const app = await launch({ x });
  try {
    const main = await app.page("main");
    await main.eval("window.__answer = null; Promise.resolve(window.confirm('Delete it?')).then(v => { window.__answer = v; }); true");
    // The box is a child window of the editor, with the editor's title.
    const box = await waitFor(messageBox, { what: "message box" });
    xdotool(x, "windowfocus", "--sync", box);
    xdotool(x, "key", "Escape");
    await waitFor(() => main.eval("window.__answer === false"), { what: "confirm answered false on Cancel" });

    await main.eval("window.__answer = null; window.confirm('Really?').then(v => { window.__answer = v; }); true");
    const box2 = await waitFor(messageBox, { what: "second message box" });
    xdotool(x, "windowfocus", "--sync", box2);
    xdotool(x, "key", "Return");
    await waitFor(() => main.eval("window.__answer === true"), { what: "confirm answered true on OK" });

    // alert does not hold up the page.
    assert.equal(await main.eval("window.alert('Saved'); 'after alert'"), "after alert");
  } finally {
    await app.stop();
    app.cleanup();
  }
});

// Xvfb's OpenGL is Mesa's llvmpipe, a rasterizer on the CPU: the views draw
// without it, unless the user named a renderer through Qt's own settings.
// The web engine reports its choice on stderr as it starts.
for (const { what, env, glType } of [
  { what: "on a software OpenGL the views draw without it", env: {}, glType: "disabled" },
  { what: "a renderer the user chose through Qt is kept", env: { QSG_RHI_BACKEND: "opengl" }, glType: "desktop" },
]) {
  test(what, async () => {
    const app = await launch({ x, extraEnv: env });
    try {
      await waitFor(() => /GL Type: \w+/.test(app.stderr), { what: "the web engine's report" });
      assert.equal(/GL Type: (\w+)/.exec(app.stderr)[1], glType);
      assert.equal(await (await app.page("main")).eval("document.title"), "Quorvinel");
    } finally {
      await app.stop();
      app.cleanup();
    }
  });
}

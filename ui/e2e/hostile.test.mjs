// Hostile page messages and odd store files against the real program: after
// each, the program is alive, both pages answer, and the store file holds the
// last edit that was acknowledged.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch, sleep, startX, waitFor } from "./harness.mjs";

let x;
before(async () => {
  x = await startX();
});
after(() => x?.stop());

// Sends raw text through the page's bridge and resolves the reply carrying
// `id` (null when none came within `ms`).
const RAW_SENDER = `(() => {
  if (window.__raw) return true;
  const ipc = window.__shellIpc;
  const waiting = new Map();
  const pageHandler = ipc.onmessage;
  ipc.onmessage = (text) => {
    const m = /^\\{"id":(-?\\d+),/.exec(text);
    const done = m && waiting.get(Number(m[1]));
    if (done) {
      waiting.delete(Number(m[1]));
      done(JSON.parse(text));
      return;
    }
    pageHandler(text);
  };
  window.__raw = (text, id, ms) => new Promise((resolve) => {
    if (id) waiting.set(id, resolve);
    ipc.send(text);
    setTimeout(() => { waiting.delete(id); resolve(null); }, ms);
  });
  return true;
})()`;

const lit = (value) => JSON.stringify(JSON.stringify(value)); // a JS expression giving the JSON text
const deep = (levels) => `'['.repeat(${levels}) + ']'.repeat(${levels})`;

function storeFile(app) {
  const file = join(app.dataDir, "vessiront.json");
  try {
    return JSON.parse(readFileSync(file, "utf8"));
  } catch {
    return null;
  }
}

/** The program is alive, both pages answer, and an acknowledged edit reaches the file. */
async function stillWhole(app, rid, marker) {
  assert.equal(app.proc.exitCode, null, "the program is still running");
  assert.equal(app.proc.signalCode, null, "the program is still running");
  for (const label of ["main", "prompter"]) {
    const page = await app.page(label);
    const r = await page.eval(
      `Promise.race([window.__shell.invoke("whisper_status").then(() => "answered", () => "refused"), new Promise((r) => setTimeout(() => r("silent"), 5000))])`,
    );
    assert.equal(r, "answered", `${label} page answers`);
  }
  const main = await app.page("main");
  assert.deepEqual(await main.invoke("plugin:store|set", { rid, key: "hostileProbe", value: marker }), { ok: true, value: null });
  await waitFor(() => storeFile(app)?.hostileProbe === marker, { what: `acknowledged edit ${marker} on disk`, timeout: 5000 });
}

async function storeRid(app) {
  const r = await (await app.page("main")).invoke("plugin:store|load", { path: "vessiront.json", autoSave: 300 });
  assert.equal(r.ok, true, JSON.stringify(r));
  return r.value;
}

const logLines = (app) =>
  app
    .readLog()
    .split("\n")
    .filter(Boolean)
    .map((l) => JSON.parse(l));

test("hostile page messages are refused or dropped and nothing else changes", async () => {
  const app = await launch({ x });
  try {
    const main = await app.page("main");
    const prompter = await app.page("prompter");
    for (const p of [main, prompter]) await p.eval(RAW_SENDER);
    const rid = await storeRid(app);
    let id = 100000;
    const next = () => ++id;

    // expect: "refused" (a reply with ok false, holding `error`), "answered"
    // (ok true), or "none" (no reply: nowhere to send one).
    const rows = [
      { name: "id a string", text: () => lit({ id: "x", cmd: "whisper_status", args: {} }), expect: "none" },
      { name: "id a fraction", text: () => lit({ id: 1.5, cmd: "whisper_status", args: {} }), expect: "none" },
      { name: "id beyond what the page can count", text: () => `'{"id":9007199254740993,"cmd":"whisper_status"}'`, expect: "none" },
      { name: "id deeply nested", text: () => `'{"id":' + ${deep(60000)} + ',"cmd":"x"}'`, expect: "none" },
      { name: "not an object", text: () => lit([1, 2]), expect: "none" },
      { name: "empty text", text: () => `''`, expect: "none" },
      { name: "cmd a number", text: (i) => lit({ id: i, cmd: 5, args: {} }), expect: "refused", error: "`cmd` must be a string" },
      { name: "cmd missing", text: (i) => lit({ id: i, args: {} }), expect: "refused", error: "missing `cmd`" },
      { name: "args a list", text: (i) => lit({ id: i, cmd: "whisper_status", args: [] }), expect: "refused", error: "expected a map" },
      { name: "args a text", text: (i) => lit({ id: i, cmd: "set_ai_notes", args: "notes" }), expect: "refused", error: "expected a map" },
      { name: "cut off", text: (i) => `'{"id":${i},"cmd":"whisper_status","args":{'`, expect: "refused", error: "invalid message" },
      { name: "bad escape", text: (i) => `'{"id":${i},"cmd":"x","args":{"a":"\\\\u12"}}'`, expect: "refused", error: "invalid message" },
      { name: "unknown command 60000 deep", text: (i) => `'{"id":${i},"cmd":"nope","args":{"a":' + ${deep(60000)} + '}}'`, expect: "refused", error: "nested deeper than 128 levels" },
      { name: "emit 60000 deep", text: (i) => `'{"id":${i},"cmd":"plugin:event|emit","args":{"event":"x","payload":' + ${deep(60000)} + '}}'`, expect: "refused", error: "nested deeper than 128 levels" },
      { name: "store set 60000 deep", text: (i) => `'{"id":${i},"cmd":"plugin:store|set","args":{"rid":${rid},"key":"k","value":' + ${deep(60000)} + '}}'`, expect: "refused", error: "nested deeper than 128 levels" },
      { name: "store set 127 deep", text: (i) => `'{"id":${i},"cmd":"plugin:store|set","args":{"rid":${rid},"key":"k","value":' + ${deep(126)} + '}}'`, expect: "answered" },
      { name: "store entries holding the deepest value", text: (i) => lit({ id: i, cmd: "plugin:store|entries", args: { rid } }), expect: "answered" },
      { name: "store set past the size limit", text: (i) => `JSON.stringify({ id: ${i}, cmd: "plugin:store|set", args: { rid: ${rid}, key: "k", value: "x".repeat(17 * 1024 * 1024) } })`, expect: "refused", error: "more than its limit" },
      { name: "store rid a text", text: (i) => lit({ id: i, cmd: "plugin:store|get", args: { rid: "1", key: "script" } }), expect: "refused", error: "invalid args `rid`" },
      { name: "store key a number", text: (i) => lit({ id: i, cmd: "plugin:store|set", args: { rid, key: 5, value: 1 } }), expect: "refused", error: "invalid args `key`" },
      { name: "store path a number", text: (i) => lit({ id: i, cmd: "plugin:store|load", args: { path: 5 } }), expect: "refused", error: "invalid args `path`" },
      { name: "set_size type a number", text: (i) => lit({ id: i, cmd: "plugin:window|set_size", args: { value: { type: 1, width: 700, height: 200 } } }), expect: "refused", error: "invalid type for `type`" },
      { name: "set_size type unknown", text: (i) => lit({ id: i, cmd: "plugin:window|set_size", args: { value: { type: "Furlong", width: 700, height: 200 } } }), expect: "refused", error: "unknown variant `Furlong`" },
      { name: "set_size width a text", text: (i) => lit({ id: i, cmd: "plugin:window|set_size", args: { value: { width: "700", height: 200 } } }), expect: "refused", error: "invalid type for `width`" },
      { name: "set_size enormous", text: (i) => `'{"id":${i},"cmd":"plugin:window|set_size","args":{"value":{"width":1e308,"height":1e308}}}'`, expect: "refused", error: "at most 32767" },
      { name: "set_position far away", text: (i) => lit({ id: i, cmd: "plugin:window|set_position", args: { value: { type: "Physical", x: -4e9, y: 0 } } }), expect: "refused", error: "between -32768 and 32767" },
      { name: "set_position value a list", text: (i) => lit({ id: i, cmd: "plugin:window|set_position", args: { value: [1, 2] } }), expect: "refused", error: "expected a map" },
      { name: "set_resizable a text", text: (i) => lit({ id: i, cmd: "plugin:window|set_resizable", args: { value: "yes" } }), expect: "refused", error: "expected a boolean" },
      { name: "window label a number", text: (i) => lit({ id: i, cmd: "plugin:window|inner_size", args: { label: 5 } }), expect: "refused", error: "invalid args `label`" },
      { name: "window label unknown", text: (i) => lit({ id: i, cmd: "plugin:window|inner_size", args: { label: "elsewhere" } }), expect: "refused", error: "window not found: elsewhere" },
      { name: "listen event a number", text: (i) => lit({ id: i, cmd: "plugin:event|listen", args: { event: 5 } }), expect: "refused", error: "invalid args `event`" },
      { name: "unlisten id a text", text: (i) => lit({ id: i, cmd: "plugin:event|unlisten", args: { event: "x", eventId: "1" } }), expect: "refused", error: "invalid args `eventId`" },
      { name: "emit_to target a map", text: (i) => lit({ id: i, cmd: "plugin:event|emit_to", args: { event: "x", target: {} } }), expect: "refused", error: "invalid args `target`" },
      { name: "emit a shell event", text: (i) => lit({ id: i, cmd: "plugin:event|emit", args: { event: "shell://moved", payload: { x: 1, y: 2 } } }), expect: "refused", error: "come only from the shell" },
      { name: "log level a text", text: (i) => lit({ id: i, cmd: "plugin:log|log", args: { level: "error", message: "m" } }), expect: "refused", error: "invalid args `level`" },
      { name: "log message a map", text: (i) => lit({ id: i, cmd: "plugin:log|log", args: { level: 4, message: {} } }), expect: "refused", error: "invalid args `message`" },
      { name: "shortcuts a text", text: (i) => lit({ id: i, cmd: "plugin:global-shortcut|register", args: { shortcuts: "CommandOrControl+Alt+Q" } }), expect: "refused", error: "invalid args `shortcuts`" },
      { name: "shortcut a number", text: (i) => lit({ id: i, cmd: "plugin:global-shortcut|unregister", args: { shortcuts: [5] } }), expect: "refused", error: "invalid args `shortcuts`" },
      { name: "command name of 5 MB", text: (i) => `JSON.stringify({ id: ${i}, cmd: "q".repeat(5 * 1024 * 1024), args: {} })`, expect: "refused", error: "not found" },
      { name: "notes of 20 MB", text: (i) => `JSON.stringify({ id: ${i}, cmd: "set_ai_notes", args: { notes: "n".repeat(20 * 1024 * 1024) } })`, expect: "refused", error: "Notes are too long" },
      { name: "command argument of the wrong type", text: (i) => lit({ id: i, cmd: "set_prompter_visible", args: { visible: "true" } }), expect: "refused", error: "invalid args `visible`" },
      { name: "from the prompter: set_size type a number", page: "prompter", text: (i) => lit({ id: i, cmd: "plugin:window|set_size", args: { value: { type: 2, width: 1, height: 1 } } }), expect: "refused", error: "invalid type for `type`" },
      {
        name: "lone surrogates in the script",
        text: (i) => lit({ id: i, cmd: "plugin:store|set", args: { rid, key: "script", value: "a\ud800b\udfffc" } }),
        expect: "answered",
        after: async () => waitFor(() => storeFile(app)?.script === "a\ufffdb\ufffdc", { what: "script with replacement characters on disk" }),
      },
      {
        name: "a raw lone surrogate, not escaped",
        text: (i) => `'{"id":${i},"cmd":"plugin:store|set","args":{"rid":${rid},"key":"k","value":"a' + String.fromCharCode(0xd800) + 'b"}}'`,
        expect: "answered",
      },
      {
        name: "log with an empty location",
        text: (i) => lit({ id: i, cmd: "plugin:log|log", args: { level: 4, message: "hostile-empty-location", location: "" } }),
        expect: "answered",
        after: async () => {
          const line = await waitFor(() => logLines(app).find((l) => l.message === "hostile-empty-location"), { what: "log line" });
          assert.equal(line.target, "webview::");
        },
      },
    ];

    let marker = 0;
    for (const row of rows) {
      const page = row.page === "prompter" ? prompter : main;
      const rowId = next();
      const reply = await page.eval(`window.__raw(${row.text(rowId)}, ${rowId}, ${row.expect === "none" ? 800 : 8000})`);
      if (row.expect === "none") assert.equal(reply, null, `${row.name}: no reply`);
      else {
        assert.ok(reply, `${row.name}: a reply came`);
        assert.equal(reply.ok, row.expect === "answered", `${row.name}: ${JSON.stringify(reply).slice(0, 300)}`);
        if (row.error) assert.ok(String(reply.error).includes(row.error), `${row.name}: ${String(reply.error).slice(0, 300)}`);
      }
      if (row.after) await row.after();
      await stillWhole(app, rid, ++marker);
    }

    // Messages the page glue would never send: no reply, and a log line for
    // each dropped one that names no reply id.
    assert.ok(logLines(app).some((l) => l.target === "app_lib::shell" && l.message.startsWith("page message from window main dropped: ")));

    // The page's own bridge settles a call holding a lone surrogate.
    const settled = await main.eval(`Promise.race([
      window.__shell.invoke("plugin:store|set", { rid: ${rid}, key: "notes", value: "\\udc00" }).then(() => "ok", (e) => "refused " + e),
      new Promise((r) => setTimeout(() => r("never settled"), 5000)),
    ])`);
    assert.equal(settled, "ok");
    await waitFor(() => storeFile(app)?.notes === "\ufffd", { what: "notes with a replacement character on disk" });

    // Keys of the wrong type on the raw channel: no answer, nothing breaks.
    const answered = await main.eval(`new Promise((resolve) => {
      new QWebChannel(qt.webChannelTransport, (ch) => {
        const bridge = ch.objects.bridge;
        let got = false;
        bridge.message.connect((t) => { if (t.includes('"id":424242')) got = true; });
        const text = JSON.stringify({ id: 424242, cmd: "whisper_status", args: {} });
        for (const key of [123, {}, [], null, true, "x".repeat(100000)]) bridge.send(key, text);
        bridge.send("k", 5);
        bridge.send("k", { id: 424242 });
        setTimeout(() => resolve(got), 1000);
      });
    })`);
    assert.equal(answered, false);
    // A second channel client takes the page's transport over: reload the page to get its bridge back.
    await main.send("Page.reload", {});
    await sleep(300);
    await waitFor(() => main.eval("typeof window.__shell === 'object' && document.readyState === 'complete'"), { what: "editor reloaded" });
    await stillWhole(app, rid, ++marker);
  } finally {
    await app.stop();
    app.cleanup();
  }
});

test("pages cannot forge the shell's own events for the other window", async () => {
  const app = await launch({ x });
  try {
    const main = await app.page("main");
    const prompter = await app.page("prompter");
    await prompter.eval(`window.__forged = []; window.__shell.listen("shell://global-shortcut", (e) => window.__forged.push(e.payload)).then(() => true)`);
    for (const [cmd, args] of [
      ["plugin:event|emit", { event: "shell://global-shortcut", payload: { shortcut: "CommandOrControl+Alt+H", state: "Pressed" } }],
      ["plugin:event|emit_to", { target: "prompter", event: "shell://global-shortcut", payload: { shortcut: "CommandOrControl+Alt+H", state: "Pressed" } }],
    ]) {
      const r = await main.invoke(cmd, args);
      assert.equal(r.ok, false, cmd);
      assert.match(r.error, /events under shell:\/\/ come only from the shell/);
    }
    await sleep(500);
    assert.deepEqual(await prompter.eval("window.__forged"), []);
    assert.equal(await prompter.eval("document.visibilityState"), "visible");
  } finally {
    await app.stop();
    app.cleanup();
  }
});

test("a top-level view never leaves its own page", async () => {
  const app = await launch({ x });
  try {
    const main = await app.page("main");
    const rid = await storeRid(app);
    const tries = [
      "location.href = 'about:blank'",
      "location.replace('about:blank#x')",
      "(() => { const f = document.createElement('form'); f.method = 'POST'; f.action = '/index.html'; document.body.appendChild(f); f.submit(); })()",
      "(() => { const f = document.createElement('form'); f.method = 'GET'; f.action = '/prompter.html'; document.body.appendChild(f); f.submit(); })()",
      "location.href = '/prompter.html'",
      "location.href = 'data:text/html,<p>elsewhere</p>'",
    ];
    let marker = 0;
    for (const js of tries) {
      await main.eval(`${js}; true`).catch(() => true);
      await sleep(800);
      const where = await waitFor(
        async () => {
          const r = await main.eval("location.href + ' ' + typeof window.__shell + ' ' + document.readyState").catch(() => "");
          return r === "app://localhost/index.html object complete" ? r : null;
        },
        { what: `editor back on its page after ${js}` },
      );
      assert.ok(where);
      await stillWhole(app, rid, ++marker);
    }
  } finally {
    await app.stop();
    app.cleanup();
  }
});

test("the pages cannot read local files even with the content policy bypassed", async () => {
  const app = await launch({ x });
  try {
    for (const label of ["main", "prompter"]) {
      const page = await app.page(label);
      // The policy is bypassed for documents loaded from now on.
      await page.send("Page.setBypassCSP", { enabled: true });
      await page.send("Page.reload", {});
      await sleep(300);
      await waitFor(() => page.eval("typeof window.__shell === 'object' && document.readyState === 'complete'"), { what: `${label} reloaded` });
      const results = await page.eval(`Promise.all([
        fetch("file:///etc/passwd").then((r) => r.text()).then((t) => "read " + t.length, () => "refused"),
        new Promise((resolve) => {
          const req = new XMLHttpRequest();
          req.onload = () => resolve("read " + req.responseText.length);
          req.onerror = () => resolve("refused");
          try { req.open("GET", "file:///etc/passwd"); req.send(); } catch (e) { resolve("refused"); }
        }),
      ])`);
      assert.deepEqual(results, ["refused", "refused"], label);
    }
  } finally {
    await app.stop();
    app.cleanup();
  }
});

test("odd store files are kept aside and the program starts and saves as usual", async () => {
  const rows = [
    {
      name: "settings nested 100000 deep",
      make: (file) => writeFileSync(file, `{"script":"x","settings":${"[".repeat(100000)}${"]".repeat(100000)}}`),
      kind: "file",
    },
    {
      name: "a FIFO",
      make: (file) => assert.equal(spawnSync("mkfifo", [file]).status, 0),
      kind: "fifo",
    },
    { name: "a directory", make: (file) => mkdirSync(file), kind: "directory" },
  ];
  for (const row of rows) {
    const home = mkdtempSync(join(tmpdir(), "quorvinel-e2e-"));
    const dataDir = join(home, "data", "com.vessiront.desktop");
    mkdirSync(dataDir, { recursive: true });
    const file = join(dataDir, "vessiront.json");
    row.make(file);
    const app = await launch({ x, home });
    try {
      const main = await app.page("main");
      await waitFor(() => main.eval("!document.querySelector('textarea[aria-label=Script]').readOnly"), {
        what: `editor loaded (${row.name})`,
      });
      const kept = lstatSync(`${file}.bak`);
      assert.equal(kept.isFIFO() ? "fifo" : kept.isDirectory() ? "directory" : "file", row.kind, row.name);
      const log = logLines(app).find((l) => l.message.startsWith("page store unreadable, kept aside as vessiront.json.bak"));
      assert.ok(log, `${row.name}: logged`);
      await stillWhole(app, await storeRid(app), 1);
    } finally {
      await app.stop();
      rmSync(home, { recursive: true, force: true });
    }
  }
});

// The prompter window over the bridge: what closing it does, and which of
// its moves and resizes the page hears of.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { closeTool, launch, sleep, startX, waitFor, windowGeometry, windowIds, xdotool } from "./harness.mjs";

let x;
before(async () => {
  x = await startX();
});
after(() => x?.stop());

const prompterWindow = () => windowIds(x, "Prompter")[0];

function storedSettings(app) {
  const file = `${app.dataDir}/vessiront.json`;
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")).settings ?? null : null;
}

test("closing the prompter hides it; it can be shown and placed again and the program goes on", async () => {
  const app = await launch({ x });
  try {
    const prompter = await app.page("prompter");
    const id = await waitFor(prompterWindow, { what: "prompter shown at start" });
    spawnSync(closeTool, [id], { env: { ...process.env, ...x.env } });
    await waitFor(() => !prompterWindow(), { what: "prompter hidden on close" });
    await sleep(300);
    assert.equal(app.proc.exitCode, null);

    assert.deepEqual(await prompter.invoke("set_prompter_visible", { visible: true }), { ok: true, value: null });
    await waitFor(prompterWindow, { what: "prompter shown again" });
    assert.deepEqual(await prompter.invoke("pin_prompter_top_center"), { ok: true, value: null });
    assert.equal(windowGeometry(x, prompterWindow()).Y, 0);
    // Its page lived on and answers.
    assert.deepEqual(await prompter.invoke("plugin:window|is_visible"), { ok: true, value: true });
  } finally {
    await app.stop();
    app.cleanup();
  }
});

test("the program's own moves and resizes of the prompter are not reported; the user's are", async () => {
  const app = await launch({ x });
  try {
    const prompter = await app.page("prompter");
    const main = await app.page("main");
    await waitFor(() => main.eval("!document.querySelector('textarea[aria-label=Script]').readOnly"), { what: "editor loaded" });
    await waitFor(prompterWindow, { what: "prompter shown" });
    await sleep(500);
    await prompter.eval(`window.__geometry = []; Promise.all([
      window.__shell.listen("shell://moved", (e) => window.__geometry.push(["moved", e.payload])),
      window.__shell.listen("shell://resized", (e) => window.__geometry.push(["resized", e.payload])),
    ]).then(() => true)`);

    const ops = [
      ["plugin:window|set_size", { value: { type: "Logical", width: 700, height: 220 } }],
      ["plugin:window|set_position", { value: { type: "Physical", x: 300, y: 400 } }],
      ["plugin:window|set_position", { value: { type: "Logical", x: 320, y: 420 } }],
      ["plugin:window|set_resizable", { value: true }],
      ["plugin:window|set_size", { value: { type: "Physical", width: 660, height: 200 } }],
      ["pin_prompter_top_center", {}],
      ["set_prompter_visible", { visible: false }],
      ["set_prompter_visible", { visible: true }],
    ];
    for (const [cmd, args] of ops) assert.equal((await prompter.invoke(cmd, args)).ok, true, cmd);
    await waitFor(prompterWindow, { what: "prompter shown again" });
    // Longer than the page's write-back delay.
    await sleep(1200);
    assert.deepEqual(await prompter.eval("window.__geometry"), []);
    const settings = storedSettings(app);
    assert.equal(settings?.floatingX ?? null, null, "no position written back for a window the user never placed");

    // A move from outside (as a window manager makes for the user) is reported.
    xdotool(x, "windowmove", prompterWindow(), "250", "600");
    await waitFor(() => prompter.eval("window.__geometry.some(([kind]) => kind === 'moved')"), { what: "moved event" });
    await waitFor(() => storedSettings(app)?.floatingX === 250, { what: "user's position written back", timeout: 5000 });
  } finally {
    await app.stop();
    app.cleanup();
  }
});

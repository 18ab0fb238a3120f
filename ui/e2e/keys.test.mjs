// API keys from the editor page through the native side into a real keyring.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { rmSync } from "node:fs";
import { launch, startKeyring, startX, waitFor } from "./harness.mjs";

let x;
let keyring;
before(async () => {
  x = await startX();
  keyring = await startKeyring();
});
after(() => {
  keyring?.stop();
  x?.stop();
});

test("a key is saved trimmed, reported, read back after a restart, deleted, and never logged", async () => {
  const key = "sk-e2e-" + "k".repeat(30);
  const app = await launch({ x, extraEnv: keyring.env });
  const home = app.root;
  try {
    const main = await app.page("main");
    assert.deepEqual(await main.invoke("api_key_status"), {
      ok: true,
      value: { deepgram: false, anthropic: false, google: false },
    });
    assert.deepEqual(await main.invoke("save_api_key", { provider: "anthropic", key: `  ${key}\n` }), { ok: true, value: null });
    assert.deepEqual(await main.invoke("save_api_key", { provider: "google", key: "short" }), {
      ok: false,
      error: "The key looks too short or too long",
    });
    assert.deepEqual(await main.invoke("save_api_key", { provider: "Google", key }), {
      ok: false,
      error: "invalid args `provider` for command `save_api_key`: unknown variant `Google`, expected one of `deepgram`, `anthropic`, `google`",
    });
    assert.deepEqual((await main.invoke("api_key_status")).value, { deepgram: false, anthropic: true, google: false });
  } finally {
    await app.stop();
  }

  // The key lives in the keyring, not in the program.
  const again = await launch({ x, extraEnv: keyring.env, home });
  try {
    const main = await again.page("main");
    assert.deepEqual((await main.invoke("api_key_status")).value, { deepgram: false, anthropic: true, google: false });
    assert.deepEqual(await main.invoke("delete_api_key", { provider: { anthropic: null } }), { ok: true, value: null });
    assert.deepEqual(await main.invoke("delete_api_key", { provider: "anthropic" }), { ok: true, value: null });
    assert.deepEqual((await main.invoke("api_key_status")).value, { deepgram: false, anthropic: false, google: false });
    const log = again.readLog();
    assert.ok(log.includes('"message":"Anthropic key saved"'), "the save is logged");
    assert.ok(!log.includes("kkkkkkkkkk"), "no log line holds the key");
    assert.ok(!again.stdout.includes("kkkkkkkkkk") && !again.stderr.includes("kkkkkkkkkk"));
  } finally {
    await again.stop();
    rmSync(home, { recursive: true, force: true });
  }
});

test("a keyring that does not answer holds neither window: the command fails at its deadline", async () => {
  const app = await launch({ x, extraEnv: keyring.env });
  const env = { ...process.env, ...keyring.env };
  const owner = spawnSync(
    "dbus-send",
    ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"],
    { env, encoding: "utf8" },
  );
  const pid = Number(/uint32 (\d+)/.exec(owner.stdout)?.[1]);
  assert.ok(pid > 0, `keyring daemon pid: ${owner.stdout} ${owner.stderr}`);
  process.kill(pid, "SIGSTOP");
  try {
    const main = await app.page("main");
    const prompter = await app.page("prompter");
    const started = Date.now();
    const status = main.invoke("api_key_status");
    // Both windows keep answering while the keyring hangs.
    assert.deepEqual(await prompter.invoke("capture_status"), { ok: true, value: { osBuild: 0, mode: "none" } });
    assert.deepEqual((await main.invoke("whisper_status")).ok, true);
    assert.ok(Date.now() - started < 2000, "answered while the keyring hangs");
    assert.deepEqual(await status, {
      ok: false,
      error: "Could not access Windows Credential Manager (on Linux: the Secret Service keyring): it did not answer within 5 s",
    });
    const waited = Date.now() - started;
    assert.ok(waited >= 4900 && waited < 9000, `one deadline for the whole command, waited ${waited} ms`);
  } finally {
    process.kill(pid, "SIGCONT");
    await app.stop();
    app.cleanup();
  }
});

test("the settings column saves, refuses and removes a key, and its status line follows", async () => {
  const app = await launch({ x, extraEnv: keyring.env });
  try {
    const main = await app.page("main");
    const field = `[...document.querySelectorAll('.key-field')].find((f) => f.querySelector('label').textContent.startsWith('Google AI Studio API key'))`;
    const state = () =>
      main.eval(`(() => {
        const f = ${field};
        if (!f) return null;
        return {
          status: f.querySelector('label .muted').textContent,
          placeholder: f.querySelector('input').placeholder,
          typed: f.querySelector('input').value,
          buttons: [...f.querySelectorAll('button')].map((b) => b.textContent + (b.disabled ? " (off)" : "")),
          error: f.querySelector('[role=alert]')?.textContent ?? null,
        };
      })()`);
    const type = async (text) => {
      await main.eval(`(() => { const i = ${field}.querySelector('input'); i.focus(); i.select(); return true; })()`);
      await main.send("Input.insertText", { text });
    };
    const press = (name) => main.eval(`[...${field}.querySelectorAll('button')].find((b) => b.textContent === ${JSON.stringify(name)}).click(), true`);

    const empty = { status: "aistudio.google.com/apikey", placeholder: "Paste key", typed: "", buttons: ["Save (off)"], error: null };
    await waitFor(async () => (await state())?.status === empty.status, { what: "the Google key field" });
    assert.deepEqual(await state(), empty);

    // Blanks only: nothing to save. A short key is refused natively and stays typed.
    await type("   ");
    assert.deepEqual((await state()).buttons, ["Save (off)"]);
    await type(" short ");
    await press("Save");
    await waitFor(async () => (await state()).error, { what: "the refusal" });
    assert.deepEqual(await state(), { ...empty, typed: " short ", buttons: ["Save"], error: "The key looks too short or too long" });

    // Enter in the field saves, as in any form.
    const key = "AIza-e2e-" + "s".repeat(30);
    await type(key);
    for (const type of ["keyDown", "keyUp"])
      await main.send("Input.dispatchKeyEvent", { type, key: "Enter", code: "Enter", windowsVirtualKeyCode: 13, ...(type === "keyDown" ? { text: "\r" } : {}) });
    await waitFor(async () => (await state()).status === "✓ saved", { what: "the saved status" });
    assert.deepEqual(await state(), {
      status: "✓ saved",
      placeholder: "Paste a new key to replace",
      typed: "",
      buttons: ["Save (off)", "Remove"],
      error: null,
    });
    assert.deepEqual((await main.invoke("api_key_status")).value, { deepgram: false, anthropic: false, google: true });
    // The whole placeholder fits in the field, in the font the field draws it with.
    const fit = await main.eval(`(() => {
      const i = ${field}.querySelector('input');
      const css = getComputedStyle(i);
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = css.font;
      const room = i.clientWidth - parseFloat(css.paddingLeft) - parseFloat(css.paddingRight);
      return { text: ctx.measureText(i.placeholder).width, room };
    })()`);
    assert.ok(fit.text <= fit.room, `placeholder ${fit.text}px in ${fit.room}px`);

    await press("Remove");
    await waitFor(async () => (await state()).status === empty.status, { what: "the status after removal" });
    assert.deepEqual(await state(), empty);
    assert.deepEqual((await main.invoke("api_key_status")).value, { deepgram: false, anthropic: false, google: false });
    assert.ok(!app.readLog().includes("ssssssssss"), "no log line holds the key");
  } finally {
    await app.stop();
    app.cleanup();
  }
});

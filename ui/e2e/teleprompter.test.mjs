// The teleprompter end to end: the editor's script, cues and buttons, the
// prompter's scrolling, the global shortcuts and the floating window, on the
// real program under Xvfb with real keyboard and pointer input.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readFileSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { binary, launch, sleep, startX, waitFor, windowGeometry, windowIds, xdotool } from "./harness.mjs";

const grabTool = process.env.QUORVINEL_X_GRAB ?? join(dirname(binary), "tests", "x_grab_key");

let x;
before(async () => {
  x = await startX();
});
after(() => x?.stop());

// Sections long enough that a second of scrolling never reaches the end.
const longScript = [
  "Good morning, everyone.",
  "Thanks for making the time.",
  "",
  "# Agenda",
  ...Array.from({ length: 12 }, (_, i) => `- Agenda point ${i + 1}`),
  "",
  "# Demo",
  ...Array.from({ length: 12 }, (_, i) => `Demo line ${i + 1} of the walkthrough.`),
  "",
  "# Close",
  ...Array.from({ length: 12 }, (_, i) => `Closing remark ${i + 1}.`),
].join("\n");

async function started(opts = {}) {
  const app = await launch({ x, ...opts });
  const main = await app.page("main");
  const prompter = await app.page("prompter");
  await waitFor(() => main.eval("!document.querySelector('textarea[aria-label=Script]').readOnly"), {
    what: "stored script loaded",
  });
  // A pointer resting on the prompter would hold its scrolling.
  xdotool(x, "mousemove", "1910", "1070");
  return { app, main, prompter };
}

async function withApp(fn, opts) {
  const { app, main, prompter } = await started(opts);
  try {
    await fn({ app, main, prompter });
  } finally {
    await app.stop();
    app.cleanup();
  }
}

/** Replaces the whole script through the text area, as typed text. */
async function typeScript(main, text) {
  await main.eval("(() => { const t = document.querySelector('textarea[aria-label=Script]'); t.focus(); t.select(); return true; })()");
  if (text === "") {
    for (const type of ["keyDown", "keyUp"])
      await main.send("Input.dispatchKeyEvent", { type, key: "Backspace", code: "Backspace", windowsVirtualKeyCode: 8 });
  } else {
    await main.send("Input.insertText", { text });
  }
}

// How far the scroll engine has moved the content up (the transform it wrote).
const offset = (prompter) =>
  prompter.eval("-new DOMMatrixReadOnly(document.querySelector('.content').style.transform || 'none').m42 + 0");
const near = (a, b) => Math.abs(a - b) < 0.01;

/** The offset at which each section starts, as the prompter lays it out. */
const sectionOffsets = (prompter) =>
  prompter.eval(`(() => {
    const top = document.querySelector('.content').getBoundingClientRect().top;
    return [...document.querySelectorAll('[data-section]')].map((s) => Math.max(s.getBoundingClientRect().top - top - 8, 0));
  })()`);

const prompterSections = (prompter) =>
  prompter.eval(`[...document.querySelectorAll('.content [data-section]')].map((s) => ({
    title: s.querySelector('.section__title')?.textContent ?? null,
    lines: [...s.querySelectorAll('p')].map((p) => p.textContent),
  }))`);

const cues = (main) =>
  main.eval(`({
    labels: [...document.querySelectorAll('.cues .cue')].map((b) => b.textContent),
    current: [...document.querySelectorAll('.cues .cue')].findIndex((b) => b.getAttribute('aria-current') === 'true'),
  })`);

const topButtons = (main) => main.eval("[...document.querySelectorAll('.topbar button')].map((b) => b.textContent)");
const barTitle = (prompter) => prompter.eval("document.querySelector('.bar__title').textContent");

/** A slider of the editor's settings panel, by its label. */
const slider = (main, name) =>
  main.eval(`(() => {
    const label = [...document.querySelectorAll('label')].find((l) => l.textContent === ${JSON.stringify(name)});
    return { value: Number(document.getElementById(label.htmlFor).value), shown: label.parentElement.querySelector('.control__value').textContent };
  })()`);
const speedControl = (main) => slider(main, "Speed");

function stored(app) {
  const file = `${app.dataDir}/vessiront.json`;
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null;
}

function editorWindow() {
  return windowIds(x, "Quorvinel").find((id) => windowGeometry(x, id).WIDTH > 500);
}
const prompterWindow = () => windowIds(x, "Prompter")[0];

/** A real pointer click on an element of the editor page. */
async function clickInEditor(main, selectorExpr) {
  const r = await main.eval(`(() => { const r = (${selectorExpr}).getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()`);
  const g = windowGeometry(x, editorWindow());
  xdotool(x, "mousemove", String(Math.round(g.X + r.x)), String(Math.round(g.Y + r.y)));
  xdotool(x, "click", "1");
  xdotool(x, "mousemove", "1910", "1070");
}
const topButton = (label) => `[...document.querySelectorAll('.topbar button')].find((b) => b.textContent === ${JSON.stringify(label)})`;
const cueButton = (label) => `[...document.querySelectorAll('.cues .cue')].find((b) => b.textContent === ${JSON.stringify(label)})`;

async function offsetSettles(prompter, ms = 600) {
  const a = await offset(prompter);
  await sleep(ms);
  return [a, await offset(prompter)];
}

test("a typed script becomes the prompter's sections and the editor's cues, and an empty one shows the hints", async () => {
  await withApp(async ({ app, main, prompter }) => {
    await typeScript(main, "Hello there.\n\n# Agenda\n- Recap\n* Demo\nPlain line\n\n# Close\nThanks!");
    const expected = [
      { title: null, lines: ["Hello there."] },
      { title: "Agenda", lines: ["• Recap", "• Demo", "Plain line"] },
      { title: "Close", lines: ["Thanks!"] },
    ];
    await waitFor(async () => JSON.stringify(await prompterSections(prompter)) === JSON.stringify(expected), {
      what: "the typed sections in the prompter",
    });
    assert.deepEqual(await cues(main), { labels: ["Opening", "Agenda", "Close"], current: 0 });
    assert.equal(await barTitle(prompter), "", "the untitled opening shows no title");

    // A heading typed at the end adds a section and a cue.
    await main.eval("(() => { const t = document.querySelector('textarea[aria-label=Script]'); t.focus(); t.setSelectionRange(t.value.length, t.value.length); return true; })()");
    await main.send("Input.insertText", { text: "\n# Questions\nAny questions?" });
    await waitFor(async () => (await cues(main)).labels.at(-1) === "Questions", { what: "the new cue" });
    assert.deepEqual((await prompterSections(prompter)).at(-1), { title: "Questions", lines: ["Any questions?"] });

    // The edit is what is stored.
    await waitFor(() => stored(app)?.script?.endsWith("Any questions?"), { what: "the script stored" });

    await typeScript(main, "");
    await waitFor(() => prompter.eval("document.querySelector('.content .empty')?.textContent === 'Write your script in the Quorvinel window.'"), {
      what: "the prompter's empty text",
    });
    assert.equal(await prompter.eval("document.querySelectorAll('[data-section]').length"), 0);
    assert.equal(await main.eval("document.querySelector('.cues .hint')?.textContent"), "Add a heading like “# Pricing” to create a cue.");
  });
});

test("Play moves the script at the set speed, a pointer resting on the prompter holds it, Pause stops it and a drag moves it", async () => {
  await withApp(async ({ main, prompter }) => {
    await typeScript(main, longScript);
    await waitFor(async () => (await cues(main)).labels.length === 4, { what: "cues of the long script" });
    assert.equal(await offset(prompter), 0);
    assert.ok((await topButtons(main)).includes("Play"));

    await clickInEditor(main, topButton("Play"));
    // The label follows the prompter's status, not the click.
    await waitFor(async () => (await topButtons(main)).includes("Pause"), { what: "Pause shown while playing" });
    // 15 px/s by default, against the page's own clock; the slack is a few frames.
    const at = () => prompter.eval("[performance.now(), -new DOMMatrixReadOnly(document.querySelector('.content').style.transform || 'none').m42 + 0]");
    const [t0, a] = await at();
    await sleep(1000);
    const [t1, b] = await at();
    const expected = (15 * (t1 - t0)) / 1000;
    assert.ok(Math.abs(b - a - expected) < 2, `moved ${b - a} px in ${t1 - t0} ms, expected about ${expected}`);

    // Hover to pause, on by default: the real pointer over the pill.
    const g = windowGeometry(x, prompterWindow());
    xdotool(x, "mousemove", String(g.X + Math.floor(g.WIDTH / 2)), String(g.Y + Math.floor(g.HEIGHT / 2)));
    await sleep(200);
    const [h1, h2] = await offsetSettles(prompter);
    assert.equal(h2, h1, "held while the pointer rests on the prompter");
    assert.ok((await topButtons(main)).includes("Pause"), "still playing while held");
    xdotool(x, "mousemove", "1910", "1070");
    await waitFor(async () => (await offset(prompter)) > h2 + 3, { what: "moving again once the pointer left" });

    await clickInEditor(main, topButton("Pause"));
    await waitFor(async () => (await topButtons(main)).includes("Play"), { what: "Play shown when paused" });
    const [p1, p2] = await offsetSettles(prompter);
    assert.equal(p2, p1, "paused");
    assert.ok(p1 > 0);

    // Dragging the script with the pointer moves it by the distance dragged.
    const cx = g.X + Math.floor(g.WIDTH / 2);
    const cy = g.Y + Math.floor(g.HEIGHT / 2) + 20;
    xdotool(x, "mousemove", String(cx), String(cy));
    xdotool(x, "mousedown", "1");
    for (let dy = 10; dy <= 60; dy += 10) xdotool(x, "mousemove", String(cx), String(cy - dy));
    xdotool(x, "mouseup", "1");
    xdotool(x, "mousemove", "1910", "1070");
    await waitFor(async () => near(await offset(prompter), p2 + 60), { what: "the script dragged up by 60 px", timeout: 3000 });
    assert.ok((await topButtons(main)).includes("Play"), "a drag does not start playback");
  });
});

test("a cue click jumps the prompter to its section and the editor highlights that cue; Back to top returns", async () => {
  await withApp(async ({ main, prompter }) => {
    await typeScript(main, longScript);
    await waitFor(async () => (await cues(main)).labels.length === 4, { what: "cues of the long script" });
    const starts = await sectionOffsets(prompter);
    assert.equal(starts.length, 4);
    assert.ok(starts[1] > 0 && starts[2] > starts[1] && starts[3] > starts[2], `section offsets ${starts}`);

    for (const [label, index] of [["Demo", 2], ["Agenda", 1], ["Close", 3]]) {
      await clickInEditor(main, cueButton(label));
      await waitFor(async () => (await cues(main)).current === index, { what: `cue ${label} highlighted` });
      const at = await offset(prompter);
      assert.ok(near(at, starts[index]), `${label} at the top of the prompter: ${at} vs ${starts[index]}`);
      assert.equal(await barTitle(prompter), label);
    }
    // A jump does not start playback.
    assert.ok((await topButtons(main)).includes("Play"));

    await clickInEditor(main, topButton("Back to top"));
    await waitFor(async () => (await cues(main)).current === 0, { what: "first cue highlighted" });
    assert.equal(await offset(prompter), 0);
  });
});

test("Ctrl+Alt shortcuts step sections, change the speed, play and hide or show the prompter", async () => {
  await withApp(async ({ app, main, prompter }) => {
    await typeScript(main, longScript);
    await waitFor(async () => (await cues(main)).labels.length === 4, { what: "cues of the long script" });
    await waitFor(() => app.readLog().includes('\\"event\\":\\"shortcuts_registered\\",\\"ok\\":9'), {
      what: "all nine shortcuts registered",
    });
    const starts = await sectionOffsets(prompter);

    // Section steps, including the ends, where the step keeps the section.
    for (const [key, index] of [["Left", 0], ["Right", 1], ["Right", 2], ["Right", 3], ["Right", 3], ["Left", 2]]) {
      xdotool(x, "key", `ctrl+alt+${key}`);
      await waitFor(async () => near(await offset(prompter), starts[index]) && (await cues(main)).current === index, {
        what: `ctrl+alt+${key} to section ${index}`,
      });
    }

    // Speed steps of 10 from 15, clamped at 5; the editor shows and stores each.
    assert.deepEqual(await speedControl(main), { value: 15, shown: "15 px/s" });
    for (const [key, speed] of [["Up", 25], ["Down", 15], ["Down", 5], ["Down", 5], ["Up", 15], ["Up", 25]]) {
      xdotool(x, "key", `ctrl+alt+${key}`);
      await waitFor(async () => (await speedControl(main)).value === speed, { what: `speed ${speed} after ${key}` });
      // A step counts from the settings the prompter last received, so let
      // the editor's answer arrive before the next press.
      await sleep(200);
    }
    assert.equal((await speedControl(main)).shown, "25 px/s");
    await waitFor(() => stored(app)?.settings?.speedPxPerSec === 25, { what: "speed 25 stored" });

    // Play / pause.
    xdotool(x, "key", "ctrl+alt+space");
    await waitFor(async () => (await topButtons(main)).includes("Pause"), { what: "playing after ctrl+alt+space" });
    xdotool(x, "key", "ctrl+alt+space");
    await waitFor(async () => (await topButtons(main)).includes("Play"), { what: "paused after ctrl+alt+space" });

    // Hide and show: the X window stops and starts being viewable.
    const id = prompterWindow();
    assert.ok(id, "prompter shown");
    xdotool(x, "key", "ctrl+alt+h");
    await waitFor(() => !prompterWindow(), { what: "prompter hidden" });
    await waitFor(async () => (await topButtons(main)).includes("Show prompter"), { what: "editor offers Show prompter" });
    // Shortcuts still act on the hidden prompter.
    xdotool(x, "key", "ctrl+alt+Left");
    await waitFor(async () => (await cues(main)).current === 1, { what: "a step while hidden" });
    xdotool(x, "key", "ctrl+alt+h");
    await waitFor(() => prompterWindow() === id, { what: "prompter shown again" });
    await waitFor(async () => (await topButtons(main)).includes("Hide prompter"), { what: "editor offers Hide prompter" });
  });
});

test("a shortcut another X client holds is marked in the editor's list with the reason, and works once freed", async () => {
  // Another program (as a window manager would) holds Ctrl+Alt+Up before the program starts.
  const other = spawn(grabTool, ["0xff52", "ctrl+alt"], { env: { ...process.env, DISPLAY: x.display }, stdio: ["pipe", "pipe", "inherit"] });
  let grabbed = false;
  other.stdout.on("data", (d) => (grabbed ||= d.toString().includes("grabbed")));
  const ended = new Promise((resolve) => other.on("exit", resolve));
  try {
    await waitFor(() => grabbed, { what: "the other client's grab" });
    const rows = (main) =>
      main.eval(`[...document.querySelectorAll('.shortcuts li')].map((li) => [li.querySelector('kbd').textContent, li.querySelector('[role=note]')?.textContent ?? null])`);
    const launched = await started();
    try {
      const { app, main } = launched;
      await waitFor(() => app.readLog().includes('\\"event\\":\\"shortcuts_registered\\",\\"ok\\":8'), { what: "eight registered" });
      assert.ok(app.readLog().includes("already in use by another program"), "the refusal is logged");
      await waitFor(async () => (await rows(main)).some(([, note]) => note), { what: "the refused shortcut marked" });
      const shown = await rows(main);
      assert.deepEqual(
        shown.filter(([, note]) => note),
        [["Ctrl+Alt+Up", "Not working: the shortcut Ctrl+Alt+Up is already in use by another program"]],
      );
      assert.equal(shown.length, 9);
    } finally {
      await launched.app.stop();
      launched.app.cleanup();
    }

    // Freed, it registers at the next start and the list marks nothing.
    other.stdin.end();
    await ended;
    await withApp(async ({ app, main }) => {
      await waitFor(() => app.readLog().includes('\\"event\\":\\"shortcuts_registered\\",\\"ok\\":9'), { what: "all nine registered" });
      assert.deepEqual((await rows(main)).filter(([, note]) => note), []);
    });
  } finally {
    other.kill();
  }
});

test("moving and resizing the floating prompter is written back and places it there at the next start", async () => {
  const { app, main, prompter } = await started();
  const home = app.root;
  try {
    assert.equal(await prompter.eval("document.querySelector('.pill').className"), "pill pill--floating");
    const id = prompterWindow();
    // Moved the way a window manager would: a real X configure.
    xdotool(x, "windowmove", id, "210", "630");
    xdotool(x, "windowsize", id, "800", "260");
    xdotool(x, "windowmove", id, "230", "640");

    await waitFor(() => stored(app)?.settings?.floatingX === 230, { what: "floating position stored", timeout: 5000 });
    const outer = (await prompter.invoke("plugin:window|outer_position")).value;
    assert.deepEqual(outer, { x: 230, y: 640 });
    const s = stored(app).settings;
    assert.deepEqual(
      { x: s.floatingX, y: s.floatingY, w: s.prompterWidth, h: s.prompterHeight },
      { x: outer.x, y: outer.y, w: 800, h: 260 },
    );
    // The editor's own settings followed the patch.
    assert.deepEqual(await slider(main, "Width"), { value: 800, shown: "800px" });
    assert.deepEqual(await slider(main, "Height"), { value: 260, shown: "260px" });
  } finally {
    await app.stop();
  }

  const again = await launch({ x, home });
  try {
    await again.page("prompter");
    await waitFor(
      () => {
        const id = prompterWindow();
        if (!id) return false;
        const g = windowGeometry(x, id);
        return g.X === 230 && g.Y === 640 && g.WIDTH === 800 && g.HEIGHT === 260;
      },
      { what: "prompter at its stored place and size" },
    );
  } finally {
    await again.stop();
    rmSync(home, { recursive: true, force: true });
  }
});

test("the program's own resize of a floating prompter writes nothing back and leaves it unplaced", async () => {
  await withApp(async ({ app, main }) => {
    const id = prompterWindow();
    const before = windowGeometry(x, id);
    await main.eval(`(() => {
      const label = [...document.querySelectorAll('label')].find((l) => l.textContent === 'Width');
      const input = document.getElementById(label.htmlFor);
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, '900');
      input.dispatchEvent(new Event('input', { bubbles: true }));
      input.dispatchEvent(new Event('change', { bubbles: true }));
      return true;
    })()`);
    await waitFor(() => windowGeometry(x, id).WIDTH === 900, { what: "prompter resized by the program" });
    await sleep(1000); // past the write-back delay
    const s = stored(app).settings;
    assert.deepEqual({ w: s.prompterWidth, x: s.floatingX, y: s.floatingY }, { w: 900, x: null, y: null });
    assert.equal(windowGeometry(x, id).Y, before.Y);
  });
});

test("dragging the floating prompter by its bar moves it and stores where it was dropped", async () => {
  await withApp(async ({ app, prompter }) => {
    const id = prompterWindow();
    const before = windowGeometry(x, id);
    const bar = await prompter.eval(
      "(() => { const r = document.querySelector('.bar__title').getBoundingClientRect(); return { x: r.x + 10, y: r.y + r.height / 2 }; })()",
    );
    const startX0 = before.X + Math.round(bar.x);
    const startY0 = before.Y + Math.round(bar.y);
    xdotool(x, "mousemove", String(startX0), String(startY0));
    await sleep(200);
    xdotool(x, "mousedown", "1");
    for (let i = 1; i <= 10; i++) {
      xdotool(x, "mousemove", String(startX0 + i * 15), String(startY0 + i * 25));
      await sleep(40);
    }
    await sleep(150);
    xdotool(x, "mouseup", "1");
    xdotool(x, "mousemove", "1910", "1070");

    await waitFor(() => windowGeometry(x, id).X === before.X + 150 && windowGeometry(x, id).Y === before.Y + 250, {
      what: "prompter following the drag",
      timeout: 5000,
    });
    await waitFor(() => stored(app)?.settings?.floatingX === before.X + 150, { what: "dropped position stored", timeout: 5000 });
    assert.equal(stored(app).settings.floatingY, before.Y + 250);
  });
});

test("a script edit made just before quitting is in the page store after the exit", async () => {
  const { app, main } = await started();
  try {
    await typeScript(main, "# Last minute\nTyped right before quitting.");
    main.invoke("quit_app").catch(() => undefined);
    const { code } = await app.exited;
    assert.equal(code, 0);
    assert.equal(stored(app)?.script, "# Last minute\nTyped right before quitting.");
  } finally {
    await app.stop();
    app.cleanup();
  }
});

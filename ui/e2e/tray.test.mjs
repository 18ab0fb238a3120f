// The tray icon under a real tray host (trayer) on Xvfb, driven with xdotool.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { closeTool, launch, sleep, startX, waitFor, windowGeometry, windowIds, xdotool } from "./harness.mjs";


let x;
before(async () => {
  x = await startX({ tray: true });
});
after(() => x?.stop());

// The embedded tray icon: a small window named after the tooltip.
function trayIcon() {
  const all = spawnSync("xdotool", ["search", "--name", ".*"], { env: { ...process.env, ...x.env }, encoding: "utf8" });
  for (const id of all.stdout.split("\n").filter(Boolean)) {
    if (xdotool(x, "getwindowname", id) !== "Quorvinel") continue;
    const g = windowGeometry(x, id);
    if (g.WIDTH > 4 && g.WIDTH <= 64 && g.HEIGHT > 4 && g.HEIGHT <= 64) return { id, ...g };
  }
  return null;
}
function editorId() {
  return windowIds(x, "Quorvinel").find((id) => windowGeometry(x, id).WIDTH > 64);
}
const prompterShown = () => windowIds(x, "Prompter").length > 0;
function visibleWindows() {
  const r = spawnSync("xdotool", ["search", "--onlyvisible", "--name", ".*"], { env: { ...process.env, ...x.env }, encoding: "utf8" });
  return new Set(r.stdout.split("\n").filter(Boolean));
}
function clickIcon(icon, button) {
  xdotool(x, "mousemove", String(icon.X + Math.floor(icon.WIDTH / 2)), String(icon.Y + Math.floor(icon.HEIGHT / 2)));
  xdotool(x, "click", String(button));
}
async function chooseFromMenu(icon, downs) {
  clickIcon(icon, 3);
  await sleep(400);
  for (let i = 0; i < downs; i++) xdotool(x, "key", "Down");
  xdotool(x, "key", "Return");
}

test("left click shows a hidden editor without a menu; the menu toggles the prompter and quits", async () => {
  const app = await launch({ x });
  try {
    const icon = await waitFor(trayIcon, { what: "tray icon" });
    await waitFor(prompterShown, { what: "prompter shown at start" });

    // Closing the editor only hides it.
    const editor = await waitFor(editorId, { what: "editor window" });
    spawnSync(closeTool, [editor], { env: { ...process.env, ...x.env } });
    await waitFor(() => !editorId(), { what: "editor hidden" });
    assert.equal(app.proc.exitCode, null);

    const before = visibleWindows();
    clickIcon(icon, 1);
    await waitFor(editorId, { what: "editor shown by a left click" });
    await sleep(300);
    const appeared = [...visibleWindows()].filter((id) => !before.has(id) && id !== editorId());
    assert.deepEqual(appeared, [], "no menu opened on a left click");

    // "Hide / show prompter" twice: hidden, then shown again.
    await chooseFromMenu(icon, 2);
    await waitFor(() => !prompterShown(), { what: "prompter hidden from the tray" });
    await chooseFromMenu(icon, 2);
    await waitFor(prompterShown, { what: "prompter shown again from the tray" });

    // "Quit Quorvinel" ends the process with code 0.
    await chooseFromMenu(icon, 3);
    const { code } = await app.exited;
    assert.equal(code, 0);
    const actions = app
      .readLog()
      .split("\n")
      .filter(Boolean)
      .map((l) => JSON.parse(l))
      .filter((r) => r.target === "app_lib::tray")
      .map((r) => r.message);
    assert.deepEqual(actions, ["tray action: TogglePrompter", "tray action: TogglePrompter", "tray action: Quit"]);
  } finally {
    await app.stop();
    app.cleanup();
  }
});

test("the icon acts on the button release: a left release shows the editor, a right release opens the menu", async () => {
  const app = await launch({ x });
  try {
    const icon = await waitFor(trayIcon, { what: "tray icon" });
    const editor = await waitFor(editorId, { what: "editor window" });
    spawnSync(closeTool, [editor], { env: { ...process.env, ...x.env } });
    await waitFor(() => !editorId(), { what: "editor hidden" });
    xdotool(x, "mousemove", String(icon.X + Math.floor(icon.WIDTH / 2)), String(icon.Y + Math.floor(icon.HEIGHT / 2)));

    xdotool(x, "mousedown", "1");
    await sleep(600);
    assert.equal(editorId(), undefined, "a press alone does not show the editor");
    xdotool(x, "mouseup", "1");
    await waitFor(editorId, { what: "editor shown on the release" });

    const before = visibleWindows();
    xdotool(x, "mousedown", "3");
    await sleep(600);
    assert.deepEqual([...visibleWindows()].filter((id) => !before.has(id)), [], "a press alone opens no menu");
    xdotool(x, "mouseup", "3");
    await waitFor(() => [...visibleWindows()].some((id) => !before.has(id)), { what: "menu opened on the release" });
    xdotool(x, "key", "Escape");
    assert.equal(app.proc.exitCode, null);
  } finally {
    await app.stop();
    app.cleanup();
  }
});

test("without a tray host the program still starts", async () => {
  const bare = await startX();
  const app = await launch({ x: bare });
  try {
    const main = await app.page("main");
    assert.equal(await main.eval("document.title"), "Quorvinel");
  } finally {
    await app.stop();
    app.cleanup();
    bare.stop();
  }
});

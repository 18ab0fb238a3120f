// The editor page as the user sees it in the real program: texts that depend
// on the native side, and labels that must fit their controls.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch, startX, tempFolder, waitFor } from "./harness.mjs";

let x;
before(async () => {
  x = await startX();
});
after(() => x?.stop());

test("an unreadable page store: the banner and the notes name the file it was kept as, and edits save a new one", async () => {
  const home = tempFolder();
  const dataDir = join(home, "data", "com.vessiront.desktop");
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, "vessiront.json"), "{ not json");
  writeFileSync(join(dataDir, "vessiront.json.bak"), "an older backup");
  const app = await launch({ x, home });
  try {
    const main = await app.page("main");
    const banner = await waitFor(() => main.eval("document.querySelector('.load-banner')?.textContent ?? null"), {
      what: "load-failure banner",
    });
    assert.equal(
      banner,
      "Your saved script could not be loaded, so a sample script is shown. The unreadable file was kept as vessiront.json.bak.1; edits are saved to a new one.",
    );
    assert.equal(readFileSync(join(dataDir, "vessiront.json.bak.1"), "utf8"), "{ not json");
    assert.equal(readFileSync(join(dataDir, "vessiront.json.bak"), "utf8"), "an older backup");

    await main.eval("(() => { const t = document.querySelector('textarea[aria-label=Script]'); t.focus(); t.select(); return true; })()");
    await main.send("Input.insertText", { text: "# Fresh" });
    const file = join(dataDir, "vessiront.json");
    await waitFor(() => existsSync(file) && JSON.parse(readFileSync(file, "utf8")).script === "# Fresh", {
      what: "the edit stored in a new file",
    });
    assert.equal(readFileSync(join(dataDir, "vessiront.json.bak.1"), "utf8"), "{ not json");

    // The notes went with the file: they say where, and new ones are saved.
    await main.eval("[...document.querySelectorAll('[role=tab]')].find((b) => b.textContent === 'AI notes').click()");
    const notesLine = await waitFor(
      () => main.eval("[...document.querySelectorAll('.notes-tab [role=alert]')].map((a) => a.textContent).join('|') || null"),
      { what: "the notes' line" },
    );
    assert.equal(
      notesLine,
      "Your saved notes could not be read, so the notes start empty. The unreadable file was kept as vessiront.json.bak.1; edits are saved to a new one.",
    );
    await main.eval("(() => { const t = document.querySelector('textarea[aria-label=\"AI notes\"]'); t.focus(); return !t.readOnly; })()");
    await main.send("Input.insertText", { text: "Trial: 14 days" });
    await waitFor(() => JSON.parse(readFileSync(file, "utf8")).notes === "Trial: 14 days", { what: "the notes stored" });
    assert.equal(JSON.parse(readFileSync(file, "utf8")).script, "# Fresh");
  } finally {
    await app.stop();
    rmSync(home, { recursive: true, force: true });
  }
});

test("every option of every choice in the settings column fits its drop-down", async () => {
  const app = await launch({ x });
  try {
    const main = await app.page("main");
    const cut = await main.eval(`(() => {
      // Room the closed list leaves for its text: its box less padding and the arrow.
      const arrowPx = 24;
      const cut = [];
      for (const sel of document.querySelectorAll('.settings select')) {
        const cs = getComputedStyle(sel);
        const room = sel.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) - arrowPx;
        const ctx = document.createElement('canvas').getContext('2d');
        ctx.font = cs.font;
        for (const o of sel.options) {
          const width = ctx.measureText(o.text).width;
          if (width > room) cut.push(o.text + ' (' + Math.ceil(width) + ' px in ' + Math.floor(room) + ')');
        }
      }
      return cut;
    })()`);
    assert.deepEqual(cut, []);
    const labels = await main.eval("[...document.querySelectorAll('.settings select option')].map((o) => o.text)");
    assert.ok(labels.includes("Google Gemini 3.5 Flash-Lite — free tier"), "the AI answers choice is there");
  } finally {
    await app.stop();
    app.cleanup();
  }
});

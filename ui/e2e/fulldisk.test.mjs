// The real program on a full disk: its data folder is a small tmpfs of its
// own (mounting needs root; the test skips, saying so, where it is refused).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, rmSync, statfsSync, writeSync } from "node:fs";
import { join } from "node:path";
import { launch, sleep, startX, tempFolder, waitFor } from "./harness.mjs";

let x;
before(async () => {
  x = await startX();
});
after(() => x?.stop());

/** Takes every free block of the disk holding `folder` with one file; returns its path. */
function fill(folder) {
  const filler = join(folder, "filler");
  const fd = openSync(filler, "a");
  try {
    for (const size of [1 << 16, 4096]) {
      const block = Buffer.alloc(size);
      for (;;) {
        try {
          if (writeSync(fd, block) < size) break;
        } catch (e) {
          if (e.code === "ENOSPC") break;
          throw e;
        }
      }
    }
  } finally {
    closeSync(fd);
  }
  return filler;
}

async function typeScript(page, text) {
  // Edits count only once the stored script is in.
  await waitFor(() => page.eval("document.querySelector('textarea[aria-label=Script]')?.readOnly === false"), {
    what: "the script loaded",
  });
  await page.eval(
    "(() => { const t = document.querySelector('textarea[aria-label=Script]'); t.focus(); t.select(); return true; })()",
  );
  await page.send("Input.insertText", { text });
}

const scriptShown = (page) => page.eval("document.querySelector('textarea[aria-label=Script]')?.value ?? null");

test("on a full disk the last saved script survives an edit, a kill -9 and a restart, and saves again once there is room", async (t) => {
  const home = tempFolder();
  const dataDir = join(home, "data", "com.vessiront.desktop");
  mkdirSync(dataDir, { recursive: true });
  const mount = spawnSync("mount", ["-t", "tmpfs", "-o", "size=2m,mode=0700", "tmpfs", dataDir], { encoding: "utf8" });
  if (mount.status !== 0) {
    t.skip(`cannot mount a tmpfs here: ${(mount.stderr || mount.error?.message || "").trim()}`);
    return;
  }
  const file = join(dataDir, "vessiront.json");
  const stored = () => (existsSync(file) ? readFileSync(file, "utf8") : null);
  let app;
  try {
    app = await launch({ x, home });
    let main = await app.page("main");
    await typeScript(main, "# Saved before the disk filled");
    await waitFor(() => JSON.parse(stored() ?? "{}").script === "# Saved before the disk filled", {
      what: "the script stored",
    });
    const good = stored();

    const filler = fill(dataDir);
    assert.equal(statfsSync(dataDir).bfree, 0, "the disk is full");
    const failedOnce = () => app.stdout.includes("auto-save failed");
    for (const edit of ["# Lost 1", "# Lost 2"]) {
      await typeScript(main, edit);
      await waitFor(() => failedOnce() || stored() !== good, { what: "the auto-save tried" });
      await sleep(700); // past the auto-save delay, so this edit's write was tried too
      assert.equal(stored(), good, `after ${edit}`);
    }
    const failures = app.stdout.split("\n").filter((l) => l.includes("auto-save failed"));
    assert.equal(failures.length, 1, "the failure is logged once");
    assert.match(failures[0], /No space left on device/);

    app.proc.kill("SIGKILL");
    await app.exited;
    assert.equal(stored(), good);

    // Started again on the still full disk: the saved script, no banner.
    app = await launch({ x, home });
    main = await app.page("main");
    assert.equal(
      await waitFor(async () => ((await scriptShown(main)) === "# Saved before the disk filled" ? "yes" : null), {
        what: "the saved script shown",
      }),
      "yes",
    );
    assert.equal(await main.eval("document.querySelector('.load-banner') === null"), true);

    rmSync(filler);
    await typeScript(main, "# Saved once there was room");
    await waitFor(() => JSON.parse(stored() ?? "{}").script === "# Saved once there was room", {
      what: "the edit stored once there was room",
    });
  } finally {
    await app?.stop();
    spawnSync("umount", ["-l", dataDir]);
    rmSync(home, { recursive: true, force: true });
  }
});

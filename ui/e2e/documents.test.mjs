// Documents picked in the real file dialog, extracted, listed, removed, and
// found again after a restart.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch, sleep, startX, waitFor, windowIds, xdotool } from "./harness.mjs";
import { pickInDialog as pickInPeers } from "./peers.mjs";

let x;
let files;
before(async () => {
  x = await startX();
  files = mkdtempSync(join(tmpdir(), "quorvinel-e2e-files-"));

  // A PDF from Ghostscript.
  writeFileSync(
    join(files, "brief.ps"),
    "%!PS\n/Helvetica findfont 14 scalefont setfont\n72 720 moveto (Launch plan for the spring) show\nshowpage\n",
  );
  const gs = spawnSync("gs", ["-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-o", join(files, "brief.pdf"), join(files, "brief.ps")]);
  assert.equal(gs.status, 0, String(gs.stderr));

  // A DOCX laid out as a word processor writes one, zipped by zip(1).
  const pkg = join(files, "pkg");
  mkdirSync(join(pkg, "_rels"), { recursive: true });
  mkdirSync(join(pkg, "word"), { recursive: true });
  writeFileSync(
    join(pkg, "[Content_Types].xml"),
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>',
  );
  writeFileSync(
    join(pkg, "_rels", ".rels"),
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>',
  );
  writeFileSync(
    join(pkg, "word", "document.xml"),
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>' +
      '<w:p><w:r><w:t>Pricing</w:t></w:r><w:r><w:tab/></w:r><w:r><w:t xml:space="preserve"> starts at 10 &amp; up</w:t></w:r></w:p>' +
      '<w:p><w:r><w:t>Second paragraph</w:t></w:r></w:p><w:sectPr/></w:body></w:document>',
  );
  const zip = spawnSync("zip", ["-q", "-X", "-r", join(files, "terms.docx"), "[Content_Types].xml", "_rels", "word"], { cwd: pkg });
  assert.equal(zip.status, 0, String(zip.stderr));

  writeFileSync(join(files, "notes.txt"), "\ufeffFirst line\r\n\r\n\r\nLast line\n");
});
after(() => {
  x?.stop();
  if (files) rmSync(files, { recursive: true, force: true });
});

const pickInDialog = (names) => pickInPeers(x, files, names);

test("files picked in the dialog are added, listed, removed and kept across a restart", async () => {
  const app = await launch({ x });
  const home = app.root;
  let kept;
  try {
    const main = await app.page("main");
    assert.deepEqual(await main.invoke("list_documents"), { ok: true, value: [] });

    const adding = main.invoke("add_documents");
    await pickInDialog(["brief.pdf", "terms.docx", "notes.txt"]);
    const added = await adding;
    assert.equal(added.ok, true, JSON.stringify(added));
    assert.deepEqual(added.value.failures, []);
    const byName = Object.fromEntries(added.value.documents.map((d) => [d.name, d]));
    assert.deepEqual(Object.keys(byName).sort(), ["brief.pdf", "notes.txt", "terms.docx"]);
    assert.equal(byName["notes.txt"].chars, "First line\n\nLast line".length);
    assert.equal(byName["terms.docx"].chars, "Pricing\t starts at 10 & up\nSecond paragraph".length);
    assert.equal(byName["brief.pdf"].chars, "Launch plan for the spring".length);
    for (const d of added.value.documents) assert.match(d.id, /^[0-9a-f]{20}$/);

    const docs = join(app.dataDir, "documents");
    assert.equal(readFileSync(join(docs, `${byName["terms.docx"].id}.txt`), "utf8"), "Pricing\t starts at 10 & up\nSecond paragraph");

    const removed = await main.invoke("remove_document", { id: byName["brief.pdf"].id });
    assert.equal(removed.ok, true, JSON.stringify(removed));
    kept = removed.value;
    assert.deepEqual(kept.map((d) => d.name).sort(), ["notes.txt", "terms.docx"]);
    assert.deepEqual(JSON.parse(readFileSync(join(docs, "index.json"), "utf8")), kept);

    // A cancelled dialog changes nothing.
    const cancelling = main.invoke("add_documents");
    const dialog = await waitFor(() => windowIds(x, "Add documents for AI answers")[0], { what: "file dialog" });
    xdotool(x, "windowfocus", "--sync", dialog);
    await sleep(300);
    xdotool(x, "key", "Escape");
    assert.deepEqual(await cancelling, { ok: true, value: { documents: kept, failures: [] } });

    const log = app.readLog();
    assert.ok(log.includes('"message":"add documents: added=3 failed=0 total=3"'), log);
    assert.ok(log.includes('"message":"add documents: added=0 failed=0 total=2"'), log);
  } finally {
    await app.stop();
  }

  const again = await launch({ x, home });
  try {
    const main = await again.page("main");
    assert.deepEqual(await main.invoke("list_documents"), { ok: true, value: kept });
  } finally {
    await again.stop();
    rmSync(home, { recursive: true, force: true });
  }
});

// On a GNOME session Qt's GTK platform theme offers the desktop's own file
// chooser; the picker must be that one, not Qt's.
const gtkTheme = "/usr/lib/x86_64-linux-gnu/qt6/plugins/platformthemes/libqgtk3.so";

test("where the desktop offers its own file dialog, the picker is that dialog", async () => {
  assert.ok(existsSync(gtkTheme), "Qt's GTK platform theme is installed (qt6-gtk-platformtheme)");
  const app = await launch({ x, extraEnv: { XDG_CURRENT_DESKTOP: "GNOME" } });
  try {
    const main = await app.page("main");
    const title = "Add documents for AI answers";
    const role = (id) =>
      spawnSync("xprop", ["-id", id, "WM_WINDOW_ROLE"], { env: { ...process.env, ...x.env }, encoding: "utf8" }).stdout.trim();

    const adding = main.invoke("add_documents");
    const dialog = await waitFor(() => windowIds(x, title)[0], { what: "file dialog" });
    assert.equal(role(dialog), 'WM_WINDOW_ROLE(STRING) = "GtkFileChooserDialog"');
    xdotool(x, "windowfocus", "--sync", dialog);
    await sleep(300);
    // GTK's chooser takes a typed path in its location bar.
    xdotool(x, "key", "ctrl+l");
    await sleep(200);
    xdotool(x, "type", "--delay", "10", join(files, "notes.txt"));
    await sleep(200);
    xdotool(x, "key", "Return");
    const added = await adding;
    assert.equal(added.ok, true, JSON.stringify(added));
    assert.deepEqual(added.value.failures, []);
    assert.deepEqual(added.value.documents.map((d) => [d.name, d.chars]), [["notes.txt", "First line\n\nLast line".length]]);

    // Closing it is a cancel.
    const cancelling = main.invoke("add_documents");
    const again = await waitFor(() => windowIds(x, title)[0], { what: "file dialog again" });
    xdotool(x, "windowfocus", "--sync", again);
    await sleep(300);
    xdotool(x, "key", "Escape");
    assert.deepEqual(await cancelling, { ok: true, value: { documents: added.value.documents, failures: [] } });
  } finally {
    await app.stop();
    app.cleanup();
  }
});

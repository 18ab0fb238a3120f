// Suggested answers end to end: a key in a real keyring, notes typed in the
// editor, a document in the library and a question heard in the meeting; the
// prompter's Answer button sends the request to a local HTTPS peer speaking
// the provider's format, and the answer streams into the prompter's box.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch, recordAnswerPoints, sleep, startKeyring, startX, waitFor } from "./harness.mjs";
import { geminiStream, makeCertificate, startAiPeer } from "../../tests/peers/ai_peer.mjs";

let x;
let keyring;
let cert;
let peer;
before(async () => {
  x = await startX();
  keyring = await startKeyring();
  cert = makeCertificate();
  peer = await startAiPeer(cert);
});
after(async () => {
  await peer?.close();
  cert?.remove();
  keyring?.stop();
  x?.stop();
});

const docText = "Team plan: $49 per seat per month.\nAnnual billing gets 20% off.";

/** A library of one document, laid out as the program keeps it. */
function seedLibrary(root) {
  const folder = join(root, "data", "com.vessiront.desktop", "documents");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "1a2b.txt"), docText);
  writeFileSync(join(folder, "index.json"), JSON.stringify([{ id: "1a2b", name: 'pricing "v2".txt', chars: [...docText].length }], null, 2));
}

test("the Answer button streams an answer from the user's material into the prompter", async () => {
  const root = mkdtempSync(join(tmpdir(), "quorvinel-e2e-answers-"));
  seedLibrary(root);
  const key = "AIza-e2e-" + "g".repeat(30);
  peer.respond(() => ({
    delayMs: 150,
    pieces: geminiStream(["[no", "tes]\n- We charge $49 per seat", "\n- Annual billing saves 20%"]),
  }));
  const app = await launch({
    x,
    home: root,
    extraEnv: { ...keyring.env, QUORVINEL_GEMINI_URL: peer.origin, QUORVINEL_EXTRA_CA: cert.certFile },
  });
  try {
    const main = await app.page("main");
    const prompter = await app.page("prompter");
    assert.deepEqual(await main.invoke("save_api_key", { provider: "google", key }), { ok: true, value: null });

    // A script, then notes, typed as the user would.
    await waitFor(() => main.eval("!document.querySelector('textarea[aria-label=Script]').readOnly"), { what: "script loaded" });
    await main.eval("(() => { const t = document.querySelector('textarea[aria-label=Script]'); t.focus(); t.select(); return true; })()");
    await main.send("Input.insertText", { text: "# Pricing\n- Lead with the team plan" });
    await main.eval("[...document.querySelectorAll('[role=tab]')].find((b) => b.textContent.includes('AI notes')).click()");
    await waitFor(() => main.eval("!!document.querySelector('textarea[aria-label=\"AI notes\"]') && !document.querySelector('textarea[aria-label=\"AI notes\"]').readOnly"), { what: "notes loaded" });
    await main.eval("document.querySelector('textarea[aria-label=\"AI notes\"]').focus()");
    await main.send("Input.insertText", { text: "Discounts need approval from Dana." });
    await sleep(800);

    // What the meeting said, as the transcription would deliver it.
    const segment = { source: "them", text: "How much is the team plan?", isFinal: true, speechFinal: true, startSec: 1, durationSec: 2 };
    await main.eval(`window.__shell.invoke("plugin:event|emit", { event: "transcript:segment", payload: ${JSON.stringify(segment)} })`);
    await waitFor(() => prompter.eval("!!document.querySelector('[aria-label=\"Suggest an answer (Ctrl+Alt+A)\"]')"), { what: "Answer button" });
    await sleep(200);
    await recordAnswerPoints(prompter);
    await prompter.eval("document.querySelector('[aria-label=\"Suggest an answer (Ctrl+Alt+A)\"]').click()");

    // The answer streams in, tagged with its source.
    const points = () => prompter.eval("[...document.querySelectorAll('.answer__points li')].map((li) => li.textContent)");
    await waitFor(async () => (await points()).length === 2, { what: "both points" });
    const counts = await prompter.eval("window.__answerPointCounts");
    assert.deepEqual(counts.filter((n) => n > 0).slice(0, 2), [1, 2], `points shown in turn: ${counts}`);
    assert.deepEqual(await points(), ["We charge $49 per seat", "Annual billing saves 20%"]);
    assert.equal(await prompter.eval("document.querySelector('.answer__source').getAttribute('aria-label')"), "From your notes");
    assert.equal(await prompter.eval("document.querySelector('.answer__badge').textContent"), "✨ Gemini");
    assert.equal(await prompter.eval("document.querySelector('.answer__question').textContent"), "How much is the team plan?");

    // The request as the peer saw it.
    assert.equal(peer.requests.length, 1);
    const req = peer.requests[0];
    assert.equal(req.method, "POST");
    assert.equal(req.path, "/v1beta/models/gemini-3.5-flash-lite:streamGenerateContent?alt=sse");
    assert.equal(req.headers["x-goog-api-key"], key);
    assert.equal(req.headers["content-type"], "application/json");
    const body = JSON.parse(req.body);
    assert.deepEqual(Object.keys(body), ["contents", "generationConfig", "systemInstruction", "tools"]);
    const system = body.systemInstruction.parts.map((p) => p.text);
    assert.equal(system.length, 3);
    assert.ok(system[0].startsWith("You are a discreet real-time copilot"));
    assert.equal(system[1], "<notes>\nDiscounts need approval from Dana.\n</notes>");
    assert.equal(system[2], `<documents>\n<document name="pricing _v2_.txt">\n${docText}\n</document>\n</documents>`);
    const user = body.contents[0].parts[0].text;
    assert.ok(user.startsWith("You may search the web once"), "the web note opens the message; no caveat with material");
    assert.ok(user.includes("<transcript>\nThem: How much is the team plan?\n</transcript>"));
    assert.ok(user.includes("Them just asked:\n<question>\nHow much is the team plan?\n</question>"));
    assert.deepEqual(body.tools, [{ google_search: {} }]);
    assert.deepEqual(body.generationConfig, { maxOutputTokens: 2000 });

    await waitFor(() => app.readLog().includes("answer 1 via Gemini: first_text_ms=Some("), { what: "answer log line" });
    assert.ok(app.readLog().includes("input_tokens=900 cached_tokens=0 output_tokens=20 truncated=false web_searched=false"));
    assert.ok(!app.readLog().includes("gggggggggg"), "no log line holds the key");

    // Dismiss clears the box.
    await prompter.eval("document.querySelector('[aria-label=\"Dismiss answer\"]').click()");
    await waitFor(() => prompter.eval("document.querySelector('.answer') === null"), { what: "answer dismissed" });
  } finally {
    await app.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

test("a provider failure shows its text in the prompter, and a missing key is refused at once", async () => {
  const app = await launch({
    x,
    extraEnv: { ...keyring.env, QUORVINEL_GEMINI_URL: peer.origin, QUORVINEL_EXTRA_CA: cert.certFile },
  });
  try {
    const main = await app.page("main");
    const prompter = await app.page("prompter");
    const ask = (args) => prompter.invoke("ask_ai", { provider: "gemini", conversation: "Them: hi?", question: "hi?", webSearch: false, ...args });
    assert.deepEqual(await ask({ provider: "anthropic" }), { ok: false, error: "Add your Anthropic API key in Settings first" });
    assert.deepEqual(await ask({ conversation: " \u3000\n" }), { ok: false, error: "Nothing has been said yet" });

    await main.invoke("save_api_key", { provider: "google", key: "AIza-e2e-" + "h".repeat(30) });
    peer.respond(() => ({ status: 400, pieces: [JSON.stringify({ error: { code: 400, message: "API key not valid.", details: [{ reason: "API_KEY_INVALID" }] } })] }));
    const first = await ask({});
    assert.ok(first.ok && first.value >= 1, JSON.stringify(first));
    await waitFor(() => prompter.eval("document.querySelector('.answer__error')?.textContent ?? ''"), { what: "error shown" });
    assert.equal(await prompter.eval("document.querySelector('.answer__error').textContent"), "Google Gemini rejected the API key — check it in Settings");
  } finally {
    await app.stop();
    app.cleanup();
  }
});

// The whole road of a question on the real program: espeak-ng speech played
// into a PulseAudio null sink is transcribed (by the cloud speech peer, or by
// the local engine's stand-in server), the prompter asks for an answer on its
// own, the answer-provider peer streams one from the user's notes and a
// document picked in the file dialog, and both windows show it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch, recordAnswerPoints, sleep, startKeyring, startX, tempFolder, waitFor } from "./harness.mjs";
import {
  buttonByText,
  chooseSetting,
  deepgramResult,
  finalResult,
  installStandIn,
  makeCertificateIn,
  pickInDialog,
  seedStore,
  speechWav,
  startPulse,
  startSpeechPeer,
} from "./peers.mjs";
import { anthropicStream, geminiStream, startAiPeer } from "../../tests/peers/ai_peer.mjs";

const QUESTION = "What is your pricing for teams?";
const NOTES = "Discounts above 50 seats need approval from Dana.";
const DOC = "Team plan: $49 per seat per month.\nYearly billing takes 20% off.";

let work;
let x;
let keyring;
let pulse;
let cert;
let speech;
let ai;
let wav;
before(async () => {
  work = tempFolder("quorvinel-road-");
  x = await startX();
  keyring = await startKeyring();
  pulse = await startPulse(work);
  cert = makeCertificateIn(work);
  speech = await startSpeechPeer(cert);
  ai = await startAiPeer({ cert: readFileSync(cert.certFile), key: readFileSync(cert.keyFile) });
  wav = speechWav(work, "question", QUESTION);
  writeFileSync(join(work, "pricing.txt"), DOC);
});
after(async () => {
  await ai?.close();
  speech?.stop();
  pulse?.stop();
  keyring?.stop();
  x?.stop();
});

// What the provider sends, a piece at a time, with a pause so the stream shows.
const answerTexts = ["[notes]\n- Teams pay $49 per seat", " per month\n- Yearly billing takes 20% off"];

/** The texts of the system instructions and of the user message, for either provider. */
function promptOf(body) {
  if (body.systemInstruction) return { system: body.systemInstruction.parts.map((p) => p.text), user: body.contents[0].parts[0].text };
  return { system: body.system.map((b) => b.text), user: body.messages[0].content };
}

/** Notes typed into the AI notes tab and a document added through the picker. */
async function giveMaterial(main) {
  await main.eval("[...document.querySelectorAll('[role=tab]')].find((b) => b.textContent.includes('AI notes')).click(), true");
  await waitFor(() => main.eval("document.querySelector('textarea[aria-label=\"AI notes\"]')?.readOnly === false"), { what: "notes loaded" });
  await main.eval("document.querySelector('textarea[aria-label=\"AI notes\"]').focus(), true");
  await main.send("Input.insertText", { text: NOTES });

  await main.eval(`${buttonByText("Add documents…")}.click(), true`);
  await pickInDialog(x, work, ["pricing.txt"]);
  await waitFor(() => main.eval("document.querySelector('.doc__name')?.textContent === '📄 pricing.txt'"), { what: "the document listed" });
  assert.equal(await main.eval("document.querySelector('.doc__pages').textContent"), "~1 p");
  assert.ok(await main.eval("document.body.textContent.includes('All documents are sent with every answer.')"));
}

/** Opens the Live transcript tab and starts listening through the consent dialog. */
async function startListening(main) {
  await main.eval(`${buttonByText("Live transcript")}.click(), true`);
  await main.eval(`${buttonByText("Start listening")}.click(), true`);
  await waitFor(() => main.eval(`!!${buttonByText("I understand — start listening")}`), { what: "consent dialog" });
  await main.eval(`${buttonByText("I understand — start listening")}.click(), true`);
}

/** The question in both windows, the answer streamed without a click, and the request the peer got. */
async function checkRoad(main, prompter, provider) {
  for (const [page, selector] of [[main, ".tline__text"], [prompter, ".live__line"]])
    await waitFor(() => page.eval(`[...document.querySelectorAll('${selector}')].some(e => e.textContent.includes(${JSON.stringify(QUESTION)}))`), {
      what: `the question in ${selector}`,
      timeout: 30000,
    });

  // The first point shows while the second is still on its way.
  const points = (page, selector) => page.eval(`[...document.querySelectorAll('${selector}')].map((li) => li.textContent)`);
  await waitFor(async () => (await points(prompter, ".answer__points li")).length === 2, { what: "both points" });
  const counts = await prompter.eval("window.__answerPointCounts");
  assert.deepEqual(counts.filter((n) => n > 0).slice(0, 2), [1, 2], `points shown in turn: ${counts}`);
  const expected = ["Teams pay $49 per seat per month", "Yearly billing takes 20% off"];
  assert.deepEqual(await points(prompter, ".answer__points li"), expected);
  assert.equal(await prompter.eval("document.querySelector('.answer__question').textContent"), QUESTION);
  assert.equal(await prompter.eval("document.querySelector('.answer__source').getAttribute('aria-label')"), "From your notes");

  // The editor's transcript tab: the same answer, its source as icon and label.
  await waitFor(async () => (await points(main, ".latest-answer__points li")).length === 2, { what: "the answer in the editor" });
  assert.deepEqual(await points(main, ".latest-answer__points li"), expected);
  assert.equal(await main.eval("document.querySelector('.latest-answer__head').textContent"), `✨ ${QUESTION} · 📄 From your notes`);

  assert.ok(ai.requests.length >= 1, "the provider was asked");
  const { system, user } = promptOf(JSON.parse(ai.requests[0].body));
  assert.equal(system[1], `<notes>\n${NOTES}\n</notes>`);
  assert.equal(system[2], `<documents>\n<document name="pricing.txt">\n${DOC}\n</document>\n</documents>`);
  assert.ok(user.includes(`<transcript>\nThem: ${QUESTION}`), user);
  assert.ok(user.includes(`<question>\n${QUESTION}\n</question>`), user);
  assert.ok(ai.requests[0].path.startsWith(provider === "gemini" ? "/v1beta/models/" : "/v1/messages"), ai.requests[0].path);
}

test("cloud speech: a question heard in the meeting is answered in both windows from the notes and a picked document", async () => {
  const home = mkdtempSync(join(work, "cloud-"));
  ai.requests.length = 0;
  ai.respond(() => ({ delayMs: 400, pieces: geminiStream(answerTexts) }));
  const app = await launch({
    x,
    home,
    extraEnv: { ...keyring.env, ...pulse.env, ...speech.env, QUORVINEL_GEMINI_URL: ai.origin },
  });
  try {
    const main = await app.page("main");
    const prompter = await app.page("prompter");
    for (const provider of ["deepgram", "google"])
      assert.deepEqual(await main.invoke("save_api_key", { provider, key: `${provider}-road-${"r".repeat(30)}` }), { ok: true, value: null });
    // The cloud engine chosen in the settings column, as the user would.
    await waitFor(() => main.eval("document.body.textContent.includes('Download Whisper')"), { what: "the settings column" });
    assert.equal(await chooseSetting(main, "Transcription", "deepgram"), "deepgram");
    await waitFor(() => main.eval("document.body.textContent.includes('Deepgram API key')"), { what: "the Deepgram key field" });
    await giveMaterial(main);
    await startListening(main);
    const connect = await waitFor(() => speech.frames.find((f) => f.kind === "connect" && f.at > app.started), { what: "the cloud session" });

    // The service answers once the speech has come and gone.
    const ofSession = () => speech.frames.filter((f) => f.kind === "binary" && f.connection === connect.connection);
    await recordAnswerPoints(prompter);
    const played = pulse.play(wav);
    const loud = await waitFor(() => ofSession().find((f) => f.rms > 0.02), { what: "the speech at the service", timeout: 10000 });
    await waitFor(() => ofSession().some((f) => f.at > loud.at && f.rms < 0.002 && ofSession().indexOf(f) > ofSession().indexOf(loud)), {
      what: "the quiet after the speech",
      timeout: 10000,
    });
    speech.send(deepgramResult("What is your", { isFinal: false, speechFinal: false, start: 1, duration: 0.8 }));
    speech.send(finalResult(` ${QUESTION} `));
    await checkRoad(main, prompter, "gemini");
    assert.equal(ai.requests.length, 1, "one request for one question");
    await played;
  } finally {
    await app.stop();
  }
});

test("local engine: the stand-in server's transcript of the question is answered the same way", async () => {
  const home = mkdtempSync(join(work, "local-"));
  seedStore(home, { settings: { sttEngine: "whisper", aiProvider: "gemini", autoAnswer: true } });
  const records = installStandIn(home);
  // The first utterance is the question; anything the detector cuts after it is no question.
  writeFileSync(join(records, "reply-1"), `200 0\n${JSON.stringify({ text: ` ${QUESTION}` })}`);
  writeFileSync(join(records, "reply"), `200 0\n${JSON.stringify({ text: " Thanks." })}`);
  ai.requests.length = 0;
  ai.respond(() => ({
    delayMs: 400,
    pieces: anthropicStream(answerTexts, { usage: { input: 800 } }),
  }));
  const app = await launch({
    x,
    home,
    extraEnv: { ...keyring.env, ...pulse.env, STANDIN_DIR: records, QUORVINEL_ANTHROPIC_URL: ai.origin, QUORVINEL_EXTRA_CA: cert.certFile },
  });
  try {
    const main = await app.page("main");
    const prompter = await app.page("prompter");
    assert.deepEqual(await main.invoke("save_api_key", { provider: "anthropic", key: `sk-ant-road-${"a".repeat(30)}` }), { ok: true, value: null });
    // The provider switched in the settings column reaches the prompter's requests.
    await waitFor(() => main.eval("document.body.textContent.includes('Whisper is ready on this PC')"), { what: "the settings column" });
    assert.equal(await chooseSetting(main, "AI answers", "anthropic"), "anthropic");
    await waitFor(() => main.eval("document.body.textContent.includes('Anthropic API key ✓ saved')"), { what: "the Anthropic key field" });
    await giveMaterial(main);
    await startListening(main);
    await waitFor(() => main.eval(`!!${buttonByText("Stop listening")}`), { what: "the local engine live", timeout: 20000 });
    await sleep(500);
    await recordAnswerPoints(prompter);
    await pulse.play(wav);
    await waitFor(() => existsSync(join(records, "request-1.body")), { what: "an utterance at the server", timeout: 20000 });
    await checkRoad(main, prompter, "anthropic");
  } finally {
    await app.stop();
    rmSync(home, { recursive: true, force: true });
  }
});

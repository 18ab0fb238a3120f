// Listening end to end: the real program captures espeak-ng speech played
// into a PulseAudio null sink and streams it to a local stand-in of the cloud
// speech service over TLS; the stand-in's transcript appears in both windows.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch, startKeyring, startX, waitFor } from "./harness.mjs";
import { buttonByText, deepgramResult, deepgramUtteranceEnd, makeCertificateIn, startPulse, startSpeechPeer } from "./peers.mjs";

let x;
let keyring;
let pulse;
let peer;
let work;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "quorvinel-listen-"));
  x = await startX();
  keyring = await startKeyring();
  pulse = await startPulse(work);
  peer = await startSpeechPeer(makeCertificateIn(work));
});
after(() => {
  peer?.stop();
  pulse?.stop();
  keyring?.stop();
  x?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

test("speech in the sink reaches the service, its transcript shows in both windows, and stop closes the stream", async () => {
  // Speech with a second of silence on each side.
  const speech = join(work, "speech.wav");
  const padded = join(work, "padded.wav");
  assert.equal(spawnSync("espeak-ng", ["-w", speech, "Revenue grew nine percent in the third quarter."]).status, 0);
  assert.equal(spawnSync("sox", [speech, padded, "pad", "1", "1.5"]).status, 0);

  // The cloud engine chosen, through the page store the editor reads.
  const home = mkdtempSync(join(work, "home-"));
  const store = join(home, "data", "com.vessiront.desktop");
  mkdirSync(store, { recursive: true });
  writeFileSync(join(store, "vessiront.json"), JSON.stringify({ settings: { sttEngine: "deepgram" } }));

  const app = await launch({ x, home, extraEnv: { ...keyring.env, ...pulse.env, ...peer.env } });
  try {
    const main = await app.page("main");
    const prompter = await app.page("prompter");
    const key = "dg-e2e-" + "q".repeat(30);
    assert.deepEqual(await main.invoke("save_api_key", { provider: "deepgram", key }), { ok: true, value: null });
    await waitFor(() => main.eval(`!!${buttonByText("Start listening")}`), { what: "listen button" });

    await main.eval(`${buttonByText("Start listening")}.click(), true`);
    await waitFor(() => main.eval(`!!${buttonByText("I understand — start listening")}`), { what: "consent dialog" });
    await main.eval(`${buttonByText("I understand — start listening")}.click(), true`);
    await waitFor(() => main.eval(`!!${buttonByText("Stop listening")}`), { what: "live state" });

    const connect = await waitFor(() => peer.frames.find((f) => f.kind === "connect"), { what: "connection" });
    assert.equal(
      connect.target,
      "/v1/listen?model=nova-3&language=en&encoding=linear16&sample_rate=16000&channels=1&interim_results=true&smart_format=true&punctuate=true&endpointing=300&utterance_end_ms=1000",
    );
    assert.equal(connect.authorization, `Token ${key}`);
    assert.deepEqual(await main.invoke("is_listening"), { ok: true, value: true });

    // The energy of what arrives rises with the speech and falls after it.
    const playedAt = Date.now();
    await pulse.play(padded);
    await waitFor(() => peer.frames.some((f) => f.kind === "binary" && f.at > playedAt + 4000), { what: "trailing audio" });
    const audio = peer.frames.filter((f) => f.kind === "binary" && f.connection === connect.connection);
    assert.ok(audio.every((f) => f.bytes >= 3200 && f.bytes % 2 === 0), "frames of at least 1600 samples");
    const rms = audio.map((f) => f.rms);
    const loudest = rms.indexOf(Math.max(...rms));
    assert.ok(rms[loudest] > 0.02, `speech is heard (${rms[loudest]})`);
    assert.ok(rms.slice(0, loudest).some((r) => r < 0.002), "quiet before the speech");
    assert.ok(rms.slice(loudest).some((r) => r < 0.002), "quiet after the speech");

    // The service's transcript, in the editor's Live transcript tab and the prompter's live view.
    peer.send(deepgramResult(" Revenue grew nine percent. ", { start: 1.0, duration: 2.4 }));
    peer.send(deepgramUtteranceEnd(3.4));
    await waitFor(
      () => main.eval("[...document.querySelectorAll('.tline__text')].some(e => e.textContent.includes('Revenue grew nine percent.'))"),
      { what: "editor transcript line" },
    );
    await prompter.eval("document.querySelector('[aria-label=\"Show live transcript\"]')?.click(), true");
    await waitFor(
      () => prompter.eval("[...document.querySelectorAll('.live__line')].some(e => e.textContent.includes('Revenue grew nine percent.'))"),
      { what: "prompter live line" },
    );

    // Stop: the service is asked to close, and the editor goes back to idle.
    await main.eval(`${buttonByText("Stop listening")}.click(), true`);
    await waitFor(() => peer.frames.some((f) => f.kind === "text" && f.text === '{"type":"CloseStream"}'), { what: "CloseStream" });
    await waitFor(() => main.eval(`!!${buttonByText("Start listening")}`), { what: "stopped state" });
    assert.deepEqual(await main.invoke("is_listening"), { ok: true, value: false });

    const log = app.readLog();
    assert.ok(log.includes("listening started: engine=Deepgram sources=[Them]"));
    assert.ok(log.includes("capture SpeakerLoopback: device rate=48000 channels=2 format=F32"));
    assert.ok(log.includes('"message":"listening stopped"'));
    assert.ok(!log.includes("qqqqqqqqqq"), "no log line holds the key");
  } finally {
    await app.stop();
    rmSync(home, { recursive: true, force: true });
  }
});

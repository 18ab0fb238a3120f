// Listening end to end: the real program captures espeak-ng speech played
// into a PulseAudio null sink and streams it to a local stand-in of the cloud
// speech service over TLS; the stand-in's transcript appears in both windows.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync, chmodSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { binary, launch, startKeyring, startX, waitFor } from "./harness.mjs";

const peerTool = process.env.QUORVINEL_SPEECH_PEER ?? join(dirname(binary), "tests", "speech_peer_server");

let x;
let keyring;
let pulse;
let peer;
let work;

/** A PulseAudio server of our own with a 48 kHz stereo float sink as default. */
async function startPulse(dir) {
  const run = join(dir, "pulse-run");
  mkdirSync(run, { recursive: true });
  chmodSync(run, 0o700);
  const env = { ...process.env, XDG_RUNTIME_DIR: run, HOME: dir, PULSE_SERVER: `unix:${join(run, "pulse", "native")}` };
  const proc = spawn(
    "pulseaudio",
    ["-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no", "--load=module-native-protocol-unix"],
    { env, stdio: "ignore" },
  );
  await waitFor(() => spawnSync("pactl", ["info"], { env }).status === 0, { timeout: 10000, what: "PulseAudio" });
  const pactl = (...args) => {
    const r = spawnSync("pactl", args, { env, encoding: "utf8" });
    if (r.status !== 0) throw new Error(`pactl ${args.join(" ")}: ${r.stderr}`);
  };
  pactl("load-module", "module-null-sink", "sink_name=spk", "rate=48000", "channels=2", "format=float32le");
  pactl("set-default-sink", "spk");
  return {
    env: { PULSE_SERVER: env.PULSE_SERVER },
    play(wav) {
      return new Promise((res) => spawn("paplay", ["--device=spk", wav], { env, stdio: "ignore" }).on("exit", res));
    },
    stop() {
      proc.kill();
    },
  };
}

/** The speech-service stand-in: its port, recorded frames and a command line. */
async function startPeer(dir) {
  const cert = join(dir, "cert.pem");
  const key = join(dir, "key.pem");
  const made = spawnSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert], { stdio: "ignore" });
  if (made.status !== 0) throw new Error("openssl could not make a certificate");
  const proc = spawn(peerTool, ["--cert", cert, "--key", key], { stdio: ["pipe", "pipe", "inherit"] });
  const frames = [];
  let port;
  createInterface({ input: proc.stdout }).on("line", (line) => {
    const j = JSON.parse(line);
    if (j.port) port = j.port;
    else frames.push({ ...j, at: Date.now() });
  });
  await waitFor(() => port, { timeout: 10000, what: "speech peer" });
  return {
    frames,
    env: { QUORVINEL_DEEPGRAM_URL: `wss://127.0.0.1:${port}`, QUORVINEL_EXTRA_CA: cert },
    send(text) {
      proc.stdin.write(JSON.stringify({ send: text }) + "\n");
    },
    stop() {
      proc.stdin.end();
    },
  };
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), "quorvinel-listen-"));
  x = await startX();
  keyring = await startKeyring();
  pulse = await startPulse(work);
  peer = await startPeer(work);
});
after(() => {
  peer?.stop();
  pulse?.stop();
  keyring?.stop();
  x?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

const buttonByText = (text) =>
  `[...document.querySelectorAll('button')].find(b => b.textContent.trim() === ${JSON.stringify(text)})`;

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
    peer.send(JSON.stringify({
      type: "Results", channel: { alternatives: [{ transcript: " Revenue grew nine percent. " }] },
      is_final: true, speech_final: true, start: 1.0, duration: 2.4,
    }));
    peer.send(JSON.stringify({ type: "UtteranceEnd" }));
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

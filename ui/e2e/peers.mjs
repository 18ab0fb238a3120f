// The local stand-ins the end-to-end suites and the road bench share: a
// private PulseAudio server with a null sink, the cloud speech peer, the
// stand-in local engine, the file dialog and the page store.
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { deepgramResult } from "./deepgram_messages.mjs";
import { binary, sleep, waitFor, windowIds, xdotool } from "./harness.mjs";

export const speechPeerTool = process.env.QUORVINEL_SPEECH_PEER ?? join(dirname(binary), "tests", "speech_peer_server");
export const standIn = process.env.QUORVINEL_STAND_IN ?? join(dirname(binary), "tests", "stand_in_whisper");
/** Writes a small whisper.cpp model: `ggml_model_writer OUT [WORD]`, WORD being what it hears. */
export const modelWriter = join(dirname(binary), "tests", "ggml_model_writer");

/** A PulseAudio server of our own with a 48 kHz stereo float null sink "spk" as default. */
export async function startPulse(dir) {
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
    fullEnv: env,
    play(wav) {
      return new Promise((res) => spawn("paplay", ["--device=spk", wav], { env, stdio: "ignore" }).on("exit", res));
    },
    stop() {
      proc.kill();
    },
  };
}

/** A self-signed certificate for 127.0.0.1 in `dir`: {certFile, keyFile}. */
export function makeCertificateIn(dir) {
  const certFile = join(dir, "cert.pem");
  const keyFile = join(dir, "key.pem");
  const made = spawnSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", keyFile, "-out", certFile], { stdio: "ignore" });
  if (made.status !== 0) throw new Error("openssl could not make a certificate");
  return { certFile, keyFile };
}

/**
 * The cloud speech peer over TLS: its recorded frames (each stamped with
 * `at`, when this process read it), an `onFrame` hook and `send(text)`.
 */
export async function startSpeechPeer({ certFile, keyFile }) {
  const proc = spawn(speechPeerTool, ["--cert", certFile, "--key", keyFile], { stdio: ["pipe", "pipe", "inherit"] });
  const frames = [];
  let port;
  const peer = {
    frames,
    onFrame: null,
    env: { QUORVINEL_DEEPGRAM_URL: "", QUORVINEL_EXTRA_CA: certFile },
    send(text) {
      proc.stdin.write(JSON.stringify({ send: text }) + "\n");
    },
    stop() {
      proc.stdin.end();
    },
  };
  createInterface({ input: proc.stdout }).on("line", (line) => {
    const j = JSON.parse(line);
    if (j.port) port = j.port;
    else {
      const frame = { ...j, at: Date.now() };
      frames.push(frame);
      peer.onFrame?.(frame);
    }
  });
  await waitFor(() => port, { timeout: 10000, what: "speech peer" });
  peer.env.QUORVINEL_DEEPGRAM_URL = `wss://127.0.0.1:${port}`;
  return peer;
}

export { deepgramResult, deepgramUtteranceEnd } from "./deepgram_messages.mjs";

/** A final cloud result for `text`, as the service sends it when the speaker pauses. */
export function finalResult(text, { start = 1, duration = 2 } = {}) {
  return deepgramResult(text, { isFinal: true, speechFinal: true, start, duration });
}

/** The stand-in server as the installed local engine of the program whose home is `home`; its records folder. */
export function installStandIn(home) {
  const records = join(home, "records");
  mkdirSync(records);
  const engine = join(home, "data", "com.vessiront.desktop", "whisper", "b5454-base.en");
  mkdirSync(join(engine, "bin"), { recursive: true });
  copyFileSync(standIn, join(engine, "bin", "whisper-server"));
  chmodSync(join(engine, "bin", "whisper-server"), 0o755);
  writeFileSync(join(engine, "ggml-base.en.bin"), "model");
  writeFileSync(join(engine, "installed.ok"), "a\nb\n");
  return records;
}

/** Page-store content the editor reads at start, written before the program starts. */
export function seedStore(home, content) {
  const store = join(home, "data", "com.vessiront.desktop");
  mkdirSync(store, { recursive: true });
  writeFileSync(join(store, "vessiront.json"), JSON.stringify(content));
}

/** espeak-ng speech of `text` with silence before and after, as a WAV file; returns its path. */
export function speechWav(dir, name, text, { before = 1, after = 1.5 } = {}) {
  const speech = join(dir, `${name}-raw.wav`);
  const padded = join(dir, `${name}.wav`);
  const spoken = spawnSync("espeak-ng", ["-w", speech, text]);
  if (spoken.status !== 0) throw new Error(`espeak-ng: ${spoken.stderr}`);
  const sox = spawnSync("sox", [speech, padded, "pad", String(before), String(after)]);
  if (sox.status !== 0) throw new Error(`sox: ${sox.stderr}`);
  return padded;
}

/** Types into Qt's focused file dialog: the folder, then the quoted names. */
export async function pickInDialog(x, folder, names, title = "Add documents for AI answers") {
  const dialog = await waitFor(() => windowIds(x, title)[0], { what: "file dialog" });
  xdotool(x, "windowfocus", "--sync", dialog);
  await sleep(300);
  xdotool(x, "type", "--delay", "10", folder + "/");
  xdotool(x, "key", "Return");
  await sleep(500);
  xdotool(x, "type", "--delay", "10", names.map((n) => `"${n}"`).join(" "));
  await sleep(200);
  xdotool(x, "key", "Return");
  await waitFor(() => windowIds(x, title).length === 0, { what: "dialog closed" });
}

/** A page expression for the button whose trimmed text is `text`. */
export const buttonByText = (text) =>
  `[...document.querySelectorAll('button')].find(b => b.textContent.trim() === ${JSON.stringify(text)})`;

/** Picks `value` in the settings panel's drop-down labelled `label`, as a user would; returns the shown value. */
export const chooseSetting = (page, label, value) =>
  page.eval(`(() => {
    const l = [...document.querySelectorAll('label')].find((e) => e.textContent === ${JSON.stringify(label)});
    const select = document.getElementById(l.htmlFor);
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, ${JSON.stringify(value)});
    select.dispatchEvent(new Event("change", { bubbles: true }));
    return select.value;
  })()`);

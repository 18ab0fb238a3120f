// The road of a question, timed on the real program: from the last spoken
// word leaving the PulseAudio null sink to the first answer text drawn in the
// prompter, with the cloud speech peer and the answer provider's peer both
// answering at once, so what is left is the time our own code adds.
//
//   node bench/road.mjs [runs] [deepgram|whisper]   (after building into build/; default 10 deepgram)
//
// With "whisper" the local engine's stand-in server answers each utterance at
// once instead, so capture includes the utterance cut's wait for silence.
//
// Clocks: this process's Date.now() and the pages' Date.now() read the same
// wall clock. The end of speech is seen by a tap of its own on the sink's
// monitor (parec, 10 ms latency), placed by the last loud sample of the WAV.
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, watch, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch, sleep, startKeyring, startX, tempFolder, waitFor } from "../ui/e2e/harness.mjs";
import { finalResult, installStandIn, makeCertificateIn, seedStore, speechWav, startPulse, startSpeechPeer } from "../ui/e2e/peers.mjs";
import { geminiStream, startAiPeer } from "../tests/peers/ai_peer.mjs";

const runs = Number(process.argv[2] ?? 10);
const engine = process.argv[3] ?? "deepgram";
if (!["deepgram", "whisper"].includes(engine)) throw new Error(`unknown engine ${engine}`);
const QUESTION = "What is your pricing for teams?";
const LOUD = 0.02; // of full scale
const TAP_RATE = 48000;

/** First and last sample above LOUD in a 16-bit mono WAV, in seconds. */
function speechSpan(wav) {
  const buf = readFileSync(wav);
  let at = 12;
  let rate = 0;
  let data;
  while (at + 8 <= buf.length) {
    const id = buf.toString("ascii", at, at + 4);
    const size = buf.readUInt32LE(at + 4);
    if (id === "fmt ") rate = buf.readUInt32LE(at + 12);
    if (id === "data") data = buf.subarray(at + 8, at + 8 + size);
    at += 8 + size + (size & 1);
  }
  let first = -1;
  let last = -1;
  for (let i = 0; i + 1 < data.length; i += 2) {
    if (Math.abs(data.readInt16LE(i)) / 32768 > LOUD) {
      if (first < 0) first = i / 2;
      last = i / 2;
    }
  }
  return (last - first) / rate;
}

/**
 * Watches the sink's monitor. `arm(span)` starts one round: the promise it
 * returns resolves with the time the tap saw the sample `span` seconds after
 * the first loud one, that is the last spoken word.
 */
function startTap(pulse) {
  const proc = spawn("parec", ["--device=spk.monitor", "--raw", "--format=s16le", `--rate=${TAP_RATE}`, "--channels=1",
    "--latency-msec=10", "--process-time-msec=5"], { env: pulse.fullEnv, stdio: ["ignore", "pipe", "ignore"] });
  let round = null;
  let carry = Buffer.alloc(0);
  proc.stdout.on("data", (chunk) => {
    const now = Date.now();
    const buf = carry.length ? Buffer.concat([carry, chunk]) : chunk;
    const whole = buf.length & ~1;
    carry = buf.subarray(whole);
    if (!round) return;
    for (let i = 0; i < whole; i += 2) {
      round.count++;
      if (round.onset < 0 && Math.abs(buf.readInt16LE(i)) / 32768 > LOUD) round.onset = round.count;
      if (round.onset >= 0 && round.count - round.onset >= round.span * TAP_RATE) {
        const done = round;
        round = null;
        done.resolve(now);
        return;
      }
    }
  });
  return {
    arm(span) {
      return new Promise((resolve) => (round = { span, count: 0, onset: -1, resolve }));
    },
    stop: () => proc.kill(),
  };
}

// Page-side stamps of one round, kept in window.__road of the prompter.
const instrument = `(() => {
  const shell = window.__shell;
  window.__road = {};
  shell.listen("transcript:segment", (e) => { if (e.payload.isFinal && window.__road.segment === undefined) window.__road.segment = Date.now(); });
  shell.listen("answer:start", () => { window.__road.start ??= Date.now(); });
  shell.listen("answer:delta", () => { window.__road.delta ??= Date.now(); });
  const invoke = shell.invoke;
  shell.invoke = (cmd, args) => {
    if (cmd === "ask_ai") window.__road.ask ??= Date.now();
    return invoke(cmd, args);
  };
  new MutationObserver(() => {
    const r = window.__road;
    if (r.shown !== undefined || r.start === undefined) return;
    const li = document.querySelector(".answer__points li");
    if (li && li.textContent !== "Thinking…") r.shown = Date.now();
  }).observe(document.body, { subtree: true, childList: true, characterData: true });
  return true;
})()`;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function main() {
  const work = tempFolder("quorvinel-road-bench-");
  const x = await startX();
  const keyring = await startKeyring();
  const pulse = await startPulse(work);
  const cert = makeCertificateIn(work);
  const speech = await startSpeechPeer(cert);
  const ai = await startAiPeer({ cert: readFileSync(cert.certFile), key: readFileSync(cert.keyFile) });
  const tap = startTap(pulse);
  const wav = speechWav(work, "question", QUESTION, { before: 0.5, after: 1 });
  const span = speechSpan(wav);

  let requestAt;
  ai.respond(() => {
    requestAt = Date.now();
    return { pieces: [geminiStream(["[notes]\n- Teams pay $49 per seat per month"]).join("")] };
  });

  const home = join(work, "home");
  const doc = "Team plan: $49 per seat per month.\nYearly billing takes 20% off.";
  seedStore(home, {
    settings: { sttEngine: engine, aiProvider: "gemini", autoAnswer: true, copilotConsent: true },
    notes: "Discounts above 50 seats need approval from Dana.",
  });
  const docs = join(home, "data", "com.vessiront.desktop", "documents");
  mkdirSync(docs, { recursive: true });
  writeFileSync(join(docs, "1a2b.txt"), doc);
  writeFileSync(join(docs, "index.json"), JSON.stringify([{ id: "1a2b", name: "pricing.txt", chars: doc.length }], null, 2));

  // The local server answers every utterance with the question, and says when it got one.
  let utteranceAt;
  let records;
  if (engine === "whisper") {
    records = installStandIn(home);
    writeFileSync(join(records, "reply"), `200 0\n${JSON.stringify({ text: ` ${QUESTION}` })}`);
    watch(records, (_, name) => {
      if (name?.endsWith(".body")) utteranceAt ??= Date.now();
    });
  }
  const app = await launch({
    x,
    home,
    extraEnv: { ...keyring.env, ...pulse.env, ...speech.env, STANDIN_DIR: records ?? "", QUORVINEL_GEMINI_URL: ai.origin },
  });
  const rows = [];
  try {
    const editor = await app.page("main");
    const prompter = await app.page("prompter");
    for (const provider of ["deepgram", "google"])
      await editor.invoke("save_api_key", { provider, key: `${provider}-bench-${"b".repeat(30)}` });
    await prompter.eval(instrument);
    const started = await editor.invoke("start_listening", { includeMic: false, engine });
    if (!started.ok) throw new Error(`start_listening: ${started.error}`);
    await waitFor(() => prompter.eval("document.querySelector('.bar__live') !== null"), { what: "the prompter listening", timeout: 20000 });
    await sleep(1000);

    for (let round = 0; round <= runs; round++) {
      await prompter.eval("window.__road = {}, true");
      requestAt = undefined;
      utteranceAt = undefined;
      const spoken = tap.arm(span);
      let lastWord;
      let frameAt;
      let sentAt;
      // The service answers with the first audio that holds the last word.
      speech.onFrame = (f) => {
        if (engine !== "deepgram" || f.kind !== "binary" || lastWord === undefined || f.at < lastWord || sentAt !== undefined) return;
        frameAt = f.at;
        speech.send(finalResult(` ${QUESTION} `));
        sentAt = Date.now();
      };
      const played = pulse.play(wav);
      lastWord = await spoken;
      const r = await waitFor(() => prompter.eval("window.__road.shown !== undefined && window.__road"), {
        what: `the answer of round ${round}`,
        timeout: 15000,
        interval: 20,
      });
      await played;
      speech.onFrame = null;
      await prompter.eval("document.querySelector('[aria-label=\"Dismiss answer\"]')?.click(), true");
      await waitFor(() => prompter.eval("document.querySelector('.answer') === null"), { what: "the answer dismissed" });
      const heard = engine === "whisper" ? utteranceAt : frameAt;
      const row = {
        capture: heard - lastWord,
        transcript: r.segment - (engine === "whisper" ? utteranceAt : sentAt),
        decision: r.ask - r.segment,
        request: requestAt - r.ask,
        shown: r.shown - requestAt,
        total: r.shown - lastWord,
        toDelta: r.delta - requestAt,
      };
      if (round === 0) console.log(`warm-up: ${JSON.stringify(row)}`);
      else rows.push(row);
      await sleep(300);
    }
  } finally {
    await app.stop();
    tap.stop();
    speech.stop();
    await ai.close();
    pulse.stop();
    keyring.stop();
    x.stop();
  }

  const stages = [
    engine === "whisper"
      ? ["capture and cut (last word at the sink -> utterance at the server)", "capture"]
      : ["capture (last word at the sink -> its audio at the service)", "capture"],
    engine === "whisper"
      ? ["transcript event (server answers at once -> segment in the prompter)", "transcript"]
      : ["transcript event (service sends -> segment in the prompter)", "transcript"],
    ["auto-answer decision (segment -> ask_ai invoked)", "decision"],
    ["request built (ask_ai invoked -> request at the provider)", "request"],
    ["first delta shown (provider answers -> text drawn)", "shown"],
    ["  of which: provider answers -> answer:delta in the page", "toDelta"],
    ["total (last word at the sink -> first text drawn)", "total"],
  ];
  console.log(`road of a question (${engine}), median of ${rows.length} runs (ms):`);
  for (const [label, key] of stages) {
    const xs = rows.map((r) => r[key]);
    console.log(`  ${label.padEnd(70)} ${String(median(xs)).padStart(6)}   [${Math.min(...xs)}..${Math.max(...xs)}]`);
  }
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e);
    process.exit(1);
  },
);

// Teleprompter benchmark on the real program under a private Xvfb:
//  1. frame times in the prompter page while it auto-scrolls a long script;
//  2. the time from a keystroke in the editor's script to the prompter
//     showing it, for a short and for a long script.
// Both pages run on this machine, so their clocks (time origin + now) agree.
//
//   node bench/teleprompter.mjs [lines] [seconds] [keystrokes]   (after building into build/)
import { launch, sleep, startX, waitFor, xdotool } from "../ui/e2e/harness.mjs";

const lines = Number(process.argv[2] ?? 2000);
const seconds = Number(process.argv[3] ?? 5);
const keystrokes = Number(process.argv[4] ?? 30);

function scriptOf(n) {
  const out = ["Marker:"];
  for (let i = 1; out.length < n; i++) {
    out.push(i % 20 === 1 ? `# Section ${Math.ceil(i / 20)}` : i % 3 === 0 ? `- Talking point ${i}` : `Line ${i} of the script, long enough to wrap once in the prompter window at its default width.`);
  }
  return out.join("\n");
}

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const ms = (v) => `${v.toFixed(1)} ms`;

async function setScript(main, text) {
  await main.eval("(() => { const t = document.querySelector('textarea[aria-label=Script]'); t.focus(); t.select(); return true; })()");
  await main.send("Input.insertText", { text });
}

async function frameTimes(main, prompter) {
  const script = scriptOf(lines);
  // The opening before the first heading is a section of its own.
  const sections = 1 + script.split("\n").filter((l) => l.startsWith("# ")).length;
  await setScript(main, script);
  await waitFor(() => prompter.eval(`document.querySelectorAll('.content [data-section]').length === ${sections}`), {
    what: "long script in the prompter",
  });
  const speed = await main.eval(`(() => {
    const label = [...document.querySelectorAll('label')].find((l) => l.textContent === 'Speed');
    return Number(document.getElementById(label.htmlFor).value);
  })()`);
  await main.eval("window.__shell.emit('prompter:command', { type: 'togglePlay' }).then(() => true)");
  await sleep(500);
  const r = await prompter.eval(`new Promise((resolve) => {
    const deltas = [];
    const longTasks = [];
    const lt = new PerformanceObserver((list) => list.getEntries().forEach((e) => longTasks.push(e.duration)));
    const watched = PerformanceObserver.supportedEntryTypes.includes('longtask');
    if (watched) lt.observe({ type: 'longtask' });
    const content = document.querySelector('.content');
    const startOffset = -new DOMMatrixReadOnly(content.style.transform || 'none').m42;
    let last = performance.now();
    const end = last + ${seconds * 1000};
    const step = (t) => {
      deltas.push(t - last);
      last = t;
      if (t < end) requestAnimationFrame(step);
      else { lt.disconnect(); resolve({ deltas, longTasks: watched ? longTasks : null, moved: -new DOMMatrixReadOnly(content.style.transform || 'none').m42 - startOffset }); }
    };
    requestAnimationFrame(step);
  })`);
  await main.eval("window.__shell.emit('prompter:command', { type: 'togglePlay' }).then(() => true)");
  const d = r.deltas.slice(1);
  console.log(`auto-scroll frame time, ${lines}-line script at ${speed} px/s, ${seconds} s, ${d.length} frames:`);
  console.log(`  median ${ms(quantile(d, 0.5))}, p95 ${ms(quantile(d, 0.95))}, p99 ${ms(quantile(d, 0.99))}, max ${ms(Math.max(...d))}`);
  console.log(`  frames over 20 ms: ${((100 * d.filter((v) => v > 20).length) / d.length).toFixed(1)} %`);
  if (r.longTasks)
    console.log(`  long tasks (over 50 ms) on the prompter's main thread: ${r.longTasks.length}${r.longTasks.length ? `, longest ${ms(Math.max(...r.longTasks))}` : ""}`);
  console.log(`  content moved ${r.moved.toFixed(1)} px (expected about ${(speed * seconds).toFixed(0)})`);
}

/** Keystrokes appended to the script's first line, each timed from the editor's keydown to the prompter's DOM. */
async function keystrokeLatency(main, prompter, scriptLines) {
  await setScript(main, scriptOf(scriptLines));
  await waitFor(() => prompter.eval("document.querySelector('.content p')?.textContent === 'Marker:'"), { what: "script in the prompter" });
  await main.eval(`(() => {
    const t = document.querySelector('textarea[aria-label=Script]');
    const now = () => performance.timeOrigin + performance.now();
    if (!window.__keyAt) {
      t.addEventListener('keydown', () => window.__keyAt.push(now()), { capture: true });
      t.addEventListener('input', () => window.__inputAt.push(now()), { capture: true });
    }
    window.__keyAt = [];
    window.__inputAt = [];
    t.focus();
    t.setSelectionRange(7, 7);
    return true;
  })()`);
  await prompter.eval(`(() => {
    window.__seenAt = (length) => new Promise((resolve) => {
      const content = document.querySelector('.content');
      const check = () => {
        if ((content.querySelector('p')?.textContent.length ?? 0) < length) return false;
        const dom = performance.timeOrigin + performance.now();
        observer.disconnect();
        requestAnimationFrame(() => resolve({ dom, frame: performance.timeOrigin + performance.now() }));
        return true;
      };
      const observer = new MutationObserver(check);
      observer.observe(content, { subtree: true, childList: true, characterData: true });
      check();
    });
    return true;
  })()`);
  const toDom = [];
  const toFrame = [];
  const keyToInput = [];
  for (let i = 0; i < keystrokes; i++) {
    const seen = prompter.eval(`window.__seenAt(${8 + i})`);
    await sleep(20);
    await main.send("Input.dispatchKeyEvent", { type: "keyDown", key: "x", code: "KeyX", text: "x", windowsVirtualKeyCode: 88 });
    await main.send("Input.dispatchKeyEvent", { type: "keyUp", key: "x", code: "KeyX", windowsVirtualKeyCode: 88 });
    const { dom, frame } = await seen;
    const [key, input] = await main.eval(`[window.__keyAt[${i}], window.__inputAt[${i}]]`);
    toDom.push(dom - key);
    toFrame.push(frame - key);
    keyToInput.push(input - key);
    // Let the store's write and the prompter's re-measure settle, as between real keystrokes.
    await sleep(120);
  }
  console.log(`keystroke to prompter, ${scriptLines}-line script, ${keystrokes} keystrokes:`);
  const line = (name, xs) => console.log(`  ${name.padEnd(38)} median ${ms(quantile(xs, 0.5))}, p95 ${ms(quantile(xs, 0.95))}`);
  line("keydown to the editor's input event:", keyToInput);
  line("keydown to the prompter's DOM:", toDom);
  line("keydown to the prompter's next frame:", toFrame);
}

const x = await startX();
const app = await launch({ x });
try {
  const main = await app.page("main");
  const prompter = await app.page("prompter");
  await waitFor(() => main.eval("!document.querySelector('textarea[aria-label=Script]').readOnly"), { what: "stored script loaded" });
  // A pointer resting on the prompter would hold its scrolling.
  xdotool(x, "mousemove", "1910", "1070");
  console.log("Xvfb 1920x1080, software rendering; prompter 640x170 floating");
  await frameTimes(main, prompter);
  await keystrokeLatency(main, prompter, 20);
  await keystrokeLatency(main, prompter, lines);
} finally {
  await app.stop();
  app.cleanup();
  x.stop();
}

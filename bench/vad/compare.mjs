// Per-frame time of the published Silero model, single thread: ONNX Runtime
// (onnxruntime-node, one intra-op thread) against our engine (build/bench/vad_bench),
// in interleaved rounds on the same frames with the state carried.
//   (cd bench/vad && npm ci) && cmake --build build --target vad_bench && node bench/vad/compare.mjs [rounds]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import ort from 'onnxruntime-node';
import { readWav, frames } from './wav.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const model = join(root, 'models/node_modules/@ricky0123/vad-web/dist/silero_vad_v5.onnx');
const bench = join(root, process.env.QUORVINEL_BUILD ?? 'build', 'bench/vad_bench');
const rounds = Number(process.argv[2] ?? 3);
const inputs = frames(readWav(join(root, 'tests/data/vad/speech.wav')));

async function ortRound(session, passes) {
  const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), []);
  let state = new ort.Tensor('float32', new Float32Array(256), [2, 1, 128]);
  const us = [];
  for (let p = 0; p < passes; p++) {
    for (const input of inputs) {
      const t0 = process.hrtime.bigint();
      const r = await session.run({ input: new ort.Tensor('float32', input, [1, 576]), state, sr });
      us.push(Number(process.hrtime.bigint() - t0) / 1000);
      state = r.stateN;
    }
  }
  return us;
}

function oursRound(filter, name) {
  const dir = mkdtempSync(join(tmpdir(), 'vad-bench-'));
  try {
    execFileSync(bench, [`--benchmark_filter=${filter}`], { env: { ...process.env, QUORVINEL_BENCH_TIMES: dir }, stdio: 'ignore' });
    return readFileSync(join(dir, `${name}.txt`), 'utf8').trim().split('\n').map(Number);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// A one-node Identity model over the same input, hand-encoded: what a call from
// Node costs ONNX Runtime before any arithmetic.
function identityModel() {
  const varint = (n) => { const b = []; do { let x = n & 0x7f; n >>>= 7; if (n) x |= 0x80; b.push(x); } while (n); return b; };
  const field = (no, bytes) => [...varint((no << 3) | 2), ...varint(bytes.length), ...bytes];
  const num = (no, n) => [...varint(no << 3), ...varint(n)];
  const str = (s) => [...Buffer.from(s)];
  const shape = field(2, field(1, num(1, 1)).concat(field(1, num(1, 576))));
  const value = (name) => field(1, str(name)).concat(field(2, field(1, num(1, 1).concat(shape))));
  const node = field(1, str('x')).concat(field(2, str('y')), field(4, str('Identity')));
  const graph = field(1, node).concat(field(2, str('g')), field(11, value('x')), field(12, value('y')));
  return Uint8Array.from(num(1, 8).concat(field(7, graph), field(8, num(2, 16))));
}

async function ortCallRound(session, n) {
  const us = [];
  for (let i = 0; i < n; i++) {
    const t0 = process.hrtime.bigint();
    await session.run({ x: new ort.Tensor('float32', inputs[i % inputs.length], [1, 576]) });
    us.push(Number(process.hrtime.bigint() - t0) / 1000);
  }
  return us;
}

const stats = (us) => {
  const s = [...us].sort((a, b) => a - b);
  return { median: s[s.length >> 1], p99: s[Math.min(s.length - 1, Math.floor(s.length * 0.99))], n: s.length };
};

const session = await ort.InferenceSession.create(model, { intraOpNumThreads: 1, interOpNumThreads: 1, executionMode: 'sequential' });
const identity = await ort.InferenceSession.create(identityModel(), { intraOpNumThreads: 1, interOpNumThreads: 1 });
await ortRound(session, 1); // warm-up
const all = { ort: [], call: [], folded: [], portable: [] };
for (let r = 0; r < rounds; r++) {
  all.ort.push(...(await ortRound(session, 20)));
  all.call.push(...(await ortCallRound(identity, 6200)));
  all.folded.push(...oursRound('BM_SileroFolded/', 'folded'));
  all.portable.push(...oursRound('BM_SileroFoldedPortable/', 'folded_portable'));
}
const interpreted = oursRound('BM_SileroInterpreted/', 'interpreted');
const base = stats(all.ort).median;
const rows = [
  ['ONNX Runtime 1.31.1 (onnxruntime-node), published graph', stats(all.ort)],
  ['ONNX Runtime, one Identity node (cost of a call from Node)', stats(all.call)],
  ['ours, folded plan, AVX2/FMA kernels', stats(all.folded)],
  ['ours, folded plan, portable kernels', stats(all.portable)],
  ['ours, interpreted (no folding)', stats(interpreted)],
];
console.log('| engine | median µs | p99 µs | median vs ONNX Runtime |');
console.log('|---|---:|---:|---:|');
for (const [name, s] of rows) console.log(`| ${name} | ${s.median.toFixed(1)} | ${s.p99.toFixed(1)} | ${(s.median / base).toFixed(2)}x |`);

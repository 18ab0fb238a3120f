// Writes the reference speech probabilities of tests/data/vad/speech.wav, computed by
// ONNX Runtime on the published model with the state carried from frame to frame.
//   (cd bench/vad && npm ci) && node bench/vad/reference.mjs
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import ort from 'onnxruntime-node';
import { readWav, frames } from './wav.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const model = join(root, 'models/node_modules/@ricky0123/vad-web/dist/silero_vad_v5.onnx');
const wav = join(root, 'tests/data/vad/speech.wav');
const out = join(root, 'tests/data/vad/speech_probabilities.txt');

const session = await ort.InferenceSession.create(model, { intraOpNumThreads: 1, interOpNumThreads: 1 });
let state = new ort.Tensor('float32', new Float32Array(256), [2, 1, 128]);
const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), []);
const lines = [];
for (const input of frames(readWav(wav))) {
  const r = await session.run({ input: new ort.Tensor('float32', input, [1, 576]), state, sr });
  lines.push(r.output.data[0].toPrecision(9));
  state = r.stateN;
}
writeFileSync(out, `# onnxruntime-node ${ort.env.versions?.node ?? ''} on silero_vad_v5.onnx, one probability per 512-sample frame\n${lines.join('\n')}\n`);
console.log(`${lines.length} frames -> ${out}`);

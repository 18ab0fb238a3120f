// Reads a 16-bit mono PCM WAV file as float samples (value / 32768).
import { readFileSync } from 'node:fs';

export function readWav(path) {
  const b = readFileSync(path);
  if (b.toString('ascii', 0, 4) !== 'RIFF' || b.toString('ascii', 8, 12) !== 'WAVE') throw new Error(`${path}: not a WAV file`);
  let at = 12;
  let fmt = null;
  while (at + 8 <= b.length) {
    const id = b.toString('ascii', at, at + 4);
    const size = b.readUInt32LE(at + 4);
    const body = at + 8;
    if (id === 'fmt ') fmt = { format: b.readUInt16LE(body), channels: b.readUInt16LE(body + 2), rate: b.readUInt32LE(body + 4), bits: b.readUInt16LE(body + 14) };
    if (id === 'data') {
      if (!fmt || fmt.format !== 1 || fmt.channels !== 1 || fmt.bits !== 16 || fmt.rate !== 16000) throw new Error(`${path}: want 16 kHz mono 16-bit PCM`);
      const n = Math.floor(Math.min(size, b.length - body) / 2);
      const out = new Float32Array(n);
      for (let i = 0; i < n; i++) out[i] = b.readInt16LE(body + 2 * i) / 32768;
      return out;
    }
    at = body + size + (size & 1);
  }
  throw new Error(`${path}: no data chunk`);
}

// Frames of 512 samples, each with the 64 samples before it: [1, 576] inputs.
export function frames(samples) {
  const out = [];
  const context = new Float32Array(64);
  for (let at = 0; at + 512 <= samples.length; at += 512) {
    const input = new Float32Array(576);
    input.set(context, 0);
    input.set(samples.subarray(at, at + 512), 64);
    context.set(samples.subarray(at + 448, at + 512));
    out.push(input);
  }
  return out;
}

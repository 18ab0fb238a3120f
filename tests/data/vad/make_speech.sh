#!/usr/bin/env bash
# Remakes speech.wav: espeak-ng speech between silence and pink noise, 16 kHz mono 16-bit.
# Then remake the reference probabilities: node bench/vad/reference.mjs (see bench/vad/).
set -euo pipefail
cd "$(dirname "$0")"
t=$(mktemp -d)
espeak-ng -v en-us -s 150 -w "$t/s1.wav" "Thanks for joining. Could you tell me about a project you are proud of?"
espeak-ng -v en-gb -s 170 -p 30 -w "$t/s2.wav" "Sure, I rebuilt our audio pipeline last spring."
sox -n -r 16000 -c 1 -b 16 "$t/sil.wav" trim 0 0.6
sox -n -r 16000 -c 1 -b 16 "$t/noise.wav" synth 0.8 pinknoise vol 0.02
for f in s1 s2; do sox "$t/$f.wav" -r 16000 -c 1 -b 16 "$t/${f}_16.wav"; done
sox "$t/sil.wav" "$t/s1_16.wav" "$t/noise.wav" "$t/s2_16.wav" "$t/sil.wav" speech.wav
rm -rf "$t"

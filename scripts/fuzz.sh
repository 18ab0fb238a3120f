#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) and runs each for a bounded time over its committed corpus,
# a few at a time.
#   scripts/fuzz.sh [seconds per target]   (default $QUORVINEL_FUZZ_SECONDS or 60)
#   QUORVINEL_FUZZ_JOBS: targets run at once (default 3)
# A crash leaves its input in build-fuzz/ and fails the run; turn it into a test.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_EACH=${1:-${QUORVINEL_FUZZ_SECONDS:-60}}
JOBS=${QUORVINEL_FUZZ_JOBS:-3}
OUT=${QUORVINEL_FUZZ_BUILD:-$ROOT/build-fuzz}
mkdir -p "$OUT"

CXX=${QUORVINEL_FUZZ_CXX:-clang++}
FLAGS=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$ROOT/src" $(pkg-config --cflags poppler-cpp libzip libxml-2.0 icu-uc))
LIBS=($(pkg-config --libs poppler-cpp libzip libxml-2.0 icu-uc))
# The speech service's reader reaches the service addresses, which are Qt's.
QT_FLAGS=(-fPIC $(pkg-config --cflags Qt6Core Qt6Network))
QT_LIBS=($(pkg-config --libs Qt6Core Qt6Network))

"$CXX" "${FLAGS[@]}" fuzz/index_fuzz.cpp src/docs/library.cpp src/docs/text.cpp src/lib/file_write.cpp src/lib/text.cpp src/lib/log.cpp src/lib/fmt_instance.cpp \
  "${LIBS[@]}" -o "$OUT/index_fuzz" &
"$CXX" "${FLAGS[@]}" fuzz/docx_fuzz.cpp src/docs/extract.cpp src/docs/text.cpp src/lib/text.cpp \
  src/modules/readers.cpp src/modules/docx_xml.cpp src/modules/linked_readers.cpp src/lib/fmt_instance.cpp \
  "${LIBS[@]}" -o "$OUT/docx_fuzz" &
"$CXX" "${FLAGS[@]}" fuzz/sse_fuzz.cpp src/ai/client/sse.cpp src/ai/anthropic/anthropic.cpp src/ai/gemini/gemini.cpp \
  src/ai/client/prompt.cpp src/lib/text.cpp "${LIBS[@]}" -o "$OUT/sse_fuzz" &
"$CXX" "${FLAGS[@]}" "${QT_FLAGS[@]}" fuzz/deepgram_fuzz.cpp src/stt/deepgram.cpp src/lib/service_urls.cpp src/lib/json_input.cpp \
  src/lib/text.cpp src/lib/log.cpp src/lib/fmt_instance.cpp "${LIBS[@]}" "${QT_LIBS[@]}" -o "$OUT/deepgram_fuzz" &
"$CXX" "${FLAGS[@]}" fuzz/inference_fuzz.cpp src/whisper/inference_response.cpp src/lib/json_input.cpp \
  "${LIBS[@]}" -o "$OUT/inference_fuzz" &
built=0
for job in $(jobs -p); do wait "$job" || built=1; done
[ $built -eq 0 ] || { echo "building the fuzz targets failed"; exit 1; }

run() {
  local t=$1 work="$OUT/corpus-$1"
  mkdir -p "$work"
  (cd "$OUT" && ASAN_OPTIONS=detect_leaks=1 "./${t}_fuzz" -max_total_time="$SECONDS_EACH" -max_len=65536 \
     -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" "$ROOT/fuzz/corpus/$t") > "$OUT/$t.log" 2>&1
}

status=0
targets=(index docx sse deepgram inference)
for ((i = 0; i < ${#targets[@]}; i += JOBS)); do
  batch=("${targets[@]:i:JOBS}")
  echo "== fuzzing ${batch[*]} for ${SECONDS_EACH}s"
  pids=()
  for t in "${batch[@]}"; do run "$t" & pids+=($!); done
  for j in "${!pids[@]}"; do
    t=${batch[$j]}
    if wait "${pids[$j]}"; then
      grep -E '^stat::number_of_executed_units|^Done' "$OUT/$t.log" | sed "s/^/$t: /" || true
    else
      echo "== $t FAILED (log: $OUT/$t.log)"
      tail -40 "$OUT/$t.log"
      status=1
    fi
  done
done
exit $status

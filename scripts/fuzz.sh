#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) and runs each for a bounded time over its committed corpus.
#   scripts/fuzz.sh [seconds per target]   (default $QUORVINEL_FUZZ_SECONDS or 60)
# A crash leaves its input in build-fuzz/ and fails the run; turn it into a test.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_EACH=${1:-${QUORVINEL_FUZZ_SECONDS:-60}}
OUT=${QUORVINEL_FUZZ_BUILD:-$ROOT/build-fuzz}
mkdir -p "$OUT"

CXX=${QUORVINEL_FUZZ_CXX:-clang++}
FLAGS=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$ROOT/src" $(pkg-config --cflags poppler-cpp libzip libxml-2.0 icu-uc))
LIBS=($(pkg-config --libs poppler-cpp libzip libxml-2.0 icu-uc))

"$CXX" "${FLAGS[@]}" fuzz/index_fuzz.cpp src/docs/library.cpp src/docs/text.cpp src/lib/text.cpp src/lib/log.cpp src/lib/fmt_instance.cpp \
  "${LIBS[@]}" -o "$OUT/index_fuzz"
"$CXX" "${FLAGS[@]}" fuzz/docx_fuzz.cpp src/docs/extract.cpp src/docs/text.cpp src/lib/text.cpp \
  src/modules/readers.cpp src/modules/docx_xml.cpp src/modules/linked_readers.cpp src/lib/fmt_instance.cpp \
  "${LIBS[@]}" -o "$OUT/docx_fuzz"

status=0
for t in index docx; do
  work="$OUT/corpus-$t"
  mkdir -p "$work"
  echo "== fuzzing $t for ${SECONDS_EACH}s"
  (cd "$OUT" && ASAN_OPTIONS=detect_leaks=1 "./${t}_fuzz" -max_total_time="$SECONDS_EACH" -max_len=65536 \
     -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" "$ROOT/fuzz/corpus/$t") || status=1
done
exit $status

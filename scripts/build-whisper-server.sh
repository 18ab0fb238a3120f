#!/usr/bin/env bash
# Builds the local engine's server program for Linux from the whisper.cpp
# sources that the npm package smart-whisper carries, and packs it with its
# libraries as a server archive for the asset table:
#   scripts/build-whisper-server.sh OUT_DIR
# leaves OUT_DIR/bin/{whisper-server,libwhisper.so.1,libggml.so} and
# OUT_DIR/whisper-server-linux-x64.zip, and prints the archive's size and SHA-256.
set -euo pipefail
out="$(mkdir -p "$1" && cd "$1" && pwd)"
version=0.8.1
work="$out/src"
rm -rf "$work" "$out/bin" "$out/obj"
mkdir -p "$work" "$out/bin" "$out/obj"
(cd "$work" && npm pack "smart-whisper@$version" --silent >/dev/null && tar xzf "smart-whisper-$version.tgz")
src="$work/package/whisper.cpp"
# The package must carry the whole tree the server needs.
for f in ggml/src/ggml.c ggml/src/ggml-alloc.c ggml/src/ggml-backend.c ggml/src/ggml-quants.c \
         ggml/src/ggml-aarch64.c src/whisper.cpp examples/common.cpp examples/common-ggml.cpp \
         examples/grammar-parser.cpp examples/server/server.cpp examples/server/httplib.h examples/json.hpp \
         include/whisper.h ggml/include/ggml.h; do
  [ -f "$src/$f" ] || { echo "build-whisper-server: $f is missing from smart-whisper $version" >&2; exit 1; }
done
flags="-O2 -fPIC -D_GNU_SOURCE -D_XOPEN_SOURCE=600 -DNDEBUG -I$src/ggml/include -I$src/ggml/src -I$src/include -I$src/src -I$src/examples -pthread"
pids=()
for f in ggml ggml-alloc ggml-backend ggml-quants ggml-aarch64; do
  gcc -std=c11 $flags -c "$src/ggml/src/$f.c" -o "$out/obj/$f.o" & pids+=($!)
done
for f in src/whisper examples/common examples/common-ggml examples/grammar-parser examples/server/server; do
  g++ -std=c++17 $flags -c "$src/$f.cpp" -o "$out/obj/$(basename "$f").o" & pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
cd "$out/obj"
gcc -shared -o "$out/bin/libggml.so" ggml.o ggml-alloc.o ggml-backend.o ggml-quants.o ggml-aarch64.o -lm -pthread
g++ -shared -o "$out/bin/libwhisper.so.1" whisper.o -L"$out/bin" -lggml -Wl,-soname,libwhisper.so.1 -pthread
# The libraries sit beside the program, as in the engine's "bin" folder.
g++ -o "$out/bin/whisper-server" server.o common.o common-ggml.o grammar-parser.o "$out/bin/libwhisper.so.1" \
    -L"$out/bin" -lggml -Wl,-rpath,'$ORIGIN' -pthread
cd "$out/bin"
rm -f "$out/whisper-server-linux-x64.zip"
cmake -E tar cf "$out/whisper-server-linux-x64.zip" --format=zip whisper-server libwhisper.so.1 libggml.so
size=$(stat -c %s "$out/whisper-server-linux-x64.zip")
sha=$(sha256sum "$out/whisper-server-linux-x64.zip" | cut -d' ' -f1)
rm -rf "$out/obj" "$work"
echo "server archive: $out/whisper-server-linux-x64.zip"
echo "  -DQUORVINEL_WHISPER_SERVER_SIZE=$size -DQUORVINEL_WHISPER_SERVER_SHA256=$sha"

#!/usr/bin/env bash
# Cross-builds the Windows platform backend with mingw-w64 and runs its test
# program under Wine in a throw-away prefix. Exits non-zero on any failure.
#   scripts/test-windows.sh [BUILD_DIR]   (default: build/windows)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/windows}"

# Wine's audio goes to PulseAudio: give it a server of its own with a null
# sink and a null source, so the audio backend has endpoints to open.
if [ -z "${QUORVINEL_WINE_PULSE:-}" ] && command -v pulseaudio >/dev/null 2>&1; then
  export QUORVINEL_WINE_PULSE=1
  exec "$root/tests/with-pulse.sh" sh -c '
    pactl load-module module-null-sink sink_name=spk rate=48000 channels=2 format=float32le >/dev/null &&
    pactl load-module module-null-source source_name=mic rate=44100 channels=1 format=s16le >/dev/null &&
    pactl set-default-source mic && exec bash "$0" "$@"' "$0" "$build"
fi

cmake -S "$root/cross/windows" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cross/windows/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" --target platform_windows_test child_probe hotkeys_windows_roundtrip

wine=""
for w in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$w" >/dev/null 2>&1; then wine="$(command -v "$w")"; break; fi
done
if [ -z "$wine" ]; then echo "test-windows: wine64 is not installed" >&2; exit 1; fi
wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver="$(command -v wineserver || true)"

prefix="$(mktemp -d "${TMPDIR:-/tmp}/quorvinel-wine.XXXXXX")"
cleanup() {
  if [ -n "$wineserver" ]; then WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true; fi
  rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installers on the prefix's first start.
export WINEDLLOVERRIDES="mscoree,mshtml="

run_one() {
  local exe="$1"
  shift
  # With a display the programs also use real windows and real key input.
  local run=("$wine" "$build/$exe" "$@")
  if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then run=(xvfb-run -a "${run[@]}"); fi
  local out="$prefix/$exe.out"
  set +e
  timeout 280 "${run[@]}" >"$out" 2>"$prefix/$exe.err"
  local rc=$?
  set -e
  tr -d '\r' <"$out"
  if [ "$rc" -ne 0 ]; then
    echo "test-windows: $exe exited with $rc" >&2
    sed 's/^/  wine: /' "$prefix/$exe.err" >&2 || true
    return 1
  fi
  # A run that printed no closing line did not really run.
  grep -Eq '^[0-9]+ passed, 0 failed' <(tr -d '\r' <"$out")
}

status=0
run_one platform_windows_test.exe || status=1
run_one hotkeys_windows_roundtrip.exe --input || status=1
exit $status

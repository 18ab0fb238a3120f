#!/bin/sh
# Runs a command beside a fresh PulseAudio server of its own (no devices
# loaded; tests add null sinks and sources with pactl), in a temporary
# runtime folder, and stops the server afterwards.
#   tests/with-pulse.sh PROGRAM [ARGS...]
set -eu
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvinel-pulse.XXXXXX")
mkdir -p "$tmp/run" "$tmp/home"
chmod 700 "$tmp/run"
export XDG_RUNTIME_DIR="$tmp/run" HOME="$tmp/home" PULSE_SERVER="unix:$tmp/run/pulse/native"
unset PULSE_SINK PULSE_SOURCE || true
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
  --load=module-native-protocol-unix >"$tmp/pulse.log" 2>&1 &
pid=$!
cleanup() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
i=0
until pactl info >/dev/null 2>&1; do
  i=$((i + 1))
  if [ "$i" -gt 100 ]; then echo "pulseaudio did not start:" >&2; cat "$tmp/pulse.log" >&2; exit 98; fi
  sleep 0.05
done
set +e
"$@"
rc=$?
exit $rc

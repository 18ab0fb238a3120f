#!/bin/sh
# Runs a command inside its own D-Bus session with an unlocked gnome-keyring,
# in fresh home and XDG folders, so tests never touch a real keyring.
#   tests/with-keyring.sh [--absent] PROGRAM [ARGS...]
# With --absent the session has a Secret Service (started on demand by D-Bus)
# but no unlocked keyring in it, as on a machine where nobody logged in to one.
set -eu
mode=unlocked
if [ "${1:-}" = "--absent" ]; then mode=absent; shift; fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvinel-keyring.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
       XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run"
# No display: nothing may put up a prompt.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS || true
export QUORVINEL_TEST_KEYRING=$mode
set +e
dbus-run-session -- sh -c '
  if [ "$QUORVINEL_TEST_KEYRING" = absent ]; then exec "$@"; fi
  # An empty password would create no login keyring, so use a real one.
  printf %s test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 97
  # Query the service only once the daemon owns its name, or D-Bus starts a
  # second, locked daemon.
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    i=$((i + 1)); [ "$i" -gt 100 ] && { echo "gnome-keyring did not start" >&2; exit 98; }
    sleep 0.05
  done
  "$@"
' sh "$@"
rc=$?
exit $rc

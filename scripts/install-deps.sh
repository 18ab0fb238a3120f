#!/usr/bin/env bash
# Installs what building and running need on Debian 12; with --test, also
# what the tests, the fuzzers and the Windows backend's test run need. Safe to
# run again.
#   scripts/install-deps.sh [--test]
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PKGS=(
  build-essential cmake ninja-build pkg-config git procps
  qt6-base-dev qt6-declarative-dev qt6-webengine-dev qt6-webchannel-dev qt6-websockets-dev
  qt6-webengine-dev-tools libqt6webenginecore6-bin libqt6opengl6-dev qt6-gtk-platformtheme
  libgl-dev libxkbcommon-dev
  libspdlog-dev nlohmann-json3-dev libbrotli-dev libicu-dev
  libsecret-1-dev libxcb1-dev libxcb-keysyms1-dev libx11-dev libx11-xcb-dev
  libzip-dev libonnx-dev libprotobuf-dev libpoppler-cpp-dev libxml2-dev libpulse-dev
  nodejs npm
  fonts-dejavu-core
)
# Test libraries, local peers (PulseAudio, a keyring, X tools), document
# makers, the sanitizing compiler for the fuzzers, mingw-w64 and Wine.
TEST_PKGS=(
  libgtest-dev libgmock-dev libbenchmark-dev
  espeak-ng sox openssl poppler-utils ghostscript zip
  xvfb xauth xdotool x11-utils trayer imagemagick
  dbus dbus-x11 gnome-keyring libsecret-tools
  pulseaudio pulseaudio-utils
  g++-mingw-w64-x86-64-posix wine64
  clang libclang-rt-14-dev
  fonts-noto-color-emoji
)
case "${1:-}" in
  --test) PKGS+=("${TEST_PKGS[@]}") ;;
  "") ;;
  *) echo "usage: scripts/install-deps.sh [--test]" >&2; exit 2 ;;
esac

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm is bundled with nodejs on some machines; don't fight an existing node.
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]}")
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12. Safe to run again.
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
  libgtest-dev libgmock-dev libbenchmark-dev
  libzip-dev
  libonnx-dev libprotobuf-dev espeak-ng sox
  libpoppler-cpp-dev libzip-dev libxml2-dev poppler-utils ghostscript zip
  nodejs npm
  xvfb xauth xdotool x11-utils trayer imagemagick
  dbus dbus-x11 gnome-keyring libsecret-tools
  libpulse-dev pulseaudio pulseaudio-utils espeak-ng sox openssl
  g++-mingw-w64-x86-64-posix wine64
  clang libclang-rt-14-dev
  fonts-dejavu-core fonts-noto-color-emoji
  openssl
)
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

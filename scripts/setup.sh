#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian 12 machine: `setup.sh program` (the default) only
# what building and running the desktop program takes, `setup.sh test` that and everything the
# tests, fuzzing and the benchmarks take.
# Idempotent: packages already present are left alone; running it twice does nothing new.
set -euo pipefail

scope="${1:-program}"
case "$scope" in program | test) ;; *) echo "usage: $0 [program|test]" >&2; exit 2 ;; esac

packages=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git python3
  # engine libraries (libsqlite3-dev: the build still looks for it when configuring)
  libmimalloc-dev libzstd-dev libasio-dev libssl-dev libsodium-dev libcurl4-openssl-dev zlib1g-dev liblzma-dev
  nlohmann-json3-dev libicu-dev libre2-dev libgmp-dev libroaring-dev liburing-dev
  libbrotli-dev libfmt-dev libxxhash-dev libsqlite3-dev
  # image probing
  libpng-dev libjpeg-dev libgif-dev libwebp-dev
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libdbus-1-dev libx11-dev libsecret-1-dev
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav gstreamer1.0-gl  # video playback in the web view
)
test_packages=(
  # fuzzing
  clang-19 libclang-rt-19-dev lld-19
  # tests, benchmarks and the black-box peer
  libgtest-dev libgmock-dev googletest libbenchmark-dev sqlite3
  # headless desktop and browser tests
  xvfb xauth chromium fonts-dejavu-core
  openssl  # certificates for the updater tests' loopback HTTPS server
  dbus-daemon python3-dbus python3-gi  # the fake secret service of the keyring tests
  imagemagick webp ffmpeg libmagic-dev  # media samples made by the detection tests, libmagic as their oracle
)
[ "$scope" = test ] && packages+=("${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Front-end packages, from the committed lock.
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$here/ui/package-lock.json" ]; then
  stamp="$here/ui/node_modules/.setup-stamp"
  if [ ! -f "$stamp" ] || [ "$here/ui/package-lock.json" -nt "$stamp" ]; then
    (cd "$here/ui" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
fi
[ -f "$here/engine/vector/third_party_npm/node_modules/simsimd/include/simsimd/simsimd.h" ] || (cd "$here/engine/vector/third_party_npm" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)

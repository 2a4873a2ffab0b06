#!/usr/bin/env bash
# Installs the Debian packages Lumora builds and tests with. Idempotent: packages already
# present are skipped, so a second run costs one dpkg query. With --windows, also the MinGW-w64
# cross compilers and Wine, for the Windows build and its tests.
set -euo pipefail
PKGS=(
  build-essential cmake ccache pkg-config clang-format
  clang libclang-rt-dev
  libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev libmicrohttpd-dev libssl-dev libsqlite3-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  gstreamer1.0-libav gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  libjpeg62-turbo-dev libpng-dev libwebp-dev libstb-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium xvfb x11-utils xdotool xclip fonts-noto-cjk fonts-noto-color-emoji imagemagick trash-cli
  libvips-tools nginx-light wrk
  ffmpeg libimage-exiftool-perl locales curl
  desktop-file-utils appstream librsvg2-bin lintian
  nodejs npm
)
if [ "${1:-}" = "--windows" ]; then
  PKGS+=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64)
fi
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# node/npm may come from elsewhere (nodesource, nvm); keep whichever is on PATH.
filtered=()
for p in "${missing[@]}"; do
  case "$p" in
    nodejs) command -v node >/dev/null || filtered+=("$p") ;;
    npm) command -v npm >/dev/null || filtered+=("$p") ;;
    *) filtered+=("$p") ;;
  esac
done
if [ ${#filtered[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "installing: ${filtered[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${filtered[@]}"
fi

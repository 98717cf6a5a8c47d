#!/usr/bin/env bash
# Installs every Debian and npm package that the build, the app and the tests need.
# Idempotent: packages already present are left alone; safe to run on every build.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root (it calls apt-get)" >&2
  exit 1
fi

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates clang libclang-rt-14-dev
  # core libraries
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libicu-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  # tests drop root's file-permission override on one thread (safe beside running threads)
  libcap-dev
  # command-line parser of halvorn-scan and the services
  libcli11-dev
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libsecret-1-dev
  # reference services; simdjson reads the hash check's requests
  libsqlite3-dev libsodium-dev libsimdjson-dev
  # looking inside archives (zip, 7z, tar, compressed streams) to check each member; bsdtar
  # makes the archive bench's archives and is its outside peer
  libarchive-dev libarchive-tools
  # the services' PostgreSQL store (client library; the server runs the store and HTTP tests)
  libpq-dev
  # the services bench measures its connection server against a Boost.Beast/Asio build of the
  # hash check (headers only; configuring the bench needs them)
  libboost-dev
  postgresql-15
  # the services' two-instance deployment test (reverse proxy)
  nginx-light
  # page tests (Node.js itself: see below)
  chromium
  # real-app tests
  xvfb xauth dbus dbus-x11 gnome-keyring webkit2gtk-driver python3 python3-dbusmock
  libsecret-tools x11-utils xdotool imagemagick
  # a desktop whose tray embeds icons (XEmbed): window manager and panel
  openbox tint2
  # renders the UI's SVG artwork to PNG (ui/art/render.sh)
  librsvg2-bin
  # packaging
  dpkg-dev file
  # verifies the signed package of the copied update command; the tests sign with it
  minisign
  # the package test runs scripts/run.sh through sudo, as a desktop user does
  sudo
  # C++ format and static checks of the test command (scripts/lint-cpp.sh)
  clang-format clang-tidy
  # embeds the page and the icons in the program (glib-compile-resources)
  libglib2.0-dev-bin
)

missing=()
# The machine image may carry its own Node.js (whose package conflicts with Debian's npm); only a
# machine without node gets Debian's.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages of the UI and the browser/app test drivers; the lock file pins them. They are
# installed as the owner of the clone, so that a user's clone holds no folder of root's that the
# user's own builds and installs could not replace.
owner="$(stat -c %U .)"
as_owner=()
if [ "$owner" != root ] && [ "$owner" != UNKNOWN ]; then
  as_owner=(runuser -u "$owner" -- env HOME="$(getent passwd "$owner" | cut -d: -f6)")
fi
for dir in ui tests/app; do
  if [ -f "$dir/package.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      (cd "$dir" && "${as_owner[@]}" npm ci --no-audit --no-fund --loglevel=error)
    fi
  fi
done
echo "install-deps: all packages present"

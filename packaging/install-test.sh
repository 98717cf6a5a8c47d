#!/usr/bin/env bash
# Builds halvorn-antivirus.deb, checks what it holds, installs it with apt, starts the installed
# program once under Xvfb and a private D-Bus session, and waits for its boot line.
# Usage: install-test.sh BUILD_DIR HAVE_SHELL(ON|OFF) APP_ID. Exit 77 means skipped.
set -euo pipefail

BUILD=$1
HAVE_SHELL=$2
APP_ID=$3
SKIP=77

skip() { echo "SKIP: $*"; exit "$SKIP"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$HAVE_SHELL" = ON ] || skip "this build has no desktop shell (HALVORN_BUILD_SHELL=OFF or app/gtk missing)"
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if sudo -n true 2>/dev/null; then SUDO=(sudo -n); else skip "installing with apt needs root (or password-less sudo)"; fi
fi
for tool in xvfb-run dbus-run-session dpkg-deb apt-get; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh)"
done

echo "== building the package"
cmake --build "$BUILD" --target halvorn_deb -j2
DEB="$(cd "$BUILD" && pwd)/package/halvorn-antivirus.deb"
[ -f "$DEB" ] || fail "cpack made no $DEB"

echo "== checking its contents"
CONTENTS=$(dpkg-deb -c "$DEB")
for f in ./usr/bin/halvorn-antivirus ./usr/bin/halvorn-scan ./usr/share/man/man1/halvorn-scan.1.gz \
         "./usr/share/applications/$APP_ID.desktop" \
         ./usr/share/icons/hicolor/32x32/apps/halvorn-antivirus.png \
         ./usr/share/icons/hicolor/128x128/apps/halvorn-antivirus.png \
         ./usr/share/icons/hicolor/256x256/apps/halvorn-antivirus.png \
         ./usr/share/icons/hicolor/scalable/apps/halvorn-antivirus.svg; do
  grep -qF " $f" <<<"$CONTENTS" || fail "the package lacks $f"
done
DEPENDS=$(dpkg-deb -f "$DEB" Depends)
echo "Depends: $DEPENDS"
for lib in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libayatana-appindicator3-1 libnotify4 libsecret-1-0 libcurl4 \
           libsqlite3-0 libarchive13; do
  grep -q "\b$lib\b" <<<"$DEPENDS" || fail "Depends does not name $lib"
done
[ "$(dpkg-deb -f "$DEB" Package)" = halvorn-antivirus ] || fail "wrong package name"

echo "== installing with apt"
WAS_INSTALLED=no
if dpkg-query -W -f='${Status}' halvorn-antivirus 2>/dev/null | grep -q "install ok installed"; then
  WAS_INSTALLED=yes
fi
APP_PID=""
WORK=$(mktemp -d)
cleanup() {
  if [ -n "$APP_PID" ]; then kill -TERM -- "-$APP_PID" 2>/dev/null || true; fi
  if [ "$WAS_INSTALLED" = no ]; then
    DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get remove -y -qq -o DPkg::Lock::Timeout=300 halvorn-antivirus >/dev/null 2>&1 || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq --no-install-recommends \
  -o DPkg::Lock::Timeout=300 "$DEB"
[ -x /usr/bin/halvorn-antivirus ] || fail "/usr/bin/halvorn-antivirus is not there after the install"

# The services' login unit, as systemd itself reads it (this checks the file and the program it
# names; starting it needs a running user manager, which a test machine may not have).
UNIT=/usr/lib/systemd/user/halvorn-services.service
if [ -f "$UNIT" ] && command -v systemd-analyze >/dev/null; then
  echo "== checking $UNIT"
  mkdir -p "$WORK/unit-runtime"
  chmod 700 "$WORK/unit-runtime"
  XDG_RUNTIME_DIR="$WORK/unit-runtime" systemd-analyze --user verify "$UNIT" ||
    fail "systemd refuses $UNIT"
fi

# The services are enabled by each user for themselves, never for every user by the package.
if [ -e /etc/systemd/user/default.target.wants/halvorn-services.service ]; then
  fail "the package enabled the reference services for every user"
fi

echo "== starting the installed program under Xvfb"
# A private home, so the run touches nothing of the machine's user.
mkdir -p "$WORK/home" "$WORK/runtime"
chmod 700 "$WORK/runtime"
env -i PATH=/usr/bin:/bin HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/runtime" LANG=C.UTF-8 \
  setsid xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- /usr/bin/halvorn-antivirus \
  >"$WORK/out.log" 2>"$WORK/err.log" &
APP_PID=$!
for _ in $(seq 1 180); do
  if grep -q '^\[BOOT\] realtime_enabled=' "$WORK/out.log"; then
    grep '^\[BOOT\] realtime_enabled=' "$WORK/out.log"
    echo "PASS: the installed program booted"
    exit 0
  fi
  kill -0 "$APP_PID" 2>/dev/null || break
  sleep 0.5
done
echo "--- stdout"; cat "$WORK/out.log"
echo "--- stderr"; tail -n 50 "$WORK/err.log"
fail "no \"[BOOT] realtime_enabled=\" line from the installed program"

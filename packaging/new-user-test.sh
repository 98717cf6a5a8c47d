#!/usr/bin/env bash
# A new user's first start, the two ways the README gives: scripts/run.sh run as root on a clone
# that belongs to root, and `sudo scripts/run.sh` run by a desktop user on their own clone. A fresh
# user of this machine with a display of their own (Xvfb) and a session bus plays the person at
# the desktop. Each way must build, install the app for that user and start it as that user, and
# leave nothing of root's in the user's clone or home.
# Usage: new-user-test.sh SOURCE_DIR. Exit 77 means skipped.
set -euo pipefail

SOURCE=$(cd "$1" && pwd)
SKIP=77
skip() { echo "SKIP: $*"; exit "$SKIP"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

# Its own PID and network namespaces: every process a run starts (through runuser and sudo, which
# drop the environment) ends with the test, and the services' loopback port is the test's own.
if [ "${HALVORN_NEW_USER_STAGE:-}" != inside ]; then
  [ "$(id -u)" -eq 0 ] || skip "making a user and running scripts/run.sh as root needs root"
  for tool in Xvfb dbus-daemon sudo useradd unshare git; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh)"
  done
  [ -d "$SOURCE/ui/node_modules" ] || skip "ui/node_modules is missing (scripts/install-deps.sh)"
  unshare --net --pid --fork --mount-proc true 2>/dev/null || skip "no private PID and network namespace here"
  exec unshare --net --pid --fork --mount-proc --kill-child \
    env HALVORN_NEW_USER_STAGE=inside bash "$0" "$@"
fi
/usr/bin/python3 "$SOURCE/tests/support/loopback_up.py"

APP_ID="$(sed -n 's/.*kIdentifier = "\([^"]*\)".*/\1/p' "$SOURCE/cmake/build_settings.h.in")"
NAME="hvnew$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')"
WORK=$(mktemp -d /tmp/halvorn-new-user.XXXXXX)
chmod 755 "$WORK"
SUDOERS="/etc/sudoers.d/$NAME"
STARTED=()
cleanup() {
  local pid
  for pid in "${STARTED[@]}"; do kill -TERM -- "$pid" 2>/dev/null || true; done
  rm -f "$SUDOERS"
  # Whatever still runs as the user ends with this namespace; -f removes the account meanwhile.
  if id "$NAME" >/dev/null 2>&1; then userdel -f -r "$NAME" >/dev/null 2>&1 || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "== a fresh user, $NAME, with a display and a session bus of their own"
useradd -m -s /bin/bash "$NAME"
USER_HOME="$(getent passwd "$NAME" | cut -d: -f6)"
USER_UID="$(id -u "$NAME")"
RUNTIME="/run/user/$USER_UID"
mkdir -p "$RUNTIME"
chown "$NAME:" "$RUNTIME"
chmod 700 "$RUNTIME"
as_user() { runuser -u "$NAME" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$USER_HOME" USER="$NAME" \
  LOGNAME="$NAME" LANG=C.UTF-8 "$@"; }
exec 4>"$WORK/display"
as_user Xvfb -displayfd 4 -nolisten tcp -screen 0 1280x800x24 >"$WORK/xvfb.log" 2>&1 &
STARTED+=($!)
exec 4>&-
for _ in $(seq 1 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
DISPLAY_NAME=":$(tr -d '\n' <"$WORK/display")"
[ "$DISPLAY_NAME" != ":" ] || fail "Xvfb did not start: $(cat "$WORK/xvfb.log")"
as_user dbus-daemon --session --address="unix:path=$RUNTIME/bus" --nofork --nopidfile >/dev/null 2>&1 &
STARTED+=($!)
for _ in $(seq 1 100); do [ -S "$RUNTIME/bus" ] && break; sleep 0.1; done
[ -S "$RUNTIME/bus" ] || fail "the user's session bus did not start"

# The repository as a clone holds it: the tracked and new files, and the npm packages the root
# stage would otherwise fetch (copied with their times, so install-deps sees them current).
copy_clone() {
  local to=$1
  mkdir -p "$to"
  (cd "$SOURCE" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -C "$to" -xf -
  for dir in ui tests/app; do
    if [ -d "$SOURCE/$dir/node_modules" ]; then cp -a "$SOURCE/$dir/node_modules" "$to/$dir/"; fi
  done
}

# Runs scripts/run.sh until the app has booted, checks what a user sees, then stops it the way a
# terminal's Ctrl+C does. $1: a label; the rest: the command that runs scripts/run.sh.
start_and_check() {
  local label=$1 log="$WORK/$1.log" pid
  shift
  echo "== $label: $*"
  # As from a terminal: in a session of its own, with Ctrl+C's signal at its default (this
  # script's background commands would otherwise start with it ignored, and keep it so).
  # Its builds run at a lower priority than the other tests beside it.
  /usr/bin/python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execvp(sys.argv[1], sys.argv[1:])' \
    nice -n 10 setsid "$@" >"$log" 2>&1 &
  pid=$!
  STARTED+=("-$pid")
  local booted="" started_at=$SECONDS
  for _ in $(seq 1 7200); do
    if grep -q '^\[BOOT\] realtime_enabled=' "$log"; then booted=yes; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  if [ -z "$booted" ]; then
    tail -n 60 "$log" >&2
    fail "$label: the app did not boot"
  fi
  grep '^run: ' "$log"
  echo "$label: the app booted $((SECONDS - started_at)) s after scripts/run.sh started"

  local app_pid
  app_pid="$(pgrep -u "$USER_UID" -f -- "$USER_HOME/.local/bin/halvorn-antivirus" | head -n1 || true)"
  [ -n "$app_pid" ] || fail "$label: no halvorn-antivirus of $NAME's runs from $USER_HOME/.local/bin"
  [ "$(stat -c %U "/proc/$app_pid")" = "$NAME" ] || fail "$label: the app does not run as $NAME"
  # Its window is on the user's display.
  local found=""
  for _ in $(seq 1 120); do
    if as_user env DISPLAY="$DISPLAY_NAME" xdotool search --onlyvisible --pid "$app_pid" >/dev/null 2>&1; then
      found=yes
      break
    fi
    sleep 0.5
  done
  [ -n "$found" ] || fail "$label: the app's window did not show on $DISPLAY_NAME"

  # The applications menu has it, pointing at the installed program; so does the login item
  # the page writes at its start.
  local entry="$USER_HOME/.local/share/applications/$APP_ID.desktop"
  [ -f "$entry" ] || fail "$label: no menu entry $entry"
  grep -qx "Exec=\"$USER_HOME/.local/bin/halvorn-antivirus\"" "$entry" || fail "$label: $(grep ^Exec= "$entry")"
  [ -f "$USER_HOME/.local/share/icons/hicolor/128x128/apps/halvorn-antivirus.png" ] ||
    fail "$label: no icon for the menu entry"
  local login_item="$USER_HOME/.config/autostart/$APP_ID"
  for _ in $(seq 1 120); do [ -f "$login_item" ] && break; sleep 0.5; done
  [ -f "$login_item" ] || fail "$label: the page wrote no login item"
  grep -qx "Exec=\"$USER_HOME/.local/bin/halvorn-antivirus\" --autostart" "$login_item" ||
    fail "$label: the login item names $(grep ^Exec= "$login_item")"

  # Ctrl+C in the terminal: the app and the services started beside it end with the command.
  kill -INT -- "-$pid" 2>/dev/null || true
  for _ in $(seq 1 120); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
  if kill -0 "$pid" 2>/dev/null; then fail "$label: scripts/run.sh did not end on Ctrl+C"; fi
  if pgrep -u "$USER_UID" -f -- "/halvorn-(antivirus|services)( |$)" >/dev/null; then
    fail "$label: the app or the services outlived the command"
  fi
}

# Nothing of root's may be left where the user works.
owned_by_root() { find "$@" -xdev -uid 0 -print -quit 2>/dev/null; }

echo "== as root, on a clone of root's (su - or a root login; no sudo)"
ROOT_CLONE="$WORK/root-clone"
copy_clone "$ROOT_CLONE"
chown -R root:root "$ROOT_CLONE"
chmod -R go-w "$ROOT_CLONE"
touch "$WORK/before-root-run"
start_and_check root-clone env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb \
  DISPLAY="$DISPLAY_NAME" HALVORN_TEST_RUN="${HALVORN_TEST_RUN:-}" bash -c "cd '$ROOT_CLONE' && scripts/run.sh"
grep -q "^run: $NAME cannot write to $ROOT_CLONE/build: building in $USER_HOME/.cache/halvorn-antivirus/" \
  "$WORK/root-clone.log" || fail "root-clone: the build did not go to $NAME's cache folder"
changed="$(find "$ROOT_CLONE" -newer "$WORK/before-root-run" -print -quit)"
[ -z "$changed" ] || fail "root-clone: the run wrote into the clone: $changed"
left="$(owned_by_root "$USER_HOME")"
[ -z "$left" ] || fail "root-clone: root owns $left in $NAME's home"

echo "== as the desktop user, with sudo, on the user's own clone"
USER_CLONE="$WORK/user-clone"
copy_clone "$USER_CLONE"
chown -R "$NAME:" "$USER_CLONE"
echo "$NAME ALL=(root) NOPASSWD: ALL" >"$SUDOERS"
chmod 440 "$SUDOERS"
start_and_check user-clone runuser -u "$NAME" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$USER_HOME" \
  USER="$NAME" LOGNAME="$NAME" LANG=C.UTF-8 TERM=dumb DISPLAY="$DISPLAY_NAME" XDG_RUNTIME_DIR="$RUNTIME" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$RUNTIME/bus" HALVORN_TEST_RUN="${HALVORN_TEST_RUN:-}" \
  bash -c "cd '$USER_CLONE' && sudo scripts/run.sh"
[ -x "$USER_CLONE/build/run/bin/halvorn-antivirus" ] || fail "user-clone: the build is not in the clone's build/run"
left="$(owned_by_root "$USER_CLONE" "$USER_HOME")"
[ -z "$left" ] || fail "user-clone: root owns $left"
echo "PASS: the app started for $NAME both ways"

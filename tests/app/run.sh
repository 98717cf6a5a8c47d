#!/usr/bin/env bash
# Runs the real-app tests in a private desktop: a fresh home, its own D-Bus session, X server,
# unlocked keyring, notification daemon and tray host. Nothing of the caller's desktop is used.
#   run.sh <app binary> [test name pattern]
#   run.sh --script <file.mjs> <app binary> [args...]   runs another script in the same desktop
# The app must be a test build (automation compiled in). Screenshots go to $HALVORN_TEST_SHOTS
# when it is set.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# The run takes private PID and network namespaces. PID: when its first process (this script,
# started again) ends, or when ctest kills unshare on a timeout, every process of the run ends with
# it, including the daemons that left their parent (the keyring). Network: the app's service
# addresses are loopback build settings, and reference services a developer runs on this machine
# must not answer the app under test. Where namespaces are not allowed, the harness's own stop is
# all there is.
if [ -z "${HALVORN_APP_STAGE:-}" ] && [ "${1:-}" != "--inside" ]; then
  for ns in "--net --pid" "--pid"; do
    for prefix in "" "--user --map-root-user"; do
      # shellcheck disable=SC2086 # the prefix and the namespaces are words or none
      if unshare $prefix $ns --fork --mount-proc true 2>/dev/null; then
        stage=ns
        [ "$ns" = "--pid" ] || stage=netns
        # shellcheck disable=SC2086
        exec unshare $prefix $ns --fork --mount-proc --kill-child env HALVORN_APP_STAGE=$stage "$0" "$@"
      fi
    done
  done
  echo "app tests: no private PID namespace here (unshare refused)"
fi
if [ "${HALVORN_APP_STAGE:-}" = netns ]; then
  /usr/bin/python3 "$here/../support/loopback_up.py"
  export HALVORN_APP_STAGE=ns
fi

if [ "${1:-}" = "--inside" ]; then
  shift
  # The keyring daemon reads the password from stdin; an unlocked login keyring takes secrets
  # without asking anybody.
  eval "$(printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets --daemonize)"
  export GNOME_KEYRING_CONTROL
  if [ -n "${HALVORN_RUN_SCRIPT:-}" ]; then
    exec node "$HALVORN_RUN_SCRIPT" "$@"
  fi
  args=(--test --test-concurrency=1 --test-reporter=spec)
  if [ -n "${1:-}" ]; then args+=("--test-name-pattern=$1"); fi
  exec node "${args[@]}" "$here/app.test.mjs"
fi

script=""
if [ "${1:-}" = "--script" ]; then
  script=$(realpath "$2")
  shift 2
fi

if [ $# -lt 1 ] || [ ! -x "$1" ]; then
  echo "usage: run.sh <app binary> [test name pattern]" >&2
  exit 2
fi
app=$(realpath "$1")
shift

root=$(mktemp -d "${TMPDIR:-/tmp}/halvorn-app-test.XXXXXX")
# The harness ends the processes it started; the keyring daemon leaves with its D-Bus session.
cleanup() { rm -rf "$root"; }
trap cleanup EXIT
mkdir -p "$root/home" "$root/runtime"
chmod 700 "$root/runtime"

unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY \
      GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
export HOME="$root/home" XDG_RUNTIME_DIR="$root/runtime"
export HALVORN_TEST_APP="$app" HALVORN_TEST_ROOT="$root" HALVORN_RUN_SCRIPT="$script"
# GTK's accessibility bus is not part of what is tested.
export NO_AT_BRIDGE=1 GTK_A11Y=none

status=0
dbus-run-session -- "$here/run.sh" --inside "$@" || status=$?
exit $status

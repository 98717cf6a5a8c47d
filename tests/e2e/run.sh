#!/usr/bin/env bash
# The whole product end to end: the real app and the reference services in a private desktop (a
# sandbox home, Xvfb, its own D-Bus session, an unlocked keyring, dbusmock as notification daemon
# and tray host), one user's journey driven through WebKitWebDriver (journey.mjs).
#   run.sh <app binary> <services binary>
# The app must be a test build (automation compiled in). Screenshots go to $HALVORN_TEST_SHOTS
# when it is set, else into the sandbox, which is removed at the end.
#
# The app's service addresses are build settings pointing at 127.0.0.1:8765. The run takes a
# private network namespace, where that port is always free and nothing of the machine can
# answer in the services' place; its private PID namespace also ends every process of the run
# when the run ends, however it ends. Where namespaces are not allowed (a container without the
# capability), the run uses the machine's own port 8765 when it is free and refuses otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
readonly SERVICE_PORT=8765

usage() {
  echo "usage: run.sh <app binary> <services binary>" >&2
  exit 2
}

stage=${HALVORN_E2E_STAGE:-outer}

# ---------------------------------------------------------------- stage: the namespace ----
if [ "$stage" = outer ]; then
  if [ $# -ne 2 ] || [ ! -x "$1" ] || [ ! -x "$2" ]; then usage; fi
  # --kill-child: when ctest (or anybody) kills unshare, the namespace's first process is told to
  # stop the run; when that process ends, every other process of the namespace ends with it.
  ns=(--net --pid --fork --mount-proc --kill-child=SIGTERM)
  for prefix in "" "--user --map-root-user"; do
    # shellcheck disable=SC2086 # the prefix is two words or none
    if unshare $prefix "${ns[@]}" true 2>/dev/null; then
      # shellcheck disable=SC2086
      exec unshare $prefix "${ns[@]}" env HALVORN_E2E_STAGE=netns "$0" "$@"
    fi
  done
  echo "e2e: no private network namespace here (unshare refused); using the machine's port $SERVICE_PORT"
  if (exec 3<>"/dev/tcp/127.0.0.1/$SERVICE_PORT") 2>/dev/null; then
    echo "e2e: port $SERVICE_PORT is in use (reference services started by scripts/run.sh?)." >&2
    echo "e2e: stop that program, or run the test where unshare is allowed (root or user namespaces)." >&2
    exit 1
  fi
  stage=sandbox
fi

if [ "$stage" = netns ]; then
  # A new network namespace has only a loopback device, and it is down.
  /usr/bin/python3 "$here/../support/loopback_up.py"
  echo "e2e: private network and process namespaces; services on 127.0.0.1:$SERVICE_PORT inside"
  stage=sandbox
fi

# ---------------------------------------------------------------- stage: the sandbox ----
if [ "$stage" = sandbox ]; then
  app=$(realpath "$1")
  services=$(realpath "$2")
  root=$(mktemp -d "${TMPDIR:-/tmp}/halvorn-e2e.XXXXXX")
  cleanup() { rm -rf "$root"; }
  trap cleanup EXIT
  mkdir -p "$root/runtime"
  chmod 700 "$root/runtime"

  unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME DBUS_SESSION_BUS_ADDRESS DISPLAY \
        WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
  # The app's home is made by the journey inside the root; this one only holds what the desktop's
  # own programs (keyring, D-Bus) keep.
  mkdir -p "$root/desktop-home"
  export HOME="$root/desktop-home" XDG_RUNTIME_DIR="$root/runtime"
  export HALVORN_TEST_APP="$app" HALVORN_TEST_ROOT="$root" HALVORN_E2E_SERVICES="$services"
  export HALVORN_E2E_SERVICE_PORT="$SERVICE_PORT"
  # GTK's accessibility bus is not part of what is tested.
  export NO_AT_BRIDGE=1 GTK_A11Y=none

  # A stop request (Ctrl+C, a test timeout) goes to the journey, which ends what it started; the
  # sandbox is removed once the D-Bus session is over. As the namespace's first process this
  # shell only gets the signals it handles.
  stop_journey() {
    if [ -s "$root/journey.pid" ]; then kill -TERM "$(cat "$root/journey.pid")" 2>/dev/null || true; fi
  }
  trap stop_journey TERM INT HUP
  HALVORN_E2E_STAGE=inside dbus-run-session -- "$0" &
  session=$!
  status=0
  while :; do
    # A handled signal ends the wait early; the session is waited for again until it is over.
    if wait "$session"; then status=0; break; else status=$?; fi
    kill -0 "$session" 2>/dev/null || break
  done
  exit $status
fi

# ---------------------------------------------------------------- stage: inside D-Bus ----
if [ "$stage" = inside ]; then
  # The keyring daemon reads the password from stdin; an unlocked login keyring takes secrets
  # without asking anybody. It leaves with this D-Bus session.
  eval "$(printf 'e2e-keyring' | gnome-keyring-daemon --unlock --components=secrets --daemonize)"
  export GNOME_KEYRING_CONTROL
  echo $$ > "$HALVORN_TEST_ROOT/journey.pid"  # exec keeps the process id
  exec node "$here/journey.mjs"
fi

echo "run.sh: unknown stage $stage" >&2
exit 2

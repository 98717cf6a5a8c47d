#!/usr/bin/env bash
# The run command: installs whatever is missing, builds the app and the local reference services
# (debug build, no tests), makes sure the services run on loopback (the addresses of
# config/build-settings.json) as a systemd user service that starts at login, and runs the app in
# the foreground. Run with sudo from your desktop session: packages are installed as root; the
# app always runs as the desktop user, never as root, because it protects that user's folders.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
build="build/run"

say() { echo "run: $*"; }

# The person at the desktop: who called sudo (or pkexec), else whoever owns the repository, else
# the user of the one active graphical login session. Empty when there is none but root.
desktop_user() {
  local name=""
  if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    name="$SUDO_USER"
  elif [ -n "${PKEXEC_UID:-}" ] && [ "$PKEXEC_UID" != 0 ]; then
    name="$(getent passwd "$PKEXEC_UID" | cut -d: -f1)"
  elif [ "$(stat -c %u "$repo")" != 0 ]; then
    name="$(stat -c %U "$repo")"
  elif command -v loginctl >/dev/null; then
    local id
    for id in $(loginctl list-sessions --no-legend 2>/dev/null | awk '{print $1}'); do
      if loginctl show-session "$id" -p Type -p Active 2>/dev/null | grep -qE '^Type=(x11|wayland)$' &&
         loginctl show-session "$id" -p Active 2>/dev/null | grep -q '^Active=yes$'; then
        name="$(loginctl show-session "$id" -p Name --value 2>/dev/null)"
        break
      fi
    done
  fi
  [ "$name" != root ] && echo "$name"
  return 0
}

# Stage 1, as root: packages. Then hand over to the desktop user, so the app uses that user's
# home, settings and desktop session rather than root's.
if [ "${HALVORN_RUN_STAGE:-}" != "user" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    scripts/install-deps.sh
    user="$(desktop_user)"
    if [ -z "$user" ]; then
      cat >&2 <<MSG
run: there is no desktop user to run the app as: it was started as root, not through sudo, and
run: no one else owns this repository or has a graphical session here. The app protects one
run: user's Downloads, Documents and Desktop and never runs as root. The packages are installed;
run: run it again as that user, for example:  sudo -u NAME scripts/run.sh
run: (or, headless:  runuser -u NAME -- xvfb-run -a dbus-run-session scripts/run.sh)
MSG
      exit 1
    fi
    uid="$(id -u "$user")"
    user_home="$(getent passwd "$user" | cut -d: -f6)"
    user_runtime="/run/user/$uid"
    env_args=(HOME="$user_home" USER="$user" LOGNAME="$user" HALVORN_RUN_STAGE=user)
    # sudo drops the session bus address; the tray, notifications and the user's systemd need it.
    if [ -S "$user_runtime/bus" ]; then
      env_args+=(XDG_RUNTIME_DIR="$user_runtime" DBUS_SESSION_BUS_ADDRESS="unix:path=$user_runtime/bus")
    fi
    for var in DISPLAY WAYLAND_DISPLAY XAUTHORITY; do
      if [ -n "${!var:-}" ]; then env_args+=("$var=${!var}"); fi
    done
    # A repository the user cannot write to is built here, as root; the app still runs as the user.
    if ! runuser -u "$user" -- test -w "$repo"; then
      say "$user cannot write to $repo: building as root, then running the app as $user"
      cmake --preset debug -B "$build" -DHALVORN_BUILD_TESTS=OFF >/dev/null
      cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
      env_args+=(HALVORN_RUN_BUILT=1)
    fi
    exec runuser -u "$user" -- env "${env_args[@]}" "$repo/scripts/run.sh" "$@"
  else
    say "not root: skipping the package check (run 'sudo scripts/run.sh' the first time)"
  fi
fi
if [ "$(id -u)" -eq 0 ]; then
  say "refusing to run the app as root: it protects one desktop user's folders" >&2
  exit 1
fi

# This machine's own update key pair, made once in the user's data folder and never committed:
# the build's update command checks packages against its public half, and the local release host
# signs with its secret half. The release host serves HTTPS (the update command downloads nothing
# else) with a certificate made here too; the build's update command trusts that one file for its
# downloads instead of turning certificate checks off.
key_dir="${XDG_DATA_HOME:-$HOME/.local/share}/halvorn-antivirus/update-key"
update_public_key=""
update_ca_file=""
if command -v minisign >/dev/null; then
  if [ ! -f "$key_dir/minisign.pub" ]; then
    mkdir -p "$key_dir"
    chmod 700 "$key_dir"
    minisign -G -W -p "$key_dir/minisign.pub" -s "$key_dir/minisign.key" >/dev/null
  fi
  if [ -f "$key_dir/minisign.key" ]; then chmod 600 "$key_dir/minisign.key"; fi
  # The build setting is the whole public-key file (comment and key lines), in Base64.
  update_public_key="$(base64 -w0 "$key_dir/minisign.pub")"
  if [ ! -f "$key_dir/tls.crt" ] && command -v openssl >/dev/null; then
    (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
      -subj "/CN=Halvorn local release host" -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
      -keyout "$key_dir/tls.key" -out "$key_dir/tls.crt" 2>/dev/null)
  fi
  if [ -f "$key_dir/tls.crt" ]; then update_ca_file="$key_dir/tls.crt"; fi
else
  say "minisign is missing: this build offers no update command (sudo scripts/run.sh installs it)"
fi

# Stage 2: build what exists.
if [ -z "${HALVORN_RUN_BUILT:-}" ]; then
  # The package target signs what it builds with this machine's key; the release host only
  # serves that signature.
  cmake --preset debug -B "$build" -DHALVORN_BUILD_TESTS=OFF \
    -DHALVORN_UPDATE_PUBLIC_KEY_OVERRIDE="$update_public_key" \
    -DHALVORN_UPDATE_CA_FILE_OVERRIDE="$update_ca_file" \
    -DHALVORN_RELEASE_SIGNING_KEY="${update_public_key:+$key_dir/minisign.key}" >/dev/null
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
fi
say "the app runs as $(id -un) and protects the Downloads, Documents and Desktop folders in $HOME"

app="$build/bin/halvorn-antivirus"
services="$build/services/halvorn-services"
[ -x "$app" ] || app=""
[ -x "$services" ] || services=""

if [ -z "$app" ]; then
  say "built the core library${services:+ and the reference services}; the desktop app is not part of this tree yet, so there is nothing to start"
  exit 0
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<MSG
run: the app is built ($app), but this shell has no desktop session to show it in
run: (neither DISPLAY nor WAYLAND_DISPLAY is set). To see it:
run:   - log in to the desktop and run 'sudo scripts/run.sh' from a terminal there, or
run:   - over SSH, connect with 'ssh -X' (X forwarding) and run it again, or
run:   - try it without a screen, as yourself once the packages are in:
run:     'xvfb-run -a dbus-run-session scripts/run.sh' (nothing is shown, but the log lines
run:     appear here; Ctrl+C ends the app and the services).
run: The reference services alone start with: $services
MSG
  exit 1
fi

# Stage 3: the services on loopback. Where the user has a systemd session they become a user
# service that starts at login (the app starts at login too, and needs them); elsewhere they run
# beside the app and stop with it. A build whose hash-check address is not on this machine talks
# to the real services instead.
base_url="$(sed -n 's/.*"hash_check_base_url": *"\([^"]*\)".*/\1/p' config/build-settings.json)"
hostport="${base_url#*://}"
hostport="${hostport%%/*}"
host="${hostport%:*}"
port="${hostport##*:}"
answers() { (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; }
services_pid=""
services_log="$build/services.log"
unit=halvorn-services.service
unit_file="${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user/$unit"
stop_services() {
  if [ -n "$services_pid" ]; then
    kill "$services_pid" 2>/dev/null || true
    wait "$services_pid" 2>/dev/null || true
    say "reference services stopped (their log: $services_log)"
    services_pid=""
  fi
}
trap stop_services EXIT
# Ctrl+C, a closed terminal or a kill of this script end the app too; services started beside it
# must not outlive either.
app_pid=""
on_signal() {
  if [ -n "$app_pid" ]; then
    kill -TERM "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  exit "$1"
}
trap 'on_signal 130' INT
trap 'on_signal 143' TERM
trap 'on_signal 129' HUP

package_args=()
# The release host serves the package when one has been built (cmake --build $build --target halvorn_deb).
if [ -f "$build/package/halvorn-antivirus.deb" ]; then
  package_args=(--package "$repo/$build/package/halvorn-antivirus.deb")
fi
# An https manifest address on this machine is served by the release host's own HTTPS port, with
# the certificate and the signing key made above.
manifest_url="$(sed -n 's/.*"release_manifest_url": *"\([^"]*\)".*/\1/p' config/build-settings.json)"
case "$manifest_url" in
  https://127.0.0.1:*/* | https://localhost:*/*)
    if [ -n "$update_ca_file" ]; then
      manifest_port="${manifest_url#https://*:}"
      manifest_port="${manifest_port%%/*}"
      package_args+=(--https-port "$manifest_port" --tls-cert "$key_dir/tls.crt" --tls-key "$key_dir/tls.key")
    fi
    ;;
esac

wait_for_services() { # $1: what to check is still alive
  local tries=0
  until answers; do
    tries=$((tries + 1))
    if ! "$@" || [ "$tries" -gt 300 ]; then return 1; fi
    sleep 0.1
  done
}

user_systemd() { command -v systemctl >/dev/null && systemctl --user show-environment >/dev/null 2>&1; }

# Writes the user unit from packaging/halvorn-services.service.in and (re)starts it, so a rebuilt
# program is the one that runs. Fails for a path the unit file cannot quote.
start_unit() {
  local exec_path text extra="" arg
  exec_path="$(realpath "$services")"
  case "$exec_path${package_args[*]:-}" in *'"'* | *'\'* | *$'\n'*) return 1 ;; esac
  for arg in "${package_args[@]}"; do extra+="${extra:+ }\"${arg//%/%%}\""; done
  text="$(<packaging/halvorn-services.service.in)"
  text="${text//@HALVORN_SERVICES_EXEC@/${exec_path//%/%%}}"
  text="${text//@HALVORN_SERVICES_HOST@/$host}"
  text="${text//@HALVORN_SERVICES_PORT@/$port}"
  text="${text//@HALVORN_SERVICES_ARGS@/$extra}"
  mkdir -p "$(dirname "$unit_file")"
  printf '%s\n' "$text" >"$unit_file"
  systemctl --user daemon-reload
  systemctl --user enable "$unit" >/dev/null 2>&1
  systemctl --user restart "$unit"
}
unit_running() { systemctl --user is-active --quiet "$unit"; }

if [ "$host" != "127.0.0.1" ] && [ "$host" != "localhost" ]; then
  say "the build settings name the services at $base_url; not starting local ones"
elif [ -n "$services" ] && user_systemd && start_unit; then
  if ! wait_for_services unit_running; then
    say "the reference services did not start listening at $base_url:" >&2
    journalctl --user -u "$unit" -n 20 --no-pager >&2 || true
    exit 1
  fi
  say "reference services at $base_url, as the systemd user service $unit: they start at login"
  say "(stop them for good with: systemctl --user disable --now $unit; their log: journalctl --user -u $unit)"
  say "their data (accounts, known digests) is in ${XDG_DATA_HOME:-$HOME/.local/share}/halvorn-services; delete that folder to start afresh"
elif answers; then
  say "something already listens at $base_url; using it as the reference services"
elif [ -n "$services" ]; then
  "$services" serve --host "$host" --port "$port" "${package_args[@]}" >"$services_log" 2>&1 &
  services_pid=$!
  if ! wait_for_services kill -0 "$services_pid" 2>/dev/null; then
    say "the reference services did not start listening at $base_url:" >&2
    tail -n 20 "$services_log" >&2 || true
    exit 1
  fi
  say "reference services at $base_url (pid $services_pid, log $services_log); no systemd user session"
  say "here, so they run only while the app does and do not start at login"
  say "their data (accounts, known digests) is in ${XDG_DATA_HOME:-$HOME/.local/share}/halvorn-services; delete that folder to start afresh"
else
  say "the reference services are not part of this tree yet: scans and sign-in will report that the service cannot be reached"
fi

# Stage 4: the app. Closing the window keeps it in the tray; the tray's Quit ends it, and with it
# this script (and services started beside it). Waited for rather than exec'd, so the traps above
# still run.
say "starting $app (docs/first-run.md walks through a first session)"
"$app" "$@" &
app_pid=$!
status=0
wait "$app_pid" || status=$?
app_pid=""
exit "$status"

#!/usr/bin/env bash
# The run command: installs whatever is missing, builds the app and the local reference services
# (debug build, no tests or benches), installs them for the desktop user (~/.local), makes sure the
# services run on loopback (the addresses of config/build-settings.json) as a systemd user service
# that starts at login, and runs the app in the foreground. Run as root (sudo from a desktop
# session, or a root shell): packages are installed as root; the app is always built and run as
# the desktop user, never as root, because it protects that user's folders.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"

say() { echo "run: $*"; }

# The user who owns the display named by DISPLAY or WAYLAND_DISPLAY, when it is a local one: an X
# server or compositor started by a user (a desktop login, Xvfb) makes its socket as that user.
display_owner() {
  local socket=""
  if [ -n "${WAYLAND_DISPLAY:-}" ]; then
    case "$WAYLAND_DISPLAY" in
      /*) socket="$WAYLAND_DISPLAY" ;;
      *) [ -n "${XDG_RUNTIME_DIR:-}" ] && socket="$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ;;
    esac
  fi
  if [ -z "$socket" ] || [ ! -S "$socket" ]; then
    case "${DISPLAY:-}" in
      :[0-9]*)
        local number="${DISPLAY#:}"
        socket="/tmp/.X11-unix/X${number%%.*}"
        ;;
      *) socket="" ;;
    esac
  fi
  if [ -n "$socket" ] && [ -S "$socket" ] && [ "$(stat -c %u "$socket")" != 0 ]; then
    stat -c %U "$socket"
  fi
}

# The id of the one active graphical login session, if any.
graphical_session() {
  command -v loginctl >/dev/null || return 0
  local id
  for id in $(loginctl list-sessions --no-legend 2>/dev/null | awk '{print $1}'); do
    if loginctl show-session "$id" -p Type 2>/dev/null | grep -qE '^Type=(x11|wayland)$' &&
       loginctl show-session "$id" -p Active 2>/dev/null | grep -q '^Active=yes$'; then
      echo "$id"
      return 0
    fi
  done
}

# The person at the desktop: who called sudo (or pkexec), else whoever owns the repository, else
# the user of the active graphical login session, else the owner of the display this shell names.
# Empty when there is none but root.
desktop_user() {
  local name=""
  if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    name="$SUDO_USER"
  elif [ -n "${PKEXEC_UID:-}" ] && [ "$PKEXEC_UID" != 0 ]; then
    name="$(getent passwd "$PKEXEC_UID" | cut -d: -f1)"
  elif [ "$(stat -c %u "$repo")" != 0 ]; then
    name="$(stat -c %U "$repo")"
  else
    local session
    session="$(graphical_session)"
    if [ -n "$session" ]; then
      name="$(loginctl show-session "$session" -p Name --value 2>/dev/null)"
    else
      name="$(display_owner)"
    fi
  fi
  [ "$name" != root ] && echo "$name"
  return 0
}

# Says exactly how to start the app as a desktop user when none could be told; names only the
# commands this machine has (a minimal Debian 12 has no sudo).
no_desktop_user() {
  local users name
  users="$(getent passwd | awk -F: '$3 >= 1000 && $3 < 60000 && $7 !~ /(nologin|false)$/ {print $1}')"
  name=NAME
  if [ "$(printf '%s\n' "$users" | grep -c .)" = 1 ]; then name="$users"; fi
  cat >&2 <<MSG
run: there is no desktop user to run the app as: it was started as root, not through sudo, this
run: repository belongs to root, and no one else has a graphical session or display here. The app
run: protects one user's Downloads, Documents and Desktop and never runs as root.
run: The packages are installed. Start it as that user, from a terminal of their desktop session:
run:   runuser -u $name -- scripts/run.sh       (from this root shell)
run:   su $name -c scripts/run.sh               (the same, asking for $name's password when not root)
MSG
  if command -v sudo >/dev/null; then
    echo "run:   sudo scripts/run.sh                     (as $name, when $name may use sudo)" >&2
  fi
  if [ "$name" = NAME ] && [ -n "$users" ]; then
    echo "run: the users of this machine: $(printf '%s\n' "$users" | paste -sd ' ')" >&2
  elif [ -z "$users" ]; then
    echo "run: this machine has no such user yet: make one with  adduser NAME" >&2
  fi
  echo "run: It builds as that user; where they cannot write to this repository, in their cache folder." >&2
  echo "run: (headless: runuser -u $name -- xvfb-run -a dbus-run-session scripts/run.sh)" >&2
}

# Stage 1, as root: packages. Then hand over to the desktop user, so the app is built and runs
# with that user's home, settings and desktop session rather than root's.
if [ "${HALVORN_RUN_STAGE:-}" != "user" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    scripts/install-deps.sh
    user="$(desktop_user)"
    if [ -z "$user" ]; then
      no_desktop_user
      exit 1
    fi
    uid="$(id -u "$user")"
    user_home="$(getent passwd "$user" | cut -d: -f6)"
    user_runtime="/run/user/$uid"
    env_args=(HOME="$user_home" USER="$user" LOGNAME="$user" HALVORN_RUN_STAGE=user)
    # sudo and su drop the session bus address; the tray, notifications and the user's systemd need it.
    if [ -S "$user_runtime/bus" ]; then
      env_args+=(XDG_RUNTIME_DIR="$user_runtime" DBUS_SESSION_BUS_ADDRESS="unix:path=$user_runtime/bus")
    fi
    # A root login ("su -") has no display of its own: the user's graphical session names it.
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
      session="$(graphical_session)"
      if [ -n "$session" ] && [ "$(loginctl show-session "$session" -p Name --value 2>/dev/null)" = "$user" ]; then
        session_display="$(loginctl show-session "$session" -p Display --value 2>/dev/null)"
        if [ -n "$session_display" ]; then
          env_args+=(DISPLAY="$session_display")
        elif [ -S "$user_runtime/wayland-0" ]; then
          env_args+=(WAYLAND_DISPLAY=wayland-0)
        fi
      fi
    fi
    for var in DISPLAY WAYLAND_DISPLAY; do
      if [ -n "${!var:-}" ]; then env_args+=("$var=${!var}"); fi
    done
    # Root's own X authority file is of no use to the user; without one the user's is read.
    if [ -n "${XAUTHORITY:-}" ] && runuser -u "$user" -- test -r "$XAUTHORITY"; then
      env_args+=(XAUTHORITY="$XAUTHORITY")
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

# Where the build goes: build/run in the repository, or, when this user cannot write there (a
# clone of root's), a folder of the user's cache named after the repository's path.
build="$repo/build/run"
if ! { [ -w "$repo" ] && { [ ! -e "$repo/build" ] || [ -w "$repo/build" ]; } &&
       { [ ! -e "$build" ] || [ -w "$build" ]; }; }; then
  build="${XDG_CACHE_HOME:-$HOME/.cache}/halvorn-antivirus/build-$(printf '%s' "$repo" | sha256sum | cut -c1-12)"
  say "$(id -un) cannot write to $repo/build: building in $build"
fi
bin_dir="$HOME/.local/bin"
data_dir="${XDG_DATA_HOME:-$HOME/.local/share}"

# This machine's own update key pair, made once in the user's data folder and never committed:
# the build's update command checks packages against its public half, and the local release host
# signs with its secret half. The release host serves HTTPS (the update command downloads nothing
# else) with a certificate made here too; the build's update command trusts that one file for its
# downloads instead of turning certificate checks off.
key_dir="$data_dir/halvorn-antivirus/update-key"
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

# The key the local services sign their known-bad list with: a pair of its own, never the update
# key (the services hold this one while they run; the update key's secret half stays with the
# build), made once beside it in the user's data folder and never committed. The build checks the
# list with its public half; without minisign the build keeps no offline list.
list_key_dir="$data_dir/halvorn-antivirus/list-key"
list_public_key=""
if command -v minisign >/dev/null; then
  if [ ! -f "$list_key_dir/minisign.key" ]; then
    mkdir -p "$list_key_dir"
    chmod 700 "$list_key_dir"
    minisign -G -W -p "$list_key_dir/minisign.pub" -s "$list_key_dir/minisign.key" >/dev/null
  fi
  chmod 600 "$list_key_dir/minisign.key"
  list_public_key="$(base64 -w0 "$list_key_dir/minisign.pub")"
fi

# Stage 2: build the programs a run needs, nothing else (no tests, benches or fuzz targets). The
# package target, when built, signs with this machine's key; the release host only serves that
# signature.
cmake --preset debug -B "$build" -DHALVORN_BUILD_TESTS=OFF \
  -DHALVORN_UPDATE_PUBLIC_KEY_OVERRIDE="$update_public_key" \
  -DHALVORN_LIST_PUBLIC_KEY_OVERRIDE="$list_public_key" \
  -DHALVORN_UPDATE_CA_FILE_OVERRIDE="$update_ca_file" \
  -DHALVORN_RELEASE_SIGNING_KEY="${update_public_key:+$key_dir/minisign.key}" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" \
  --target halvorn-antivirus halvorn-scan halvorn-services

# Stage 3: install them for this user, so the applications menu has the app, and the login item
# and the services' unit name programs that stay where they are when the build is redone or the
# repository is moved or deleted.
app_id="$(sed -n 's/.*kIdentifier = "\([^"]*\)".*/\1/p' cmake/build_settings.h.in)"
install_for_user() {
  local pair
  install -D -m 755 "$build/bin/halvorn-antivirus" "$bin_dir/halvorn-antivirus"
  install -D -m 755 "$build/app/cli/halvorn-scan" "$bin_dir/halvorn-scan"
  install -D -m 755 "$build/services/halvorn-services" "$bin_dir/halvorn-services"
  for pair in 32x32.png:32x32 128x128.png:128x128 128x128@2x.png:256x256; do
    install -D -m 644 "config/icons/${pair%%:*}" "$data_dir/icons/hicolor/${pair#*:}/apps/halvorn-antivirus.png"
  done
  install -D -m 644 config/icons/shield.svg "$data_dir/icons/hicolor/scalable/apps/halvorn-antivirus.svg"
  # The entry names the program by its full path (~/.local/bin is not on every session's PATH).
  # A path with a character the entry's quoting reserves is left to the user's own menu editor.
  case "$bin_dir" in
    *[\"\`\$\\%\|\&]* | *$'\n'*)
      say "not writing a menu entry: $bin_dir holds a character a desktop entry cannot name as it is"
      return 0
      ;;
  esac
  mkdir -p "$data_dir/applications"
  sed -e "s|^Exec=.*|Exec=\"$bin_dir/halvorn-antivirus\"|" -e "/^Exec=/a TryExec=$bin_dir/halvorn-antivirus" \
    packaging/halvorn-antivirus.desktop.in >"$data_dir/applications/$app_id.desktop.new"
  mv -f "$data_dir/applications/$app_id.desktop.new" "$data_dir/applications/$app_id.desktop"
  if command -v update-desktop-database >/dev/null; then
    update-desktop-database -q "$data_dir/applications" 2>/dev/null || true
  fi
}
install_for_user
say "installed for $(id -un): $bin_dir/halvorn-antivirus (and halvorn-scan, halvorn-services beside it),"
say "with its entry in the applications menu ($data_dir/applications/$app_id.desktop)"
say "the app runs as $(id -un) and protects the Downloads, Documents and Desktop folders in $HOME"

app="$bin_dir/halvorn-antivirus"
services="$bin_dir/halvorn-services"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<MSG
run: the app is built and installed ($app), but this shell has no desktop session to show it in
run: (neither DISPLAY nor WAYLAND_DISPLAY is set). To see it:
run:   - start it from your desktop's applications menu (Halvorn Antivirus), or
run:   - log in to the desktop and run 'sudo scripts/run.sh' from a terminal there, or
run:   - over SSH, connect with 'ssh -X' (X forwarding) and run it again, or
run:   - try it without a screen, as yourself once the packages are in:
run:     'xvfb-run -a dbus-run-session scripts/run.sh' (nothing is shown, but the log lines
run:     appear here; Ctrl+C ends the app and the services).
run: The reference services alone start with: $services serve
MSG
  exit 1
fi

# Stage 4: the services on loopback. Where the user has a systemd session they become a user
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
  package_args=(--package "$build/package/halvorn-antivirus.deb")
fi
# An https manifest address on this machine is served by the release host's own HTTPS port, with
# the certificate made above (the package carries the signature made when it was built).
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

if [ -n "$list_public_key" ]; then
  package_args+=(--list-key "$list_key_dir/minisign.key")
fi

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
  exec_path="$services"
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
elif user_systemd && start_unit; then
  if ! wait_for_services unit_running; then
    say "the reference services did not start listening at $base_url:" >&2
    journalctl --user -u "$unit" -n 20 --no-pager >&2 || true
    exit 1
  fi
  say "reference services at $base_url, as the systemd user service $unit: they start at login"
  say "(stop them for good with: systemctl --user disable --now $unit; their log: journalctl --user -u $unit)"
  say "their data (accounts, known digests) is in $data_dir/halvorn-services; delete that folder to start afresh"
elif answers; then
  say "something already listens at $base_url; using it as the reference services"
else
  "$services" serve --host "$host" --port "$port" "${package_args[@]}" >"$services_log" 2>&1 &
  services_pid=$!
  if ! wait_for_services kill -0 "$services_pid" 2>/dev/null; then
    say "the reference services did not start listening at $base_url:" >&2
    tail -n 20 "$services_log" >&2 || true
    exit 1
  fi
  say "reference services at $base_url (pid $services_pid, log $services_log); no systemd user session"
  say "here, so they run only while the app does and do not start at login"
  say "their data (accounts, known digests) is in $data_dir/halvorn-services; delete that folder to start afresh"
fi

# Stage 5: the app. Closing the window keeps it in the tray; the tray's Quit ends it, and with it
# this script (and services started beside it). Waited for rather than exec'd, so the traps above
# still run.
if command -v pgrep >/dev/null && pgrep -u "$(id -u)" -f -- "/halvorn-antivirus( |$)" >/dev/null; then
  say "Halvorn Antivirus already runs for $(id -un): this start only shows its window. To run the new"
  say "build, choose Quit in its tray icon's menu and run scripts/run.sh again."
fi
say "starting $app (docs/first-run.md walks through a first session)"
"$app" "$@" &
app_pid=$!
status=0
wait "$app_pid" || status=$?
app_pid=""
exit "$status"

#!/usr/bin/env bash
# The development package's maintainer scripts, run with a recorder in place of systemctl: the
# package enables the reference services for no user (each user enables them for themselves),
# and undoes an enablement for every user that an earlier package left.
# Usage: package_scripts_test.sh PACKAGING_DIR
set -euo pipefail
scripts="$1/debian"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/bin"
printf '#!/bin/sh\necho "$*" >>"$CALLS"\n' >"$dir/bin/systemctl"
chmod +x "$dir/bin/systemctl"
fail() { echo "FAIL: $*" >&2; exit 1; }

for step in "postinst configure" "postinst configure 0.1.0" "prerm remove" "prerm upgrade"; do
  read -r script args <<<"$step"
  : >"$dir/calls"
  # shellcheck disable=SC2086
  PATH="$dir/bin:$PATH" CALLS="$dir/calls" sh "$scripts/$script" $args || fail "$step failed"
  if grep -Ew "enable" "$dir/calls" >/dev/null; then
    fail "$step enables the services: $(tr '\n' ';' <"$dir/calls")"
  fi
  case "$script" in
    postinst) grep -q -- "--global disable halvorn-services.service" "$dir/calls" ||
      fail "$step leaves an earlier enablement for every user in place" ;;
  esac
done
echo "PASS: the package enables the services for no user"

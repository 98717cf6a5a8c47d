#!/usr/bin/env bash
# Memory (hidden, shown, closed again), reopen-to-first-paint and idle CPU of the app, against
# their targets, in the real-app tests' private desktop (takes about five minutes).
#   tools/measure_app/measure.sh <app binary> [reopen rounds]
# Use a release build that has automation compiled in (the reopen time is read from the page
# through WebKitWebDriver; the memory and CPU figures come from starts without it), for example:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVORN_BUILD_TESTS=ON \
#         -DHALVORN_TEST_AUTOMATION=ON -DHALVORN_DEVELOPMENT_BUILD=ON
#   cmake --build build/bench --target halvorn-antivirus
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 1 ]; then
  echo "usage: measure.sh <app binary> [reopen rounds]" >&2
  exit 2
fi
exec "$here/../../tests/app/run.sh" --script "$here/measure.mjs" "$@"

#!/usr/bin/env bash
# The test command: installs whatever is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and warnings as errors (preset "asan"), and runs every suite through
# ctest: the core's GoogleTest suites, the services' tests, the web UI's unit and page tests and
# the real-app tests. The last lines are ctest's summary; the exit code is non-zero on failure.
# tools/soak-tests.sh runs chosen suites many times in a row, to find the flaky ones.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "test: run as root (sudo scripts/test.sh); the first step installs packages" >&2
  exit 1
fi

scripts/install-deps.sh

# Everything this run makes in a user's clone (the build folder, test output, caches) is handed to
# the clone's owner at the end, however the run ends, so the user's own builds can replace it.
owner="$(stat -c %u:%g .)"
give_back() {
  if [ "${owner%%:*}" != 0 ]; then
    find . -xdev -uid 0 -exec chown -h "$owner" {} + 2>/dev/null || true
  fi
}
trap give_back EXIT

# A sanitizer report ends the test that caused it, with the stack that led there.
export ASAN_OPTIONS="halt_on_error=1:print_stacktrace=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

jobs="$(nproc 2>/dev/null || echo 2)"
cmake --preset asan
cmake --build --preset asan -j "$jobs"
# Every test gets one attempt: a flaky test is a fault to fix, not to outvote. Before its summary
# ctest prints the time spent per label ("Label Time Summary", seconds of test time); the last
# test checks that no process of the run outlived it (tests/processes). One slot more than cores:
# the static check (lint.clang-tidy) holds one for most of the run at the lowest priority, using
# only the processor time the other tests leave idle.
ctest --preset asan -j "$((jobs + 1))"

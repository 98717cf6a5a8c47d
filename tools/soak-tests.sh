#!/usr/bin/env bash
# Runs chosen test suites many times in a row and tells which runs failed, with the failing
# tests' output, to find the tests that fail only now and then. Builds nothing: build first.
#   tools/soak-tests.sh [-L label-regex] [-R name-regex] [-j jobs] [--preset name | --test-dir dir] RUNS
#   e.g. tools/soak-tests.sh -L 'app|e2e' 50
# The sanitizer settings are the test command's (scripts/test.sh).
# Every run is one plain ctest run (no repeats); the logs stay in a temporary folder, whose name
# the summary gives. The exit code is non-zero when any run failed.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: tools/soak-tests.sh [-L label-regex] [-R name-regex] [-j jobs]" \
       "[--preset name | --test-dir dir] RUNS" >&2
  exit 2
}

select=()
jobs=1
where=(--preset asan)
runs=""
while [ $# -gt 0 ]; do
  case "$1" in
    -L|-R) [ $# -ge 2 ] || usage; select+=("$1" "$2"); shift 2 ;;
    -j) [ $# -ge 2 ] || usage; jobs=$2; shift 2 ;;
    --preset|--test-dir) [ $# -ge 2 ] || usage; where=("$1" "$2"); shift 2 ;;
    -h|--help) usage ;;
    *) [ -z "$runs" ] || usage; runs=$1; shift ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || usage

export ASAN_OPTIONS="halt_on_error=1:print_stacktrace=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

logs=$(mktemp -d "${TMPDIR:-/tmp}/halvorn-soak.XXXXXX")
failed_runs=0
declare -A failures=()
durations=()
start_all=$SECONDS

echo "soak: ${runs} runs of ctest ${where[*]} ${select[*]} -j $jobs; logs in $logs"
for ((i = 1; i <= runs; i++)); do
  log="$logs/run-$i.log"
  t0=$SECONDS
  status=0
  ctest "${where[@]}" "${select[@]}" -j "$jobs" --output-on-failure >"$log" 2>&1 || status=$?
  took=$((SECONDS - t0))
  durations+=("$took")
  summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "no ctest summary (exit $status)")
  if [ "$status" -eq 0 ]; then
    echo "soak: run $i/$runs passed in ${took} s: $summary"
    continue
  fi
  failed_runs=$((failed_runs + 1))
  echo "soak: run $i/$runs FAILED in ${took} s: $summary"
  # ctest lists the failed tests after "The following tests FAILED:", one per line:
  #   <number> - <name> (<reason>)
  names=$(sed -n '/^The following tests FAILED:/,$p' "$log" | sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+) .*/\1/p')
  for name in $names; do failures[$name]=$(( ${failures[$name]:-0} + 1 )); done
  echo "---- run $i: output (ctest --output-on-failure) ----"
  cat "$log"
  echo "---- end of run $i ----"
done

total=$((SECONDS - start_all))
sorted=$(printf '%s\n' "${durations[@]}" | sort -n)
min=$(head -1 <<<"$sorted")
max=$(tail -1 <<<"$sorted")
median=$(sed -n "$(( (runs + 1) / 2 ))p" <<<"$sorted")
echo
echo "soak summary: $((runs - failed_runs)) of $runs runs passed, $failed_runs failed;" \
     "run time min ${min} s, median ${median} s, max ${max} s; total ${total} s"
for name in "${!failures[@]}"; do
  echo "  $name failed in ${failures[$name]} run(s)"
done
echo "logs: $logs"
[ "$failed_runs" -eq 0 ]

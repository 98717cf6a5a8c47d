#!/usr/bin/env bash
# The C++ checks of the test command (ctest label `lint`):
#   scripts/lint-cpp.sh format             clang-format --dry-run -Werror over the project's C++
#   scripts/lint-cpp.sh fix-format         rewrites those files in the repository's style
#   scripts/lint-cpp.sh tidy BUILD_DIR [J] clang-tidy (the checks in .clang-tidy) over every
#                                          project source in BUILD_DIR's compile database, J at once
# Only the project's own sources count: generated files and third-party code are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

folders=(core app services tools tests)
# clang-tidy reads the production code only: on two cores the whole tree would take most of
# the test command's time budget, and the test code is exercised by the sanitizer run itself.
tidy_folders=(core app services)

sources() {
  find "${folders[@]}" -name node_modules -prune -o \
    \( -name '*.cpp' -o -name '*.h' \) -type f -print | LC_ALL=C sort
}

case "${1:-}" in
  format)
    sources | xargs clang-format --style=file --dry-run -Werror
    echo "lint-cpp: $(sources | wc -l) files are formatted"
    ;;
  fix-format)
    sources | xargs clang-format --style=file -i
    ;;
  tidy)
    build="${2:?usage: lint-cpp.sh tidy BUILD_DIR [JOBS]}"
    jobs="${3:-$(nproc 2>/dev/null || echo 2)}"
    [ -f "$build/compile_commands.json" ] || { echo "lint-cpp: no compile database in $build" >&2; exit 1; }
    root="$(pwd)"
    pattern="^${root}/($(IFS='|'; echo "${tidy_folders[*]}"))/"
    # The build precompiles common headers with GCC, which clang cannot read: clang-tidy reads
    # the files without them. It reads the build's batches (unity build) as they are, so the
    # large headers are parsed once per batch, not once per file: half the time, which is what
    # lets it run in every test command. A batch includes .cpp files by design, so that check is
    # off; what a finding names is still the file and line it is in.
    database=$(mktemp -d "${TMPDIR:-/tmp}/halvorn-tidy.XXXXXX")
    trap 'rm -rf "$database"' EXIT
    python3 - "$build/compile_commands.json" "$database/compile_commands.json" "$pattern" <<'PY'
import json, re, sys
ours = re.compile(sys.argv[3])
out = []
for e in json.load(open(sys.argv[1])):
    files = [e["file"]]
    if "/Unity/unity_" in e["file"]:
        files = re.findall(r'^#include "(.+)"$', open(e["file"]).read(), re.M)
    if files and all(ours.match(f) for f in files):
        e["command"] = re.sub(r" -Winvalid-pch| -include \S*cmake_pch\.hxx", "", e["command"])
        out.append(e)
json.dump(out, open(sys.argv[2], "w"))
PY
    # GCC's warning flags in the database mean nothing to clang; the project's own warnings come
    # from the compiler build, so clang-tidy reports only its checks.
    run-clang-tidy -quiet -p "$database" -j "$jobs" -header-filter "$pattern" \
      -checks=-bugprone-suspicious-include \
      -extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-everything \
      > "$build/clang-tidy.log" 2>&1 || status=$?
    # The warnings and the files they are in, without the per-file progress lines.
    sed 's/\x1b\[[0-9;]*m//g' "$build/clang-tidy.log" | grep -E "(warning|error):" | sort -u || true
    if [ "${status:-0}" -ne 0 ]; then
      echo "lint-cpp: clang-tidy found problems (full output: $build/clang-tidy.log)" >&2
      exit 1
    fi
    echo "lint-cpp: clang-tidy found nothing"
    ;;
  *)
    sed -n '2,7p' "$0" >&2
    exit 2
    ;;
esac

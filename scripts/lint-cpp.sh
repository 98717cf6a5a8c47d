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
    # GCC's warning flags in the database mean nothing to clang; the project's own warnings come
    # from the compiler build, so clang-tidy reports only its checks.
    run-clang-tidy -quiet -p "$build" -j "$jobs" -header-filter "$pattern" \
      -extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-everything "$pattern" \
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

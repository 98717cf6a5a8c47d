#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs one of them.
#
#   tools/fuzz/build.sh [SECONDS] [TARGET]   (default 60 s, fuzz_threat_api_response; 0 only builds)
#
# Targets: fuzz_threat_api_response (the hash-check response reader) and fuzz_bridge_args (a
# bridge message's parsing and every command's argument conversion). Output goes to build/fuzz/
# in the repository; new interesting inputs are kept in build/fuzz/corpus-TARGET (the seeds in
# tools/fuzz/ stay untouched). Needs clang and libclang-rt-14-dev (both in scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds="${1:-60}"
target="${2:-fuzz_threat_api_response}"
out=build/fuzz
CXX="${CXX_FUZZ:-clang++}"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -Icore -Icore/include)

mkdir -p "$out"
"$CXX" "${flags[@]}" \
  tools/fuzz/fuzz_threat_api_response.cpp core/threat_api/wire.cpp core/common/text.cpp \
  $(pkg-config --cflags --libs icu-uc) \
  -o "$out/fuzz_threat_api_response"
"$CXX" "${flags[@]}" tools/fuzz/fuzz_bridge_args.cpp core/commands/args.cpp -o "$out/fuzz_bridge_args"
echo "built $out/fuzz_threat_api_response $out/fuzz_bridge_args"

case "$target" in
  fuzz_threat_api_response) seeds=tools/fuzz/corpus ;;
  fuzz_bridge_args) seeds=tools/fuzz/corpus_bridge ;;
  *) echo "build.sh: unknown target $target" >&2; exit 2 ;;
esac
if [ "$seconds" -gt 0 ]; then
  mkdir -p "$out/corpus-$target"
  "$out/$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    -dict=tools/fuzz/json.dict -artifact_prefix="$out/" "$out/corpus-$target" "$seeds"
fi

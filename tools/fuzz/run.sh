#!/usr/bin/env bash
# Builds one fuzz target in the fuzz preset and fuzzes it for a number of seconds (opt-in; the test command does
# not run it): tools/fuzz/run.sh <target> <seconds> [libFuzzer options...]
# The seeds in tests/*/corpus/<target>/ are only read; what the run finds goes to build/fuzz/corpus/<target>/, and
# inputs that break the target to build/fuzz/artifacts/<target>/ (replay one with build/fuzz/tools/fuzz/<target>_replay
# FILE, or with the fuzzing binary given FILE).
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ $# -lt 2 ]; then
  echo "usage: $0 <target> <seconds> [libFuzzer options...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2

seeds=(tests/*/corpus/"$target")
if [ ! -d "${seeds[0]}" ]; then
  echo "no seed corpus tests/*/corpus/$target" >&2
  exit 2
fi

[ -f build/fuzz/build.ninja ] || cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${target}_fuzz" -j "${ZELVO_FUZZ_JOBS:-6}"

work=build/fuzz/corpus/$target
artifacts=build/fuzz/artifacts/$target
mkdir -p "$work" "$artifacts"
dict=()
[ -f "tools/fuzz/$target.dict" ] && dict=(-dict="tools/fuzz/$target.dict")

ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  "build/fuzz/tools/fuzz/${target}_fuzz" -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=20 \
  -artifact_prefix="$artifacts/" -print_final_stats=1 "${dict[@]}" "$@" "$work" "${seeds[@]}"

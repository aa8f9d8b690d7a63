#!/usr/bin/env bash
# The test command's fuzz step: builds every fuzz target in the fuzz preset, then runs each over its seed corpus and
# for a fixed number of mutations (-runs=, the same inputs every time with -seed=1), one target after the other.
# The counts below keep all targets together within about three minutes on the build machine; a target not listed
# gets DEFAULT_RUNS. A crash or a broken property fails the step (after the other targets have run); libFuzzer keeps
# the input under build/fuzz/artifacts/<target>/, to be mended and then added to the target's corpus.
#   tools/fuzz/ci.sh [build jobs]
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=${1:-$(nproc)}
DEFAULT_RUNS=3000
declare -A RUNS=(
  [unicode_data]=25     # each input builds and prints seven tables of 65,536 entries
  [typestring]=1500
  [id_text]=2000
  [language_folder]=1500
  [config_file]=2000
  [command_line]=2000
)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

start=$(date +%s)
failed=()
for binary in build/fuzz/tools/fuzz/*_fuzz; do
  target=$(basename "$binary" _fuzz)
  seeds=(tests/*/corpus/"$target")
  [ -d "${seeds[0]}" ] || { echo "fuzz $target: no seed corpus" >&2; exit 1; }
  runs=${RUNS[$target]:-$DEFAULT_RUNS}
  artifacts=build/fuzz/artifacts/$target
  work=$(mktemp -d)
  mkdir -p "$artifacts"
  dict=()
  [ -f "tools/fuzz/$target.dict" ] && dict=(-dict="tools/fuzz/$target.dict")
  began=$(date +%s)
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$binary" -runs="$runs" -seed=1 -timeout=25 -rss_limit_mb=2048 -artifact_prefix="$artifacts/" "${dict[@]}" \
    "$work" "${seeds[@]}" >"$work.log" 2>&1; then
    grep -E "property broken|input:|ERROR|SUMMARY|artifact_prefix" "$work.log" | head -n 12 >&2
    echo "fuzz $target: failed after $(( $(date +%s) - began )) s (input kept in $artifacts/)" >&2
    failed+=("$target")
    rm -rf "$work" "$work.log"
    continue
  fi
  echo "fuzz $target: $runs runs, $(( $(date +%s) - began )) s"
  rm -rf "$work" "$work.log"
done
echo "fuzz: all targets in $(( $(date +%s) - start )) s"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi

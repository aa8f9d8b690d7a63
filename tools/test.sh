#!/usr/bin/env bash
# Sets up what the build needs (Debian packages), then configures, builds and runs the tests:
# the plain g++ build, the AddressSanitizer + UndefinedBehaviorSanitizer build, the ThreadSanitizer
# build (tests labelled "tsan") and a clang build, then (when no presets are named) the fuzz targets over their
# corpora with a bounded number of mutations (tools/fuzz/ci.sh). Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ clang python3 pkg-config libgtest-dev libgmock-dev libbenchmark-dev libxxhash-dev rapidjson-dev libmimalloc-dev libjemalloc-dev libgoogle-perftools-dev libabsl-dev libfmt-dev libtbb-dev libclang-rt-14-dev libconcurrentqueue-dev libreaderwriterqueue-dev libboost-dev libglm-dev liburcu-dev libspdlog-dev libdw-dev uuid-dev liburiparser-dev libuv1-dev libisal-dev zlib1g-dev libicu-dev jq)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

jobs=$(nproc)
presets=(default asan tsan clang)
[ $# -gt 0 ] && presets=("$@")
for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  # TSan and ASan need the address-space layout they expect; keep the reports fatal.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --preset "$preset" -j "$jobs"
done
if [ $# -eq 0 ]; then
  echo "=== fuzz: build, corpora and bounded runs"
  tools/fuzz/ci.sh "$jobs"
fi

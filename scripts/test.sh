#!/usr/bin/env bash
# Checks the formatting, then builds and runs the whole test suite twice: in the build that
# scripts/setup.sh configured (with the benchmarks, so that they cannot rot), and in an
# AddressSanitizer + UndefinedBehaviorSanitizer build of the same sources in ./build-asan. Run
# scripts/setup.sh first.
set -euo pipefail
cd "$(dirname "$0")/.."

# Runs one step and then prints the time it ended and how long it took, so that a CI log shows
# where the time of a run went. The last step, whose summary must stay the log's last lines, says
# when it starts instead, and CTest prints how long it took.
step() {
  local began=$SECONDS
  "$@"
  echo "== $(date -u +%H:%M:%S) UTC, $((SECONDS - began)) s: $*"
}
echo "== $(date -u +%H:%M:%S) UTC: scripts/test.sh starts"

# Every C++ file is formatted as .clang-format says; a difference fails the run before anything
# builds. The layer-check fixtures are inputs of a test and keep their own shape.
check_format() {
  git ls-files -z -- '*.cpp' '*.h' ':!tests/fixtures' | xargs -0 clang-format-14 --dry-run --Werror
}
step check_format

source scripts/build_flags.sh
jobs="$(nproc)"
step ninja -C build
step ctest --test-dir build --output-on-failure -j "$jobs"

configure_sanitizer_build() {
  cmake -G Ninja -S . -B build-asan "${KOVRIX_SANITIZER_FLAGS[@]}" >/dev/null
}
step configure_sanitizer_build
step ninja -C build-asan
echo "== $(date -u +%H:%M:%S) UTC: the sanitizer build's tests start"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

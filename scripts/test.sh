#!/usr/bin/env bash
# Checks the formatting, then builds and runs the whole test suite twice: in the build that
# scripts/setup.sh configured (with the benchmarks, so that they cannot rot), and in an
# AddressSanitizer + UndefinedBehaviorSanitizer build of the same sources in ./build-asan. Run
# scripts/setup.sh first.
set -euo pipefail
cd "$(dirname "$0")/.."

# Every C++ file is formatted as .clang-format says; a difference fails the run before anything
# builds. The layer-check fixtures are inputs of a test and keep their own shape.
git ls-files -z -- '*.cpp' '*.h' ':!tests/fixtures' | xargs -0 clang-format-14 --dry-run --Werror

source scripts/build_flags.sh
jobs="$(nproc)"
ninja -C build
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -G Ninja -S . -B build-asan "${KOVRIX_SANITIZER_FLAGS[@]}" >/dev/null
ninja -C build-asan
ctest --test-dir build-asan --output-on-failure -j "$jobs"

#!/usr/bin/env bash
# Runs the whole test suite twice: on the build that scripts/setup.sh made, and on an
# AddressSanitizer + UndefinedBehaviorSanitizer build of the same sources in ./build-asan.
# Run scripts/setup.sh first.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="$(nproc)"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -G Ninja -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKOVRIX_SANITIZE=ON -DKOVRIX_STRICT_WARNINGS=ON \
      -DKOVRIX_BUILD_BENCH=OFF >/dev/null
ninja -C build-asan
ctest --test-dir build-asan --output-on-failure -j "$jobs"

#!/usr/bin/env bash
# Installs the build dependencies on Debian 12, fetches the pinned C sources and configures ./build
# and builds the two programs, kovrix and kovrix-lsp (scripts/test.sh builds the tests and the
# benchmarks). Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

packages=(cmake ninja-build g++ pkg-config nlohmann-json3-dev libtomlplusplus-dev
          libcurl4-openssl-dev libhnswlib-dev libasio-dev libgtest-dev libgmock-dev libbenchmark-dev
          # The C# refactoring tests build their edits with mono's compiler and run them.
          mono-mcs mono-runtime
          # scripts/test.sh fails on a file this formatter would change.
          clang-format-14)
if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ ! -f third_party/node_modules/.package-lock.json ] ||
   [ third_party/package-lock.json -nt third_party/node_modules/.package-lock.json ]; then
  (cd third_party && npm ci --ignore-scripts --legacy-peer-deps --no-audit --no-fund >/dev/null)
fi

# The LSP client library that the language server's tests drive it with.
if [ ! -f tests/lsp/client/node_modules/.package-lock.json ] ||
   [ tests/lsp/client/package-lock.json -nt tests/lsp/client/node_modules/.package-lock.json ]; then
  (cd tests/lsp/client && npm ci --ignore-scripts --no-audit --no-fund >/dev/null)
fi

source scripts/build_flags.sh
cmake -G Ninja -S . -B build "${KOVRIX_DEFAULT_FLAGS[@]}" >/dev/null
ninja -C build kovrix kovrix-lsp

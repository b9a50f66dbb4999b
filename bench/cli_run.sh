#!/usr/bin/env bash
# Runs `kovrix` once over a source tree and prints its wall time and peak resident memory.
# Usage: bench/cli_run.sh [CORPUS] [KOVRIX]    (defaults: the vendored grammar sources, build/kovrix)
# The corpus is copied to a temporary directory first, so its fingerprint cache and reports never
# land in the original tree. The first run is cold (--no-incremental); the next two fill and then
# use the fingerprint cache.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
corpus="${1:-$here/third_party/node_modules}"
kovrix="${2:-$here/build/kovrix}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
cp -r "$corpus" "$out/corpus"
corpus="$out/corpus"

run() {
  local label="$1"
  shift
  local status=0
  /usr/bin/time -f "%e %M" -o "$out/time" "$kovrix" "$corpus" --output "$out/report" \
    --no-color "$@" 2>"$out/stderr" || status=$?
  if [ "$status" -ne 0 ] && [ "$status" -ne 3 ]; then
    echo "kovrix failed with status $status:" >&2
    cat "$out/stderr" >&2
    exit 1
  fi
  read -r seconds kbytes <"$out/time"
  printf '%-12s wall %8.2f s   peak RSS %8.1f MiB\n' "$label" "$seconds" "$(awk -v k="$kbytes" 'BEGIN { print k / 1024 }')"
}

files=$(find "$corpus" -type f \( -name '*.rs' -o -name '*.py' -o -name '*.js' -o -name '*.ts' \
  -o -name '*.go' -o -name '*.cs' -o -name '*.php' -o -name '*.dart' -o -name '*.fs' \) | wc -l)
echo "corpus ${1:-$here/third_party/node_modules} ($files candidate source files)"
run cold --no-incremental
run warm-cache
run cached

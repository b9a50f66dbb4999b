#!/usr/bin/env bash
# Prints what the two CI builds cost from scratch: the compile CPU seconds (user + system time of
# the whole build), the wall time, and the ten most expensive files by the time .ninja_log gives
# them. Each build is configured afresh in a temporary directory, so nothing is reused.
#
#   bench/build_cost.sh [default|sanitizer]...   (both when none is named)
#
# Run scripts/setup.sh once first (it installs the packages and fetches the C sources).
# Ninja runs as many jobs as it would by default; set KOVRIX_BUILD_JOBS to change that.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_flags.sh

builds=("$@")
if [ ${#builds[@]} -eq 0 ]; then builds=(default sanitizer); fi
jobs=()
if [ -n "${KOVRIX_BUILD_JOBS:-}" ]; then jobs=(-j "$KOVRIX_BUILD_JOBS"); fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

for build in "${builds[@]}"; do
  case "$build" in
    default) flags=("${KOVRIX_DEFAULT_FLAGS[@]}") ;;
    sanitizer) flags=("${KOVRIX_SANITIZER_FLAGS[@]}") ;;
    *) echo "unknown build '$build' (default or sanitizer)" >&2; exit 2 ;;
  esac
  dir="$scratch/$build"
  cmake -G Ninja -S . -B "$dir" "${flags[@]}" >/dev/null
  /usr/bin/time -f '%U %S %e' -o "$scratch/time" ninja -C "$dir" "${jobs[@]}" >/dev/null
  read -r user sys wall <"$scratch/time"
  echo "== $build build (${flags[*]})"
  awk -v u="$user" -v s="$sys" -v w="$wall" -v n="$(nproc)" \
    'BEGIN { printf "compile CPU %.0f s (user %.0f + system %.0f), wall %.0f s on %d cores\n", u + s, u, s, w, n }'
  echo "ten most expensive files (seconds, from .ninja_log):"
  awk 'NR > 1 { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$dir/.ninja_log" | sort -rn | head -10
  echo
  rm -rf "$dir"
done

#!/usr/bin/env bash
# Prints what the two CI builds cost from scratch, in calibration units: one unit is the median
# CPU time (user + system) of compiling bench/calibration.cpp at -O2, measured in the same run, so
# that figures taken on machines of different speed or under different load compare. For each
# build it gives the CPU of the standard library's precompiled header, of the rest of the
# libraries, programs and benchmarks, and of the test program, then the wall time and the ten
# most expensive files by the time .ninja_log gives them. Each build is configured afresh in a
# temporary directory, so nothing is reused but what CI reuses too: the sanitizer build links the
# grammars of ./build, as in scripts/test.sh, where they are built.
#
#   bench/build_cost.sh [default|sanitizer]...   (both when none is named)
#
# Run scripts/setup.sh once first (it installs the packages and fetches the C sources).
# Ninja runs as many jobs as it would by default; set KOVRIX_BUILD_JOBS to change that, and
# KOVRIX_CALIBRATION_RUNS (default 6, half before the builds and half after) for how many times
# the calibration file is compiled. KOVRIX_EXTRA_CMAKE_FLAGS adds settings to both builds, to
# measure a variant: -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON shows what the precompiled header saves.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_flags.sh

builds=("$@")
if [ ${#builds[@]} -eq 0 ]; then builds=(default sanitizer); fi
jobs=()
if [ -n "${KOVRIX_BUILD_JOBS:-}" ]; then jobs=(-j "$KOVRIX_BUILD_JOBS"); fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# CPU seconds (user + system) of one command, its output discarded.
cpu_of() {
  /usr/bin/time -f '%U %S' -o "$scratch/time" "$@" >/dev/null
  awk '{ printf "%.2f\n", $1 + $2 }' "$scratch/time"
}

# The same compiler the builds use, as CMake finds it. The calibration file is compiled before
# and after the builds, so that a load that changes during the run weighs on the unit as on them.
cxx="${CXX:-c++}"
unit_runs=()
calibrate() {
  for ((i = 0; i < $1; i++)); do
    unit_runs+=("$(cpu_of "$cxx" -std=c++23 -O2 -c bench/calibration.cpp -o "$scratch/calibration.o")")
  done
}
runs="${KOVRIX_CALIBRATION_RUNS:-6}"
calibrate $(((runs + 1) / 2))

# Each build's figures, in seconds until the unit is known.
report="$scratch/report"
: >"$report"

for build in "${builds[@]}"; do
  case "$build" in
    default) flags=("${KOVRIX_DEFAULT_FLAGS[@]}") ;;
    sanitizer) flags=("${KOVRIX_SANITIZER_FLAGS[@]}") ;;
    *) echo "unknown build '$build' (default or sanitizer)" >&2; exit 2 ;;
  esac
  dir="$scratch/$build"
  read -r -a extra <<<"${KOVRIX_EXTRA_CMAKE_FLAGS:-}"
  flags+=("${extra[@]}")
  cmake -G Ninja -S . -B "$dir" "${flags[@]}" >/dev/null
  # Built in three steps, each timed on its own: the precompiled header, everything but the test
  # program, and the test program. The steps add up to the whole build.
  non_test_targets=(kovrix kovrix-lsp)
  for t in kovrix_bench kovrix_parse_time kovrix_save_latency; do
    if ninja -C "$dir" -t query "$t" >/dev/null 2>&1; then non_test_targets+=("$t"); fi
  done
  pch_target=()
  if ninja -C "$dir" -t query kovrix_std_pch >/dev/null 2>&1; then pch_target=(kovrix_std_pch); fi
  start=$(date +%s.%N)
  pch=0
  if [ ${#pch_target[@]} -gt 0 ]; then pch="$(cpu_of ninja -C "$dir" "${jobs[@]}" "${pch_target[@]}")"; fi
  rest="$(cpu_of ninja -C "$dir" "${jobs[@]}" "${non_test_targets[@]}")"
  tests="$(cpu_of ninja -C "$dir" "${jobs[@]}")"
  wall="$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')"
  total="$(awk -v a="$pch" -v b="$rest" -v c="$tests" 'BEGIN { print a + b + c }')"
  {
    echo "== $build build (${flags[*]}), wall ${wall} s on $(nproc) cores"
    echo "compile CPU            @$total"
    echo "  precompiled header   @$pch"
    echo "  libraries, programs  @$rest"
    echo "  test program         @$tests"
    echo "ten most expensive files (seconds, from .ninja_log):"
    awk 'NR > 1 { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$dir/.ninja_log" | sort -rn | head -10
    echo
  } >>"$report"
  rm -rf "$dir"
done

calibrate $((runs / 2))
unit="$(printf '%s\n' "${unit_runs[@]}" | sort -n | awk '{ v[NR] = $1 } END { print (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2 }')"
echo "one unit: ${unit} s of CPU (median of ${unit_runs[*]})"
echo
awk -v u="$unit" '/@[0-9.]+$/ { at = index($0, "@"); s = substr($0, at + 1)
                                 printf "%s%5.1f units (%4.0f s)\n", substr($0, 1, at - 1), s / u, s; next }
                  { print }' "$report"

#!/usr/bin/env bash
# The real-tree benchmark: builds four public source trees once, analyses each with a Release
# `kovrix`, and prints one markdown table of phase times, memory and the ratios the speed work is
# judged by. Runs by hand only (minutes per tree); nothing here is a test.
#
# Usage: bench/real_trees.sh [--kovrix BIN] [--parse-time BIN] [--save-reports DIR]
#                            [--trees DIR] [--only python,go,js,rust] [--no-warm] [--fetch-only]
#
#   --kovrix BIN        the binary to measure; by default build-rel/kovrix, configured
#                       (Release, Ninja) and built with -j4 by this script when missing
#   --parse-time BIN    the parse baseline program (bench/parse_time.cpp); by default
#                       bench/kovrix_parse_time beside the kovrix binary
#   --save-reports DIR  copy each tree's cold JSON report to DIR/<tree>.json (byte-compare the
#                       reports of two builds, or of KOVRIX_THREADS=1 against 8, with cmp) and
#                       its log to DIR/<tree>.log
#   --trees DIR         where the trees are built (default $KOVRIX_BENCH_TREES, else
#                       ~/.cache/kovrix-bench-trees); never inside the repository
#   --only LIST         a comma-separated subset of python, go, js, rust
#   --no-warm           skip the two cached runs (the warm columns then show "-")
#   --fetch-only        build the trees and stop
# The environment passes through to kovrix unchanged (KOVRIX_THREADS, for one).
#
# The trees (each built once into --trees, then reused; a tree is rebuilt only when its
# .manifest is missing; the manifest records the package versions used):
#   python  /usr/lib/python3.11 of Debian's libpython3.11-minimal, libpython3.11-stdlib,
#           python3-distutils, python3-lib2to3 and python3.11-venv (apt-get download)
#   go      /usr/share/go-1.19/src of Debian's golang-1.19-src, every testdata directory removed
#   js      npm pack of typescript@5.9.3 (lib/, .js and .d.ts only), lodash@4.18.1 (whole
#           package), rxjs@7.8.2 (src/) and webpack@5.113.0 (lib/)
#   rust    /usr/share/cargo/registry of the Debian crate packages in RUST_CRATES below
# The Debian packages are downloaded and unpacked, never installed, so no dependency joins a tree.
# Analysis discovers files as always: `vendor`, `build`, `dist` and hidden directories are skipped.
#
# Each tree: one run of kovrix_parse_time (P), one cold run (--no-incremental --nohtml --notext
# --log-to-console), then with the cache on a run that fills it and a warm run over the unchanged
# tree. The log filter is KOVRIX_BENCH_LOG (default: INFO everywhere, DEBUG for the run's phase
# events only; plain `debug` also logs one line per subsumption decision and hidden cluster,
# which slows the phases being measured).
#
# Columns (seconds unless said otherwise; phases from the timestamps of the cold run's log events):
#   files, MB        source files analysed and their bytes (10^6), as discovery finds them
#   P                single-thread read + parse + normalise of those files (no fingerprints)
#   discovery        "pipeline session initialising" -> "file discovery complete"
#   parse+fp         -> "fingerprint corpus built" (read, parse, normalise, fingerprint)
#   signatures       "building signatures" -> "running LSH band collisions"
#   banding          -> "running embedding pass" (LSH bands and pairs)
#   cand+closure     -> "building ranked clusters" (embedding pass, candidate pairs, closure)
#   rank+subsume     -> "ranked clusters built"
#   evidence         -> "render complete" (content evidence)
#   report build     -> "bucket distribution" (occurrences, routing, hide tests)
#   other            total minus the phases above: start-up, configuration, JSON writing, exit
#   total            wall time of the cold run (/usr/bin/time)
#   total/P          the cold-run target is <= 0.5
#   warm, warm/cold  wall time of the warm run, and its share of the cold run (target <= 0.15)
#   RSS MB           peak resident memory of the cold run (10^6 bytes)
#   RSS/bytes        peak RSS over the tree's source bytes (target <= 15)
#   clusters         visible clusters in the cold JSON report (hidden ones in brackets)
#   load             1-minute load average of the machine when the cold run started
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
trees="${KOVRIX_BENCH_TREES:-$HOME/.cache/kovrix-bench-trees}"
kovrix=""
parse_time=""
save_reports=""
only="python,go,js,rust"
warm=1
fetch_only=0
log_filter="${KOVRIX_BENCH_LOG:-info,kovrix_core::pipeline=debug}"

# Well-known crates packaged in Debian 12: 73 packages, about 2,760 files and 33 MB of Rust. The
# list is fixed so that runs compare; Debian's version of each is recorded in rust.manifest.
RUST_CRATES=(
  aho-corasick anyhow base64 bitflags bstr byteorder bytes cc chrono clap crossbeam-channel
  crossbeam-deque crossbeam-epoch crossbeam-utils digest encoding-rs env-logger flate2 futures
  futures-core futures-util glob h2 hashbrown http hyper idna indexmap itertools itoa lazy-static
  libc lock-api log memchr miniz-oxide mio nom num-bigint num-traits once-cell parking-lot
  parking-lot-core percent-encoding proc-macro2 quote rand rand-chacha rand-core rayon rayon-core
  regex regex-automata regex-syntax ryu semver serde serde-derive serde-json sha2 smallvec syn
  tempfile thiserror time tokio toml tracing tracing-core unicode-segmentation unicode-width url
  walkdir
)

die() {
  echo "real_trees.sh: $*" >&2
  exit 1
}
note() { echo "== $*" >&2; }

while [ $# -gt 0 ]; do
  case "$1" in
  --kovrix) kovrix="$2"; shift 2 ;;
  --parse-time) parse_time="$2"; shift 2 ;;
  --save-reports) save_reports="$2"; shift 2 ;;
  --trees) trees="$2"; shift 2 ;;
  --only) only="$2"; shift 2 ;;
  --no-warm) warm=0; shift ;;
  --fetch-only) fetch_only=1; shift ;;
  -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  *) die "unknown argument: $1" ;;
  esac
done

mkdir -p "$trees"
trees="$(cd "$trees" && pwd)"
case "$trees/" in "$here"/*) die "the trees must live outside the repository ($trees)" ;; esac

# Unpacks Debian packages (downloaded into $trees/debs) into a scratch directory.
unpack_debs() {
  local into="$1"
  shift
  mkdir -p "$trees/debs" "$into"
  (cd "$trees/debs" && apt-get download -qq "$@" >&2) || die "apt-get download $* failed"
  local pkg deb
  for pkg in "$@"; do
    deb=$(ls -t "$trees/debs/${pkg}_"*.deb | head -n 1)
    dpkg-deb -x "$deb" "$into"
    echo "$pkg $(dpkg-deb -f "$deb" Version)" >>"$into.manifest"
  done
}

# Builds one tree into $trees/<name> unless its manifest says it is there. Each builder fills
# $tmp/tree and writes $tmp.manifest; the rename makes the step all-or-nothing.
build_tree() {
  local name="$1"
  [ -f "$trees/$name.manifest" ] && [ -d "$trees/$name" ] && return 0
  note "building the $name tree in $trees/$name"
  local tmp="$trees/$name.tmp"
  rm -rf "$tmp" "$tmp.manifest" "$trees/$name" "$trees/$name.manifest"
  mkdir -p "$tmp"
  "build_$name" "$tmp"
  mv "$tmp/tree" "$trees/$name"
  rm -rf "$tmp"
  mv "$tmp.manifest" "$trees/$name.manifest"
}

build_python() {
  unpack_debs "$1" libpython3.11-minimal libpython3.11-stdlib python3-distutils python3-lib2to3 \
    python3.11-venv
  mv "$1/usr/lib/python3.11" "$1/tree"
}

build_go() {
  unpack_debs "$1" golang-1.19-src
  mv "$1/usr/share/go-1.19/src" "$1/tree"
  find "$1/tree" -depth -type d -name testdata -exec rm -rf {} +
}

build_rust() {
  local crates=()
  for c in "${RUST_CRATES[@]}"; do crates+=("librust-$c-dev"); done
  unpack_debs "$1" "${crates[@]}"
  mv "$1/usr/share/cargo/registry" "$1/tree"
}

build_js() {
  local dir="$1" spec pkg
  mkdir -p "$trees/npm" "$dir/tree"
  for spec in typescript@5.9.3 lodash@4.18.1 rxjs@7.8.2 webpack@5.113.0; do
    pkg="${spec%@*}"
    local tgz="$trees/npm/$pkg-${spec#*@}.tgz"
    if [ ! -f "$tgz" ]; then
      (cd "$trees/npm" && npm pack --silent "$spec" >/dev/null) || die "npm pack $spec failed"
    fi
    mkdir -p "$dir/x/$pkg"
    tar -xzf "$tgz" -C "$dir/x/$pkg"
    echo "$spec" >>"$dir.manifest"
  done
  mv "$dir/x/typescript/package/lib" "$dir/tree/typescript"
  find "$dir/tree/typescript" -type f ! -name '*.js' ! -name '*.d.ts' -delete
  mv "$dir/x/lodash/package" "$dir/tree/lodash"
  mv "$dir/x/rxjs/package/src" "$dir/tree/rxjs"
  mv "$dir/x/webpack/package/lib" "$dir/tree/webpack"
}

IFS=',' read -r -a selected <<<"$only"
for t in "${selected[@]}"; do
  case "$t" in python | go | js | rust) build_tree "$t" ;; *) die "unknown tree: $t" ;; esac
done
[ "$fetch_only" = 1 ] && exit 0

if [ -z "$kovrix" ]; then
  if [ ! -f "$here/build-rel/build.ninja" ]; then
    note "configuring the Release build in build-rel"
    cmake -G Ninja -S "$here" -B "$here/build-rel" -DCMAKE_BUILD_TYPE=Release >&2
  fi
  ninja -C "$here/build-rel" -j4 kovrix kovrix_parse_time >&2
  kovrix="$here/build-rel/kovrix"
fi
[ -n "$parse_time" ] || parse_time="$(dirname "$kovrix")/bench/kovrix_parse_time"
[ -x "$kovrix" ] || die "no kovrix binary at $kovrix"
[ -x "$parse_time" ] || die "no parse baseline program at $parse_time"
[ -z "$save_reports" ] || mkdir -p "$save_reports"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One kovrix run over $root, writing its report under $out; a status of 3 (threshold) is fine.
run_kovrix() {
  local root="$1" out="$2"
  shift 2
  mkdir -p "$out"
  local status=0
  # NO_COLOR: log lines carry colour codes even into a file unless it is set.
  NO_COLOR=1 KOVRIX_LOG="$log_filter" /usr/bin/time -v -o "$out/time" "$kovrix" "$root" \
    --output "$out/report" --nohtml --notext --log-to-console --no-color "$@" \
    >"$out/stdout" 2>"$out/log" || status=$?
  if [ "$status" -ne 0 ] && [ "$status" -ne 3 ]; then
    tail -n 20 "$out/log" >&2
    die "kovrix failed with status $status on $root"
  fi
}

for t in "${selected[@]}"; do
  root="$trees/$t"
  rm -rf "$root/.kovrix"
  note "$t: parse baseline"
  "$parse_time" "$root" >"$work/$t.parse"
  cut -d' ' -f1 /proc/loadavg >"$work/$t.load"
  note "$t: cold run"
  run_kovrix "$root" "$work/$t/cold" --no-incremental
  if [ "$warm" = 1 ]; then
    note "$t: cache-filling run, then warm run"
    run_kovrix "$root" "$work/$t/fill"
    run_kovrix "$root" "$work/$t/warm"
  fi
  rm -rf "$root/.kovrix"
  if [ -n "$save_reports" ]; then
    cp "$work/$t/cold/report.json" "$save_reports/$t.json"
    cp "$work/$t/cold/log" "$save_reports/$t.log"
  fi
done

python3 - "$work" "${selected[@]}" <<'EOF'
import datetime, json, os, re, sys

work, selected = sys.argv[1], sys.argv[2:]
names = {"python": "Python 3.11 stdlib", "go": "Go 1.19 src", "js": "JavaScript (4 npm packages)",
         "rust": "Rust crates (73 Debian packages)"}
# (column, first event, last event): the span between the two events' timestamps.
phases = [
    ("discovery", "pipeline session initialising", "file discovery complete"),
    ("parse+fp", "file discovery complete", "fingerprint corpus built"),
    ("signatures", "building signatures", "running LSH band collisions"),
    ("banding", "running LSH band collisions", "running embedding pass"),
    ("cand+closure", "running embedding pass", "building ranked clusters"),
    ("rank+subsume", "building ranked clusters", "ranked clusters built"),
    ("evidence", "ranked clusters built", "render complete"),
    ("report build", "render complete", "bucket distribution"),
]
ansi_re = re.compile(r"\x1b\[[0-9;]*m")
line_re = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z +[A-Z]+ (.*)$")

def event_times(path):
    times = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = line_re.match(ansi_re.sub("", line))
            if not m:
                continue
            for _, a, b in phases:
                for msg in (a, b):
                    if m.group(2).startswith(msg) and msg not in times:
                        times[msg] = datetime.datetime.fromisoformat(m.group(1))
    return times

def time_v(path):
    fields = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.strip().rpartition(": ")
            fields[key] = value
    wall = fields["Elapsed (wall clock) time (h:mm:ss or m:ss)"]
    seconds = 0.0
    for part in wall.split(":"):
        seconds = seconds * 60 + float(part)
    return seconds, int(fields["Maximum resident set size (kbytes)"]) * 1024

def fmt(x, digits=1):
    return "-" if x is None else f"{x:.{digits}f}"

header = (["tree", "files", "MB", "P"] + [p[0] for p in phases] +
          ["other", "total", "total/P", "warm", "warm/cold", "RSS MB", "RSS/bytes", "clusters",
           "load"])
print("| " + " | ".join(header) + " |")
print("|---|" + "---:|" * (len(header) - 1))
for t in selected:
    parse = dict(kv.split("=") for kv in open(f"{work}/{t}.parse").read().split())
    files, size, p = int(parse["files"]), int(parse["bytes"]), float(parse["parse_seconds"])
    times = event_times(f"{work}/{t}/cold/log")
    total, rss = time_v(f"{work}/{t}/cold/time")
    spans = []
    for _, a, b in phases:
        spans.append((times[b] - times[a]).total_seconds() if a in times and b in times else None)
    other = total - sum(s for s in spans if s is not None)
    warm = None
    if os.path.exists(f"{work}/{t}/warm/time"):
        warm, _ = time_v(f"{work}/{t}/warm/time")
    report = json.load(open(f"{work}/{t}/cold/report.json"))
    clusters = f"{len(report['clusters'])} ({report.get('clusters_hidden', '?')})"
    load = open(f"{work}/{t}.load").read().strip()
    row = ([names[t], f"{files:,}", fmt(size / 1e6), fmt(p, 2)] + [fmt(s) for s in spans] +
           [fmt(other), fmt(total), fmt(total / p if p else None),
            fmt(warm), fmt(warm / total if warm is not None else None, 2), f"{rss / 1e6:,.0f}",
            fmt(rss / size if size else None), clusters, load])
    print("| " + " | ".join(row) + " |")
threads = os.environ.get("KOVRIX_THREADS")
print(f"\n{os.cpu_count()} cores" + (f", KOVRIX_THREADS={threads}" if threads else ""))
EOF

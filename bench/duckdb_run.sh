#!/usr/bin/env bash
# natjoin beside DuckDB on the machine as users have it: every core, at the
# standard sizes and at ten times them, in the text mode and in the CSV
# mode, and again pinned to two cores. DuckDB runs with 1 thread, 2 threads
# and one per core (SET threads through the node API); the fastest counts.
# Every run also records the parallel I/O floor, checks natjoin's result
# against DuckDB's, and ends with a Markdown table per mode.
#
# usage: bench/duckdb_run.sh [WORKLOAD...]
#   workloads: pair fanout chain cross wide, and the uneven ones with the
#   large table first or last in the file: star.first star.last zipf.first
#   zipf.last zipf-text.first zipf-text.last large-left.first large-left.last
#   (default: all of them; bench/workloads.cc describes each)
# env:   SIZES="1 10"        1: the standard sizes, 10: ten times them
#                            (pair 20M rows per table, fanout 2M, chain
#                            4 x 5M, cross 8,000 x 8,000, wide 5M, star 50M,
#                            zipf 20M, large-left 50M)
#        PINNED="no yes"     yes: natjoin, DuckDB (2 threads and 1) and the
#                            floor under `taskset -c 0,1`
#        SMOKE=1             tiny workloads, one run each, no warm-up: checks
#                            in seconds that everything runs and agrees
#        RUNS=3, WARMUP=1    timed runs (median wall time, largest peak RSS)
#                            after untimed ones, per program
#        TIMEOUT=900         seconds before a run is stopped
#        TOOL                the natjoin binary (default: build the working
#                            tree, as bench/run.sh does)
#        NATJOIN_ARGS        extra options for natjoin (e.g. --threads 4),
#                            before the file names
#        ROOT=/tmp/joinbench the workloads (ROOT/duckdb/x1, x10, smoke),
#                            the helper binaries and the results
#        OUT_DIR             where the programs write their outputs, removed
#                            after each run (default /dev/shm/natjoin-bench:
#                            on a disk, write-back of earlier outputs makes
#                            wall times swing by seconds)
#        PEERS_DIR=/tmp/natjoin-peers   DuckDB for Node (install-peers.sh)
#
# Per workload and core setting, each program runs WARMUP untimed times and
# RUNS timed times, one program after the other: natjoin on input.txt,
# natjoin --csv on the CSV files (given in the file's table order), DuckDB at
# each thread count on the same CSV files (joined in natjoin's table order,
# result written as CSV), then the floors. The wall time is the shell's
# clock around the run; the peak RSS is GNU time's. The I/O floor
# (bench/iofloor.cc) reads the mode's input files and writes as many bytes
# as natjoin wrote, with one thread per usable core.
#
# Checks (each failure a WARNING line, and the exit status 1): natjoin's
# text output begins with an exact copy of input.txt, then an empty line and
# the result's header; --csv's header is the columns; both have the row count
# that the generator counted; --csv's rows are the text mode's, in the same
# order; every DuckDB result's rows are natjoin's as a multiset
# (bench/rowdigest.cc).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
ROOT=${ROOT:-/tmp/joinbench}
PEERS_DIR=${PEERS_DIR:-/tmp/natjoin-peers}
RUNS=${RUNS:-3}
WARMUP=${WARMUP:-1}
TIMEOUT=${TIMEOUT:-900}
SIZES=${SIZES:-1 10}
PINNED=${PINNED:-no yes}
NATJOIN_ARGS=${NATJOIN_ARGS:-}
die() { echo "bench/duckdb_run.sh: $*" >&2; exit 2; }
warnings=0
warn() { echo "WARNING: $*" >&2; warnings=$((warnings + 1)); }

case ${1:-} in -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac
all_workloads=(pair fanout chain cross wide star.first star.last zipf.first zipf.last
  zipf-text.first zipf-text.last large-left.first large-left.last)
[ $# -gt 0 ] || set -- "${all_workloads[@]}"
if [ "${SMOKE:-}" = 1 ]; then RUNS=1 WARMUP=0 SIZES=smoke; fi
[[ $RUNS =~ ^[1-9][0-9]*$ && $WARMUP =~ ^[0-9]+$ && $TIMEOUT =~ ^[1-9][0-9]*$ ]] ||
  die "RUNS and TIMEOUT must be positive whole numbers, WARMUP a whole number"

# rows SIZE WORKLOAD: --rows for bench/workloads.cc (the large table's rows
# in the uneven shapes).
rows() {
  local n
  case $1:${2%%.*} in
    1:pair) n=2000000 ;; 1:fanout) n=200000 ;; 1:chain) n=500000 ;; 1:cross) n=3000 ;;
    1:wide) n=1000000 ;; 1:star) n=5000000 ;; 1:zipf | 1:zipf-text) n=2000000 ;;
    1:large-left) n=5000000 ;;
    10:pair) n=20000000 ;; 10:fanout) n=2000000 ;; 10:chain) n=5000000 ;; 10:cross) n=8000 ;;
    10:wide) n=5000000 ;; 10:star) n=50000000 ;; 10:zipf | 10:zipf-text) n=20000000 ;;
    10:large-left) n=50000000 ;;
    smoke:pair) n=200 ;; smoke:fanout) n=100 ;; smoke:chain) n=50 ;; smoke:cross) n=30 ;;
    smoke:wide) n=100 ;; smoke:*) n=1000 ;;
    *) return 1 ;;
  esac
  echo "$n"
}
for w in "$@"; do
  case " ${all_workloads[*]} " in *" $w "*) ;; *) die "unknown workload '$w' (see --help)" ;; esac
done
for s in $SIZES; do rows "$s" pair >/dev/null || die "SIZES: '$s' is not 1 or 10"; done
for p in $PINNED; do [ "$p" = yes ] || [ "$p" = no ] || die "PINNED: '$p' is not yes or no"; done

# The helpers, built once per version of their sources.
command -v g++ >/dev/null || die "g++ not found (.ci/install-deps.sh installs it)"
tools=$ROOT/tools/$(cat "$here/workloads.cc" "$here/iofloor.cc" "$here/rowdigest.cc" | md5sum | cut -c1-12)
if [ ! -x "$tools/rowdigest" ]; then
  mkdir -p "$tools.$$"
  for t in workloads iofloor rowdigest; do
    g++ -std=c++17 -O2 -pthread -o "$tools.$$/$t" "$here/$t.cc" || die "cannot build bench/$t.cc"
  done
  rm -rf "$tools"
  mv "$tools.$$" "$tools"
fi

if [ -z "${TOOL:-}" ]; then
  build=$repo/build/bench-release
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNATJOIN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target natjoin >/dev/null
  TOOL=$build/natjoin
fi
[ -x "$TOOL" ] || die "TOOL=$TOOL is not an executable file"
TOOL=$(cd "$(dirname "$TOOL")" && pwd)/$(basename "$TOOL")
read -ra natjoin_args <<<"$NATJOIN_ARGS"
nj_label=${NATJOIN_ARGS:-default}
if [ ! -x /usr/bin/time ] || [ ! -d "$PEERS_DIR/node_modules/@duckdb/node-api" ] ||
  ! command -v node >/dev/null; then
  PEERS_DIR=$PEERS_DIR "$here/install-peers.sh" >/dev/null
fi
# The peer runs beside its node_modules.
cmp -s "$here/peers/duckdb_join.mjs" "$PEERS_DIR/duckdb_join.mjs" ||
  cp "$here/peers/duckdb_join.mjs" "$PEERS_DIR/"

cores=$(nproc)
if [[ " $PINNED " = *" yes "* ]]; then
  taskset -c 0,1 true 2>/dev/null || die "cannot pin to cores 0 and 1 (taskset -c 0,1); PINNED=no leaves that out"
fi
if [ -z "${OUT_DIR:-}" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then OUT_DIR=/dev/shm/natjoin-bench; else OUT_DIR=$ROOT/duckdb/out; fi
fi
mkdir -p "$OUT_DIR" "$ROOT/duckdb"
# A folder of this run's own, so that two runs at once cannot remove each
# other's files.
OUT_DIR=$(mktemp -d "$OUT_DIR/run.XXXXXX")
trap 'rm -rf "$OUT_DIR"' EXIT
results=$ROOT/duckdb/results-$(date +%Y%m%d-%H%M%S).tsv
info=${results%.tsv}.info

# What the run is: the summary prints it above the tables.
commit_of() { # the commit of the checkout a binary was built in, if any
  local d c
  d=$(dirname "$1")
  c=$(git -C "$d" rev-parse --short HEAD 2>/dev/null) || { echo "unknown"; return; }
  git -C "$d" diff --quiet HEAD -- 2>/dev/null || c+=" (with uncommitted changes)"
  echo "$c"
}
{
  echo "date	$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "natjoin	$TOOL ($("$TOOL" --version 2>/dev/null | head -n 1)), commit $(commit_of "$TOOL")"
  echo "natjoin options	${NATJOIN_ARGS:-(none: the default thread count)}"
  echo "bench commit	$(git -C "$repo" rev-parse --short HEAD)"
  echo "nproc	$cores"
  echo "cpu	$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
  echo "memory	$(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "duckdb	$(cd "$PEERS_DIR" && node -p "require('@duckdb/node-api/package.json').version") (node $(node --version))"
  echo "runs	median of $RUNS after $WARMUP untimed, per program"
  # Other work on the machine slows every program: the load average says
  # how busy it was (the summary adds the one at the end).
  echo "load average at start	$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "outputs	$(dirname "$OUT_DIR") ($(df -T "$OUT_DIR" | awk 'NR == 2 { print $2 }'))"
} >"$info"
sed 's/\t/: /' "$info"
printf 'size\tworkload\tpinned\tprogram\tthreads\tstatus\twall_s\truns_s\trss_mb\tinput_bytes\trows\toutput_bytes\n' >"$results"

# measure NAME OUTPUT CMD...: WARMUP untimed runs, then RUNS timed ones, the
# output removed before each run (an existing file would be emptied on the
# clock) and kept after the last one for the checks. Sets m_status (ok,
# timeout, failed), m_wall (median s), m_runs and m_rss (largest peak, MB).
measure() {
  local name=$1 output=$2 i rc t0 t1 kb rss=0 walls=()
  shift 2
  m_status=ok m_wall=- m_rss=- m_runs=-
  for ((i = 1; i <= WARMUP + RUNS; i++)); do
    rm -f "$output"
    rc=0
    t0=$EPOCHREALTIME
    /usr/bin/time -f '%M' -o "$OUT_DIR/$name.time" timeout "$TIMEOUT" "$@" >"$OUT_DIR/$name.log" 2>&1 || rc=$?
    t1=$EPOCHREALTIME
    if [ "$rc" -eq 124 ]; then
      m_status=timeout m_wall=">$TIMEOUT"
      return 0
    elif [ "$rc" -ne 0 ]; then
      m_status=failed
      warn "$name failed (exit $rc): $(tail -n 2 "$OUT_DIR/$name.log" | tr '\n' ' ')"
      return 0
    fi
    [ "$i" -gt "$WARMUP" ] || continue
    walls+=("$(LC_ALL=C awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
    kb=$(tail -n 1 "$OUT_DIR/$name.time")
    if [ "$kb" -gt "$rss" ]; then rss=$kb; fi
  done
  m_wall=$(printf '%s\n' "${walls[@]}" | sort -g | sed -n "$(((RUNS + 1) / 2))p")
  m_runs=$(IFS=,; echo "${walls[*]}")
  m_rss=$(awk -v k="$rss" 'BEGIN { printf "%.0f", k * 1024 / 1e6 }')
}

# floor NAME BYTES INPUT...: iofloor's own clock, the median of RUNS runs.
floor() {
  local name=$1 bytes=$2 i t all=()
  shift 2
  m_status=ok m_wall=- m_runs=-
  for ((i = 1; i <= WARMUP + RUNS; i++)); do
    rm -f "$OUT_DIR/floor.out"
    t=$("${pin[@]}" "$tools/iofloor" "$OUT_DIR/floor.out" "$bytes" "$@" | cut -d' ' -f1) ||
      { m_status=failed; warn "$name: iofloor failed"; return 0; }
    [ "$i" -gt "$WARMUP" ] && all+=("$t")
  done
  rm -f "$OUT_DIR/floor.out"
  m_wall=$(printf '%s\n' "${all[@]}" | sort -g | sed -n "$(((RUNS + 1) / 2))p")
  m_runs=$(IFS=,; echo "${all[*]}")
}

# intact DIR ARGS SOURCE: the workload in DIR was made with these arguments
# by this generator, and its files still have the sizes it wrote.
intact() (
  grep -qxF "GEN_ARGS='$2'" "$1/meta.sh" 2>/dev/null || exit 1
  [ "$(cat "$1/source" 2>/dev/null)" = "$3" ] || exit 1
  # shellcheck source=/dev/null
  . "$1/meta.sh"
  [ "$(stat -c %s "$1/input.txt")" = "$INPUT_BYTES" ] || exit 1
  read -ra ts <<<"$TABLES"
  total=0
  for t in "${ts[@]}"; do total=$((total + $(stat -c %s "$1/$t.csv"))); done
  # shellcheck disable=SC2153 # from meta.sh
  [ "$total" = "$CSV_BYTES" ]
)

# record PROGRAM THREADS INPUT_BYTES ROWS OUTPUT_BYTES [STATUS]
record() {
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$size" "$w" "$pinned" "$1" "$2" \
    "${6:-$m_status}" "$m_wall" "$m_runs" "${m_rss:--}" "$3" "$4" "$5" >>"$results"
}

for size in $SIZES; do
  for w in "$@"; do
    dir=$ROOT/duckdb/x$size/$w
    [ "$size" = smoke ] && dir=$ROOT/duckdb/smoke/$w
    args="--shape $w --rows $(rows "$size" "$w") --seed 1 --out $dir"
    src=$(md5sum <"$here/workloads.cc" | cut -c1-12)
    if ! intact "$dir" "$args" "$src"; then
      rm -rf "$dir"
      mkdir -p "$dir"
      # shellcheck disable=SC2086
      "$tools/workloads" $args || die "cannot make $dir"
      echo "$src" >"$dir/source"
    fi
    # shellcheck source=/dev/null
    . "$dir/meta.sh"
    read -ra join_order <<<"$TABLES"
    # shellcheck disable=SC2153 # from meta.sh
    read -ra file_order <<<"$FILE_ORDER"
    duck_csvs=() nj_csvs=()
    for t in "${join_order[@]}"; do duck_csvs+=("$dir/$t.csv"); done
    for t in "${file_order[@]}"; do nj_csvs+=("$dir/$t.csv"); done
    # shellcheck disable=SC2153 # from meta.sh
    echo "== $w ($size): $TABLES joined on $JOIN_KEYS; $EXPECTED_ROWS result rows;" \
      "input $((INPUT_BYTES / 1000000)) MB, CSV $((CSV_BYTES / 1000000)) MB; load average $(cut -d' ' -f1-3 /proc/loadavg)"

    for pinned in $PINNED; do
      pin=()
      threads=(1 2 "$cores")
      if [ "$pinned" = yes ]; then pin=(taskset -c "0,1"); threads=(1 2); fi
      # One thread count once only (on a machine of one or two cores).
      mapfile -t threads < <(printf '%s\n' "${threads[@]}" | sort -n -u)
      if [ "$pinned" = yes ]; then echo "   pinned to cores 0 and 1:"; else echo "   every core:"; fi

      text_out=$OUT_DIR/natjoin.txt
      measure natjoin-text "$text_out" "${pin[@]}" "$TOOL" "${natjoin_args[@]}" "$dir/input.txt" "$text_out"
      text_seq=- text_set=- text_bytes=-
      rows=-
      if [ "$m_status" = ok ]; then
        text_bytes=$(stat -c %s "$text_out")
        cmp -s -n "$INPUT_BYTES" "$dir/input.txt" "$text_out" ||
          { warn "$w: natjoin's output does not begin with a copy of input.txt"; m_status=wrong; }
        head2=$(tail -c +"$((INPUT_BYTES + 1))" "$text_out" | head -n 2 | tr '\n' '|') || true
        [ "$head2" = "|$RESULT_HEADER|" ] ||
          { warn "$w: after the copy natjoin wrote '$head2', not an empty line and $RESULT_HEADER"; m_status=wrong; }
        read -r rows text_set text_seq < <("$tools/rowdigest" "$text_out" "$INPUT_BYTES" 2)
        [ "$rows" = "$EXPECTED_ROWS" ] || { warn "$w: natjoin gave $rows rows, not $EXPECTED_ROWS"; m_status=wrong; }
      fi
      rm -f "$text_out"
      record natjoin-text "$nj_label" "$INPUT_BYTES" "$rows" "$text_bytes"

      csv_out=$OUT_DIR/natjoin.csv
      measure natjoin-csv "$csv_out" "${pin[@]}" "$TOOL" --csv "${natjoin_args[@]}" -o "$csv_out" "${nj_csvs[@]}"
      csv_set=- csv_bytes=-
      rows=-
      if [ "$m_status" = ok ]; then
        csv_bytes=$(stat -c %s "$csv_out")
        [ "$(head -n 1 "$csv_out")" = "$COLUMNS" ] ||
          { warn "$w: natjoin --csv's header is not $COLUMNS"; m_status=wrong; }
        read -r rows csv_set csv_seq < <("$tools/rowdigest" "$csv_out" 0 1)
        [ "$rows" = "$EXPECTED_ROWS" ] || { warn "$w: natjoin --csv gave $rows rows, not $EXPECTED_ROWS"; m_status=wrong; }
        [ "$text_seq" = - ] || [ "$csv_seq" = "$text_seq" ] ||
          { warn "$w: natjoin --csv's rows are not the text mode's, in its order"; m_status=wrong; }
      fi
      rm -f "$csv_out"
      record natjoin-csv "$nj_label" "$CSV_BYTES" "$rows" "$csv_bytes"
      ref_set=$text_set
      [ "$ref_set" != - ] || ref_set=$csv_set

      duck_bytes=-
      for t in "${threads[@]}"; do
        duck_out=$OUT_DIR/duckdb.csv
        measure "duckdb-$t" "$duck_out" "${pin[@]}" node "$PEERS_DIR/duckdb_join.mjs" "$t" "$duck_out" \
          "$COLUMNS" "${duck_csvs[@]}"
        rows=- bytes=-
        if [ "$m_status" = ok ]; then
          bytes=$(stat -c %s "$duck_out")
          duck_bytes=$bytes
          [ "$(head -n 1 "$duck_out" | tr -d '\r')" = "$COLUMNS" ] ||
            { warn "$w: DuckDB's header is not $COLUMNS"; m_status=wrong; }
          read -r rows set _ < <("$tools/rowdigest" "$duck_out" 0 1)
          [ "$rows" = "$EXPECTED_ROWS" ] || { warn "$w: DuckDB (threads=$t) gave $rows rows, not $EXPECTED_ROWS"; m_status=wrong; }
          [ "$ref_set" = - ] || [ "$set" = "$ref_set" ] ||
            { warn "$w: DuckDB's rows (threads=$t) are not natjoin's"; m_status=wrong; }
        fi
        rm -f "$duck_out"
        record duckdb "$t" "$CSV_BYTES" "$rows" "$bytes"
      done

      # The floors write as many bytes as natjoin did, or, where it failed,
      # the copy of the input and DuckDB's result.
      floor_threads=$cores
      [ "$pinned" = no ] || floor_threads=2
      if [ "$text_bytes" = - ] && [ "$duck_bytes" != - ]; then text_bytes=$((INPUT_BYTES + 1 + duck_bytes)); fi
      [ "$csv_bytes" != - ] || csv_bytes=$duck_bytes
      for mode in text csv; do
        m_rss=-
        if [ "$mode" = text ]; then bytes=$text_bytes in_bytes=$INPUT_BYTES inputs=("$dir/input.txt")
        else bytes=$csv_bytes in_bytes=$CSV_BYTES inputs=("${nj_csvs[@]}"); fi
        if [ "$bytes" = - ]; then
          m_wall=- m_runs=-
          record "floor-$mode" "$floor_threads" "$in_bytes" - - "skipped: no output size"
          continue
        fi
        floor "floor-$mode" "$bytes" "${inputs[@]}"
        record "floor-$mode" "$floor_threads" "$in_bytes" - "$bytes"
      done
      awk -F'\t' -v s="$size" -v w="$w" -v p="$pinned" '$1 == s && $2 == w && $3 == p {
        printf "     %-12s %-7s %-7s %8s s %6s MB  (%s)\n", $4, $5, $6, $7, $9, $8 }' "$results"
    done
  done
done

echo "load average at end	$(cut -d' ' -f1-3 /proc/loadavg)" >>"$info"
echo
python3 "$here/duckdb_summary.py" "$results"
echo "results: $results"
[ "$warnings" -eq 0 ] || { echo "$warnings warning(s)" >&2; exit 1; }

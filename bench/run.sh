#!/usr/bin/env bash
# Builds the release binary and measures it beside the peer programs on the
# standard join workloads of ../shared/bench (run-all.sh, gen.py, peers.sh).
#
# usage: bench/run.sh                  all five workloads, through run-all.sh
#        bench/run.sh SHAPE...         only these workloads (pair fanout chain
#                                      cross wide), through peers.sh directly
#        bench/run.sh --scaling [SHAPE...]
#                                      natjoin alone at the standard size and at
#                                      twice the rows: prints the time and peak
#                                      RSS ratios (no peers)
#        bench/run.sh --micro [ARGS]   builds and runs the micro-benchmarks,
#                                      passing ARGS to each
# env:   ROOT=/tmp/joinbench   where the workloads and results go (keep it off
#                              the repository)
#        SMOKE=1               tiny workloads, one run each (as run-all.sh)
#        RUNS, TIMEOUT, PEERS  passed on to peers.sh (PEERS=duckdb-1t: quicker)
#        SHARED_BENCH          the folder holding run-all.sh (default
#                              ../shared/bench beside the repository)
#        TOOL                  measure this binary instead of building one
#        COMMIT                build this commit (e.g. HEAD) from a clean copy
#                              of its files in ROOT/src-<commit> instead of
#                              the working tree, which may hold edits
#        BUILD_DIR             default build/bench-release in the repository
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SHARED_BENCH=${SHARED_BENCH:-$repo/../shared/bench}
SHARED_BENCH=$(cd "$SHARED_BENCH" && pwd)
ROOT=${ROOT:-/tmp/joinbench}
BUILD_DIR=${BUILD_DIR:-$repo/build/bench-release}
die() { echo "bench/run.sh: $*" >&2; exit 2; }
[ -x "$SHARED_BENCH/run-all.sh" ] || die "$SHARED_BENCH/run-all.sh not found: set SHARED_BENCH"

# The sizes run-all.sh uses (rows per joined table), standard and smoke.
std_rows() {
  case $1 in
    pair) echo 2000000 ;; fanout) echo 200000 ;; chain) echo 500000 ;;
    cross) echo 3000 ;; wide) echo 1000000 ;; *) return 1 ;;
  esac
}
smoke_rows() {
  case $1 in
    pair) echo 200 ;; fanout) echo 100 ;; chain) echo 50 ;;
    cross) echo 30 ;; wide) echo 100 ;; *) return 1 ;;
  esac
}
all_shapes=(pair fanout chain cross wide)
rows_for() {
  if [ "${SMOKE:-}" = 1 ]; then smoke_rows "$1"; else std_rows "$1"; fi ||
    die "unknown workload '$1' (one of: ${all_shapes[*]})"
}

build() { # TARGET...
  cmake -S "$repo" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DNATJOIN_BUILD_TESTS=OFF "${extra_cmake[@]}" >/dev/null
  cmake --build "$BUILD_DIR" --target "$@" >/dev/null
}
extra_cmake=()

peers_missing() {
  local c
  for c in sqlite3 mlr hyperfine node; do command -v "$c" >/dev/null || return 0; done
  [ -x /usr/bin/time ] || return 0
  /usr/bin/python3 -c 'import pandas' 2>/dev/null || return 0
  [ -d "${PEERS_DIR:-/tmp/natjoin-peers}/node_modules/@duckdb/node-api" ] || return 0
  return 1
}

# gen DIR SHAPE ROWS: make a workload as run-all.sh does, reusing one made
# with the same arguments.
gen() {
  local dir=$1 args="--shape $2 --rows $3 --seed 1 --out $1"
  if ! grep -qxF "GEN_ARGS='$args'" "$dir/meta.sh" 2>/dev/null; then
    rm -rf "$dir"
    # shellcheck disable=SC2086
    python3 "$SHARED_BENCH/gen.py" $args
  fi
}

mode=all
if [ $# -gt 0 ]; then
  case $1 in
    --scaling) mode=scaling; shift ;;
    --micro) mode=micro; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) die "unknown option '$1' (see --help)" ;;
    *) mode=some ;;
  esac
fi

if [ "$mode" = micro ]; then
  extra_cmake=(-DNATJOIN_BUILD_BENCHMARKS=ON)
  build reader_bench join_bench writer_bench
  for b in reader_bench join_bench writer_bench; do "$BUILD_DIR/bench/$b" "$@"; done
  exit 0
fi

if [ -n "${TOOL:-}" ]; then
  echo "measuring $TOOL"
elif [ -n "${COMMIT:-}" ]; then
  sha=$(git -C "$repo" rev-parse --short "$COMMIT^{commit}")
  src=$ROOT/src-$sha
  if [ ! -f "$src/CMakeLists.txt" ]; then
    mkdir -p "$src"
    git -C "$repo" archive "$sha" | tar -x -C "$src"
  fi
  repo=$src BUILD_DIR=$src/build/bench-release
  build natjoin
  TOOL=$BUILD_DIR/natjoin
  echo "measuring $TOOL (commit $sha)"
else
  build natjoin
  TOOL=$BUILD_DIR/natjoin
  echo "measuring $TOOL (working tree at $(git -C "$repo" rev-parse --short HEAD)$(
    git -C "$repo" diff --quiet HEAD -- src CMakeLists.txt || echo ', src modified'))"
fi
export TOOL

if [ "$mode" = all ]; then
  peers_missing && "$SHARED_BENCH/install-peers.sh"
  exec "$SHARED_BENCH/run-all.sh" "$ROOT"
fi

if [ "$mode" = some ]; then
  peers_missing && "$SHARED_BENCH/install-peers.sh"
  [ "${SMOKE:-}" = 1 ] && export RUNS=1
  failed=0
  for shape in "$@"; do
    rows=$(rows_for "$shape")
    gen "$ROOT/$shape" "$shape" "$rows"
    "$SHARED_BENCH/peers.sh" "$ROOT/$shape" || failed=1
    echo
  done
  exit "$failed"
fi

# --scaling: natjoin alone on each workload at its size and at twice the rows.
# Each size runs RUNS times (median wall time, largest peak RSS); the output
# is checked as peers.sh checks it, except for the row digest.
RUNS=${RUNS:-3}
[ "${SMOKE:-}" = 1 ] && RUNS=1
[ $# -gt 0 ] || set -- "${all_shapes[@]}"
[ -x /usr/bin/time ] || "$SHARED_BENCH/install-peers.sh"

# measure DIR: sets wall and cpu (median s; cpu is user + system time, which
# other programs running beside it disturb less), rss (largest, KB); checks
# the output.
measure() {
  local dir=$1 i w m u s walls=() cpus=() out=$1/out/scaling.txt
  rss=0
  mkdir -p "$dir/out"
  for ((i = 1; i <= RUNS; i++)); do
    /usr/bin/time -f '%e %M %U %S' -o "$dir/out/scaling.time" "$TOOL" "$dir/input.txt" "$out" >/dev/null ||
      die "$TOOL failed on $dir"
    read -r w m u s < <(tail -n 1 "$dir/out/scaling.time")
    walls+=("$w")
    cpus+=("$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')")
    if [ "$m" -gt "$rss" ]; then rss=$m; fi
  done
  wall=$(printf '%s\n' "${walls[@]}" | sort -g | sed -n "$(((RUNS + 1) / 2))p")
  cpu=$(printf '%s\n' "${cpus[@]}" | sort -g | sed -n "$(((RUNS + 1) / 2))p")
  (
    # shellcheck source=/dev/null
    . "$dir/meta.sh"
    cmp -s -n "$INPUT_BYTES" "$dir/input.txt" "$out" || echo "WARNING: $dir: output does not begin with a copy of the input" >&2
    head2=$(tail -c +"$((INPUT_BYTES + 1))" "$out" | head -n 2 | tr '\n' '|') || true
    [ "$head2" = "|$RESULT_HEADER|" ] || echo "WARNING: $dir: got '$head2' after the copy" >&2
    rows=$(($(tail -c +"$((INPUT_BYTES + 1))" "$out" | wc -l) - 2))
    [ "$rows" = "$EXPECTED_ROWS" ] || echo "WARNING: $dir: $rows result rows, expected $EXPECTED_ROWS" >&2
  )
  bytes=$(stat -c %s "$out")  # input copy plus result: what the run moves
  rm -f "$out"
}

printf '%-7s %9s %9s %8s %8s %8s | %7s %7s %7s %7s\n' workload rows out_MB wall_s cpu_s rss_MB \
  bytes_x time_x cpu_x rss_x
for shape in "$@"; do
  rows=$(rows_for "$shape")
  for k in 1 2; do
    n=$((rows * k))
    d=$ROOT/$shape
    [ "$k" = 1 ] || d=$ROOT/scaling-x2/$shape
    gen "$d" "$shape" "$n" >/dev/null
    measure "$d"
    awk -v s="$shape" -v n="$n" -v b="$bytes" -v w="$wall" -v c="$cpu" -v r="$rss" \
      'BEGIN { printf "%-7s %9s %9.1f %8s %8s %8.0f", s, n, b / 1e6, w, c, r * 1024 / 1e6 }'
    if [ "$k" = 1 ]; then
      b1=$bytes w1=$wall c1=$cpu r1=$rss
      echo
    else
      awk -v b1="$b1" -v b2="$bytes" -v w1="$w1" -v w2="$wall" -v c1="$c1" -v c2="$cpu" \
        -v r1="$r1" -v r2="$rss" 'function x(a, b) { return a > 0 ? sprintf("%.2f", b / a) : "-" }
        BEGIN { printf " | %7.2f %7s %7s %7.2f\n", b2 / b1, x(w1, w2), x(c1, c2), r2 / r1 }'
    fi
  done
done
echo "bytes_x: output bytes (input copy + result) at twice the rows over the standard size;"
echo "time_x, cpu_x, rss_x: the same ratio for the median wall time, the median"
echo "user + system time and the peak RSS."

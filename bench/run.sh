#!/usr/bin/env bash
# Builds natjoin in release mode and measures it on the five standard
# workloads beside the peer programs, or beside another build of itself.
# Everything it needs is in bench/: gen.py makes the workloads, measure.sh
# runs and checks one workload, install-peers.sh installs the peers (run
# on demand), summary.py prints the tables, chart.py draws the chart.
#
# usage: bench/run.sh                  all five workloads with every peer;
#                                      ends with the tables of README.md
#        bench/run.sh SHAPE...         only these workloads (pair fanout
#                                      chain cross wide)
#        BASE=REV bench/run.sh --compare [SHAPE...]
#                                      natjoin at REV (A) beside natjoin at
#                                      COMMIT, default HEAD (B), both built
#                                      from clean copies, run in turns: per
#                                      workload the median wall time and the
#                                      peak RSS of each and B/A
#        bench/run.sh --scaling [SHAPE...]
#                                      natjoin alone at the standard size and
#                                      at twice the rows: the time and peak
#                                      RSS ratios (no peers)
#        bench/run.sh --micro [ARGS]   builds and runs the micro-benchmarks,
#                                      passing ARGS to each
#        bench/run.sh --duckdb [WORKLOAD...]
#                                      natjoin beside DuckDB at 1, 2 and all
#                                      threads, at the standard sizes and ten
#                                      times them, text and CSV mode, every
#                                      core and two: bench/duckdb_run.sh
#                                      (see its --help for the workloads and
#                                      its settings, SIZES, PINNED,
#                                      NATJOIN_ARGS, ...)
# env:   ROOT=/tmp/joinbench   where the workloads, clean copies and results
#                              go (keep it off the repository)
#        SMOKE=1               tiny workloads, one run each, no warm-up: checks
#                              in seconds that every program runs and agrees
#        RUNS                  timed runs per program (default 3; --compare
#                              10 of each build; --scaling 3)
#        WARMUP                untimed runs before the timed ones (default 1)
#        TIMEOUT, PEERS        passed on to measure.sh (PEERS=duckdb-1t: one
#                              peer only; PEERS= none)
#        TOOL                  measure this binary instead of building one
#                              (--compare: the B side)
#        COMMIT                build this commit (e.g. HEAD) from a clean copy
#                              of its files in ROOT/src-<commit> instead of
#                              the working tree, which may hold edits
#        BASE                  --compare: the A side, a commit or a binary
#        BUILD_DIR             default build/bench-release in the repository
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=$repo/bench
ROOT=${ROOT:-/tmp/joinbench}
BUILD_DIR=${BUILD_DIR:-$repo/build/bench-release}
die() { echo "bench/run.sh: $*" >&2; exit 2; }

# Rows per joined table, standard and smoke.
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
# The folder of a workload: smoke ones apart, so that a smoke run never
# throws away the standard workloads (which take a minute to make).
workdir() { if [ "${SMOKE:-}" = 1 ]; then echo "$ROOT/smoke/$1"; else echo "$ROOT/$1"; fi; }

# build SRC BUILD_DIR TARGET...
build() {
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DNATJOIN_BUILD_TESTS=OFF "${extra_cmake[@]}" >/dev/null
  cmake --build "$2" --target "${@:3}" >/dev/null
}
extra_cmake=()

# build_commit REV: builds natjoin from a clean copy of REV's files in
# ROOT/src-<sha>; prints the binary's path.
build_commit() {
  local sha src
  sha=$(git -C "$repo" rev-parse --short "$1^{commit}") || die "no commit '$1'"
  src=$ROOT/src-$sha
  if [ ! -f "$src/CMakeLists.txt" ]; then
    rm -rf "$src"
    mkdir -p "$src"
    git -C "$repo" archive "$sha" | tar -x -C "$src"
  fi
  build "$src" "$src/build/bench-release" natjoin
  echo "$src/build/bench-release/natjoin"
}

peers_missing() {
  local c
  for c in sqlite3 hyperfine node; do command -v "$c" >/dev/null || return 0; done
  [ -x /usr/bin/time ] || return 0
  [ -d "${PEERS_DIR:-/tmp/natjoin-peers}/node_modules/@duckdb/node-api" ] || return 0
  return 1
}

# gen DIR SHAPE ROWS: makes a workload, or keeps the one made with the same
# arguments.
gen() {
  local args="--shape $2 --rows $3 --seed 1 --out $1"
  if ! grep -qxF "GEN_ARGS='$args'" "$1/meta.sh" 2>/dev/null ||
    ! grep -qxF "# written by bench/gen.py" "$1/meta.sh"; then
    rm -rf "$1"
    # shellcheck disable=SC2086
    python3 "$bench/gen.py" $args
  fi
}

median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }
# seconds A B: B - A, both $EPOCHREALTIME readings.
seconds() { LC_ALL=C awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", b - a }'; }

# check DIR OUT: the output is the input, then an empty line, the result
# header and the expected number of rows. Prints a WARNING line for each
# failure and fails after them.
check() {
  (
    # shellcheck source=/dev/null
    . "$1/meta.sh"
    ok=0
    cmp -s -n "$INPUT_BYTES" "$1/input.txt" "$2" ||
      { echo "WARNING: $1: the output does not begin with a copy of the input" >&2; ok=1; }
    head2=$(tail -c +"$((INPUT_BYTES + 1))" "$2" | head -n 2 | tr '\n' '|') || true
    [ "$head2" = "|$RESULT_HEADER|" ] ||
      { echo "WARNING: $1: got '$head2' after the copy" >&2; ok=1; }
    rows=$(($(tail -c +"$((INPUT_BYTES + 1))" "$2" | wc -l) - 2))
    [ "$rows" = "$EXPECTED_ROWS" ] ||
      { echo "WARNING: $1: $rows result rows, expected $EXPECTED_ROWS" >&2; ok=1; }
    exit "$ok"
  )
}

mode=all
if [ $# -gt 0 ]; then
  case $1 in
    --scaling) mode=scaling; shift ;;
    --micro) mode=micro; shift ;;
    --compare) mode=compare; shift ;;
    --duckdb) mode=duckdb; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) die "unknown option '$1' (see --help)" ;;
    *) mode=some ;;
  esac
fi
for shape in "$@"; do [ "$mode" = micro ] || [ "$mode" = duckdb ] || rows_for "$shape" >/dev/null; done

if [ "$mode" = micro ]; then
  extra_cmake=(-DNATJOIN_BUILD_BENCHMARKS=ON)
  micro=()
  for f in "$bench"/*_bench.cc; do micro+=("$(basename "$f" .cc)"); done
  build "$repo" "$BUILD_DIR" "${micro[@]}"
  for b in "${micro[@]}"; do "$BUILD_DIR/bench/$b" "$@"; done
  exit 0
fi

if [ "$mode" = compare ]; then
  # natjoin A (BASE) and B (COMMIT or TOOL) on each workload: WARMUP untimed
  # runs of each, then RUNS runs of each in strict turns A B A B ..., so that
  # each timed run follows a run of the other build on the same workload and
  # whatever else the machine does falls on both alike.
  [ -n "${BASE:-}" ] || die "--compare needs BASE=<commit or binary> (the A side)"
  RUNS=${RUNS:-10}
  WARMUP=${WARMUP:-1}
  [ "${SMOKE:-}" = 1 ] && RUNS=1 WARMUP=0
  [[ $RUNS =~ ^[1-9][0-9]*$ && $WARMUP =~ ^[0-9]+$ ]] || die "RUNS and WARMUP must be whole numbers"
  [ -x /usr/bin/time ] || "$bench/install-peers.sh"
  side() { # REV-OR-BINARY: prints the binary and a label
    if [ -f "$1" ] && [ -x "$1" ]; then
      printf '%s\t%s\n' "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")" "$1"
    else
      printf '%s\t%s\n' "$(build_commit "$1")" "$(git -C "$repo" rev-parse --short "$1^{commit}")"
    fi
  }
  IFS=$'\t' read -r bin_a label_a < <(side "$BASE")
  IFS=$'\t' read -r bin_b label_b < <(side "${TOOL:-${COMMIT:-HEAD}}")
  if [ -z "$bin_a" ] || [ -z "$bin_b" ]; then die "could not build both sides"; fi
  echo "A: $bin_a ($label_a)"
  echo "B: $bin_b ($label_b)"
  echo "$RUNS timed runs of each in turns after $WARMUP untimed of each. wall: median (min-max) s;"
  echo "cpu: median user + system s (GNU time, to 10 ms; less disturbed by other work than the wall"
  echo "time); rss: largest peak MB; B/A: B's over A's. The median of an even count is the mean of"
  echo "the middle two."
  [ $# -gt 0 ] || set -- "${all_shapes[@]}"
  failed=0
  printf '%-7s %6s | %-21s %-21s %6s | %5s %5s %6s | %5s %5s %6s\n' workload in_MB "A wall" "B wall" \
    "B/A" A_cpu B_cpu "B/A" A_rss B_rss "B/A"
  for shape in "$@"; do
    d=$(workdir "$shape")
    gen "$d" "$shape" "$(rows_for "$shape")" >/dev/null
    mkdir -p "$d/out"
    bins=("$bin_a" "$bin_b")
    walls0=() walls1=() cpus0=() cpus1=() rss=(0 0)
    for ((j = 0; j < WARMUP; j++)); do
      for k in 0 1; do "${bins[k]}" "$d/input.txt" "$d/out/compare-$k.txt" >/dev/null || die "${bins[k]} failed on $d"; done
    done
    for ((i = 1; i <= RUNS; i++)); do
      for k in 0 1; do
        t0=$EPOCHREALTIME
        /usr/bin/time -f '%M %U %S' -o "$d/out/compare.time" \
          "${bins[k]}" "$d/input.txt" "$d/out/compare-$k.txt" >/dev/null || die "${bins[k]} failed on $d"
        t1=$EPOCHREALTIME
        w=$(seconds "$t0" "$t1")
        read -r m u sy < <(tail -n 1 "$d/out/compare.time")
        c=$(LC_ALL=C awk -v u="$u" -v s="$sy" 'BEGIN { printf "%.2f", u + s }')
        if [ "$k" = 0 ]; then walls0+=("$w") cpus0+=("$c"); else walls1+=("$w") cpus1+=("$c"); fi
        if [ "$m" -gt "${rss[k]}" ]; then rss[k]=$m; fi
      done
    done
    # Both builds must write the same bytes, and those bytes the right ones.
    check "$d" "$d/out/compare-0.txt" || failed=1
    cmp -s "$d/out/compare-0.txt" "$d/out/compare-1.txt" ||
      { echo "WARNING: $d: A's and B's outputs differ" >&2; failed=1; }
    rm -f "$d/out/compare-0.txt" "$d/out/compare-1.txt"
    printf 'A wall\t%s\nB wall\t%s\nA cpu\t%s\nB cpu\t%s\n' "${walls0[*]}" "${walls1[*]}" \
      "${cpus0[*]}" "${cpus1[*]}" >"$d/out/compare.tsv"
    # shellcheck source=/dev/null
    in_b=$(. "$d/meta.sh" && echo "$INPUT_BYTES")
    LC_ALL=C awk -v s="$shape" -v ib="$in_b" -v a="${walls0[*]}" -v b="${walls1[*]}" \
      -v ca="${cpus0[*]}" -v cb="${cpus1[*]}" -v ra="${rss[0]}" -v rb="${rss[1]}" '
      function sorted(text, v,   n, i, j, t) {
        n = split(text, v, " ")
        for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
        return n
      }
      function median(v, n) { return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }
      BEGIN {
        na = sorted(a, va); nb = sorted(b, vb); am = median(va, na); bm = median(vb, nb)
        n = sorted(ca, wa); n = sorted(cb, wb); cam = median(wa, n); cbm = median(wb, n)
        printf "%-7s %6.1f | %-21s %-21s %6.3f | %5.2f %5.2f %6s | %5.0f %5.0f %6.3f\n", s, ib / 1e6,
          sprintf("%.3f (%.3f-%.3f)", am, va[1], va[na]), sprintf("%.3f (%.3f-%.3f)", bm, vb[1], vb[nb]),
          bm / am, cam, cbm, (cam > 0 ? sprintf("%.3f", cbm / cam) : "-"),
          ra * 1024 / 1e6, rb * 1024 / 1e6, rb / ra
      }'
  done
  echo "each run's times: $(dirname "$(workdir pair)")/<shape>/out/compare.tsv"
  exit "$failed"
fi

if [ -n "${TOOL:-}" ]; then
  echo "measuring $TOOL"
elif [ -n "${COMMIT:-}" ]; then
  TOOL=$(build_commit "$COMMIT")
  echo "measuring $TOOL (commit $(git -C "$repo" rev-parse --short "$COMMIT^{commit}"))"
else
  build "$repo" "$BUILD_DIR" natjoin
  TOOL=$BUILD_DIR/natjoin
  echo "measuring $TOOL (working tree at $(git -C "$repo" rev-parse --short HEAD)$(
    git -C "$repo" diff --quiet HEAD -- src CMakeLists.txt || echo ', src modified'))"
fi
export TOOL

if [ "$mode" = duckdb ]; then
  exec "$bench/duckdb_run.sh" "$@"
fi

if [ "$mode" = all ] || [ "$mode" = some ]; then
  if peers_missing; then "$bench/install-peers.sh"; fi
  if [ "${SMOKE:-}" = 1 ]; then export RUNS=1 WARMUP=0; fi
  [ $# -gt 0 ] || set -- "${all_shapes[@]}"
  failed=0
  for shape in "$@"; do
    d=$(workdir "$shape")
    gen "$d" "$shape" "$(rows_for "$shape")"
    "$bench/measure.sh" "$d" || failed=1
    echo
  done
  if [ "$mode" = all ]; then
    python3 "$bench/summary.py" "$(dirname "$(workdir pair)")"
  fi
  [ "$failed" = 0 ] || echo "bench/run.sh: some workloads gave warnings (see above)" >&2
  exit "$failed"
fi

# --scaling: natjoin alone on each workload at its size and at twice the rows,
# beside a copy floor: `cat` of a file of the same bytes as natjoin's output
# (the input copy and the result) into one output file, as measure.sh's
# cat-floor copies the input and a result-sized file. The floor shows how
# the machine's own cost of writing a file and taking fresh memory grows
# with the size. The two sizes run in turns, RUNS times each, so that a
# change in what else the machine runs falls on both alike; each gives its
# median wall time (to the microsecond, from the shell's clock), its median
# user and system times (to 10 ms, from /usr/bin/time; programs running
# beside it disturb them less; the system time includes the kernel's
# page-cache work for the output file, which varies a lot from run to run),
# its largest peak RSS and the floor's median wall time. The first timed
# run's output is checked (the copy, the header, the row count), and is
# then the floor's source.
#
# Each timed run, natjoin's and the floor's, follows WARMUP untimed runs of
# the same command (default 1). On a virtual machine that hands freed
# memory back to its host, memory that a run takes beyond what the run
# before it freed costs far more than memory taken again: without the
# warm-up, every run at twice the rows follows a run at the standard size,
# and pays for half its memory at that price, while every standard run
# follows a larger one. WARMUP=0 measures that way.
RUNS=${RUNS:-3}
WARMUP=${WARMUP:-1}
[[ $WARMUP =~ ^[0-9]+$ ]] || die "WARMUP must be a whole number"
[ "${SMOKE:-}" = 1 ] && RUNS=1 WARMUP=0
[ $# -gt 0 ] || set -- "${all_shapes[@]}"
[ -x /usr/bin/time ] || "$bench/install-peers.sh"
failed=0

printf '%-7s %9s %8s %7s %7s %7s %7s %7s | %7s %7s %7s %7s %7s %7s\n' workload rows out_MB \
  wall_s user_s sys_s rss_MB floor_s bytes_x wall_x user_x sys_x rss_x floor_x
for shape in "$@"; do
  rows=$(rows_for "$shape")
  dirs=("$(workdir "$shape")" "$(dirname "$(workdir "$shape")")/scaling-x2/$shape")
  gen "${dirs[0]}" "$shape" "$rows" >/dev/null
  gen "${dirs[1]}" "$shape" "$((rows * 2))" >/dev/null
  for k in 0 1; do mkdir -p "${dirs[k]}/out"; done
  walls0=() walls1=() users0=() users1=() syss0=() syss1=() floors0=() floors1=() rss=(0 0) bytes=(0 0)
  for ((i = 1; i <= RUNS; i++)); do
    for k in 0 1; do
      d=${dirs[k]}
      for ((j = 0; j < WARMUP; j++)); do
        "$TOOL" "$d/input.txt" "$d/out/scaling.txt" >/dev/null || die "$TOOL failed on $d"
      done
      t0=$EPOCHREALTIME
      /usr/bin/time -f '%M %U %S' -o "$d/out/scaling.time" \
        "$TOOL" "$d/input.txt" "$d/out/scaling.txt" >/dev/null || die "$TOOL failed on $d"
      t1=$EPOCHREALTIME
      read -r m u sy < <(tail -n 1 "$d/out/scaling.time")
      w=$(seconds "$t0" "$t1")
      if [ "$i" = 1 ]; then
        # The first timed run's output, checked, is the floor's source.
        check "$d" "$d/out/scaling.txt" || failed=1
        bytes[k]=$(stat -c %s "$d/out/scaling.txt")  # the input copy and the result
        mv -f "$d/out/scaling.txt" "$d/out/floor-source.txt"
      else
        rm -f "$d/out/scaling.txt"
      fi
      for ((j = 0; j < WARMUP; j++)); do
        cat "$d/out/floor-source.txt" >"$d/out/floor.txt"
      done
      t0=$EPOCHREALTIME
      cat "$d/out/floor-source.txt" >"$d/out/floor.txt"
      t1=$EPOCHREALTIME
      f=$(seconds "$t0" "$t1")
      rm -f "$d/out/floor.txt"
      if [ "$k" = 0 ]; then
        walls0+=("$w") users0+=("$u") syss0+=("$sy") floors0+=("$f")
      else
        walls1+=("$w") users1+=("$u") syss1+=("$sy") floors1+=("$f")
      fi
      if [ "$m" -gt "${rss[k]}" ]; then rss[k]=$m; fi
    done
  done
  for k in 0 1; do rm -f "${dirs[k]}/out/floor-source.txt"; done
  wall=("$(median "${walls0[@]}")" "$(median "${walls1[@]}")")
  user=("$(median "${users0[@]}")" "$(median "${users1[@]}")")
  sys=("$(median "${syss0[@]}")" "$(median "${syss1[@]}")")
  floor=("$(median "${floors0[@]}")" "$(median "${floors1[@]}")")
  for k in 0 1; do
    awk -v s="$shape" -v n="$((rows * (k + 1)))" -v b="${bytes[k]}" -v w="${wall[k]}" \
      -v u="${user[k]}" -v y="${sys[k]}" -v r="${rss[k]}" -v f="${floor[k]}" \
      'BEGIN { printf "%-7s %9s %8.1f %7.3f %7s %7s %7.0f %7.3f", s, n, b / 1e6, w, u, y, r * 1024 / 1e6, f }'
    [ "$k" = 1 ] || { echo; continue; }
    awk -v b1="${bytes[0]}" -v b2="${bytes[1]}" -v w1="${wall[0]}" -v w2="${wall[1]}" \
      -v u1="${user[0]}" -v u2="${user[1]}" -v y1="${sys[0]}" -v y2="${sys[1]}" \
      -v r1="${rss[0]}" -v r2="${rss[1]}" -v f1="${floor[0]}" -v f2="${floor[1]}" \
      'function x(a, b) { return a > 0 ? sprintf("%.2f", b / a) : "-" }
      BEGIN { printf " | %7.2f %7s %7s %7s %7.2f %7s\n", b2 / b1, x(w1, w2), x(u1, u2), x(y1, y2), r2 / r1, x(f1, f2) }'
  done
done
echo "bytes_x: output bytes (input copy + result) at twice the rows over the standard size;"
echo "wall_x, user_x, sys_x, rss_x, floor_x: the same ratio for the median wall, user and"
echo "system times, the peak RSS and the copy floor's median wall time."
exit "$failed"

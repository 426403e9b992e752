#!/usr/bin/env bash
# natjoin --csv on the CSV files of the standard workloads (bench/gen.py
# writes one per joined table), beside natjoin's text mode on
# the same data (input.txt), DuckDB reading the same CSV files (every column
# as VARCHAR, NATURAL JOIN, result written as CSV; two threads), sqlite3
# importing them (.import --csv into an in-memory database, NATURAL JOIN,
# result written as CSV) and the copy floor (cat of the CSV files and of
# natjoin's result into a file). DuckDB runs bench/peers/duckdb_join.mjs
# (the peer bench/measure.sh runs too) with the @duckdb/node-api that
# bench/install-peers.sh installs in PEERS_DIR; sqlite3 runs through
# bench/peers/sqlite_join.sh.
#
# Each program runs once untimed, then RUNS times; a cell is the median wall
# time and the largest peak RSS (/usr/bin/time). Checked: natjoin --csv's
# rows are the text mode's result rows, line for line and in order (no
# value of these workloads needs quoting), its header is the workload's
# columns in order, its row count the expected one, and DuckDB's rows and
# sqlite3's are the same multiset as natjoin's.
#
# usage: bench/csv_run.sh [SHAPE...]     (default: pair fanout chain cross wide)
# env:   ROOT=/tmp/natjoin-csvbench  where the workloads and results go
#        RUNS=3                      timed runs per program
#        DIVIDE=1                    rows of every table divided by this (a
#                                    quick check of the script; use its own ROOT)
#        DUCKDB=0, SQLITE=0          leave DuckDB, or sqlite3, out
#        TOOL                        measure this binary instead of building one
#        PEERS_DIR                   as for bench/run.sh
#        SQLITE3=/usr/bin/sqlite3
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ROOT=${ROOT:-/tmp/natjoin-csvbench}
RUNS=${RUNS:-3}
DIVIDE=${DIVIDE:-1}
PEERS_DIR=${PEERS_DIR:-/tmp/natjoin-peers}
die() { echo "bench/csv_run.sh: $*" >&2; exit 2; }
[ -x /usr/bin/time ] || die "/usr/bin/time not found (Debian package time)"

rows_for() {
  local n
  case $1 in
    pair) n=2000000 ;; fanout) n=200000 ;; chain) n=500000 ;;
    cross) n=3000 ;; wide) n=1000000 ;; *) die "unknown workload '$1'" ;;
  esac
  echo $((n / DIVIDE > 0 ? n / DIVIDE : 1))
}

if [ -z "${TOOL:-}" ]; then
  build=$repo/build/bench-release
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNATJOIN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target natjoin >/dev/null
  TOOL=$build/natjoin
fi
duckdb=1
if [ "${DUCKDB:-1}" = 0 ] || [ ! -d "$PEERS_DIR/node_modules/@duckdb/node-api" ]; then
  duckdb=0
  echo "(DuckDB left out: DUCKDB=0, or not installed in $PEERS_DIR; see bench/install-peers.sh)" >&2
else
  # The peer runs beside its node_modules, as bench/install-peers.sh puts it.
  cmp -s "$repo/bench/peers/duckdb_join.mjs" "$PEERS_DIR/duckdb_join.mjs" ||
    cp "$repo/bench/peers/duckdb_join.mjs" "$PEERS_DIR/"
fi
SQLITE3=${SQLITE3:-/usr/bin/sqlite3}
export SQLITE3
sqlite=1
if [ "${SQLITE:-1}" = 0 ] || [ ! -x "$SQLITE3" ]; then
  sqlite=0
  echo "(sqlite3 left out: SQLITE=0, or no $SQLITE3; Debian package sqlite3)" >&2
fi

# measure NAME CMD: one untimed run, then RUNS timed ones; sets wall (median
# seconds, to 10 ms as /usr/bin/time gives them), walls (each) and rss (MB).
measure() {
  local name=$1 cmd=$2 i w m max=0 all=()
  bash -c "$cmd" >"$out/$name.log" 2>&1 || die "$name failed: $(tail -n 3 "$out/$name.log")"
  for ((i = 1; i <= RUNS; i++)); do
    /usr/bin/time -f '%e %M' -o "$out/$name.time" bash -c "$cmd" >"$out/$name.log" 2>&1 ||
      die "$name failed: $(tail -n 3 "$out/$name.log")"
    read -r w m <"$out/$name.time"
    all+=("$w")
    [ "$m" -gt "$max" ] && max=$m
  done
  walls=$(printf '%s\n' "${all[@]}" | paste -sd' ')
  wall=$(printf '%s\n' "${all[@]}" | sort -n | sed -n "$(((RUNS + 1) / 2))p")
  rss=$((max * 1024 / 1000000))
}

shapes=("$@")
[ ${#shapes[@]} -gt 0 ] || shapes=(pair fanout chain cross wide)
table="| workload | CSV input MB | result rows | result MB | natjoin --csv | natjoin text mode | duckdb | sqlite3 | cat-floor | --csv / duckdb | --csv / sqlite3 | --csv / cat-floor | --csv peak RSS / (2 x input + 32 MB) |
|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for shape in "${shapes[@]}"; do
  dir=$ROOT/$shape
  args="--shape $shape --rows $(rows_for "$shape") --seed 1 --out $dir"
  if ! grep -qxF "GEN_ARGS='$args'" "$dir/meta.sh" 2>/dev/null; then
    rm -rf "$dir"
    # shellcheck disable=SC2086
    python3 "$repo/bench/gen.py" $args >/dev/null
  fi
  # shellcheck disable=SC1091
  . "$dir/meta.sh"
  out=$dir/out
  mkdir -p "$out"
  read -ra tables <<<"$TABLES"
  csvs=()
  for t in "${tables[@]}"; do csvs+=("$dir/$t.csv"); done
  q() { printf '%q ' "$@"; }
  csv_bytes=$(cat "${csvs[@]}" | wc -c)

  measure csv "$(q "$TOOL" --csv "${csvs[@]}" -o "$out/csv.csv")"
  csv_wall=$wall csv_walls=$walls csv_rss=$rss
  measure text "$(q "$TOOL" "$dir/input.txt" "$out/text.txt")"
  text_wall=$wall text_walls=$walls text_rss=$rss
  duck_cell=- ratio=- duck_walls=-
  if [ "$duckdb" = 1 ]; then
    measure duckdb "$(q node "$PEERS_DIR/duckdb_join.mjs" 2 "$out/duckdb.csv" "$COLUMNS" "${csvs[@]}")"
    duck_cell="$wall s / $rss MB" duck_walls=$walls
    ratio=$(awk -v a="$csv_wall" -v b="$wall" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  fi
  sqlite_cell=- sqlite_ratio=- sqlite_walls=-
  if [ "$sqlite" = 1 ]; then
    measure sqlite "$(q "$repo/bench/peers/sqlite_join.sh" "$out/sqlite.csv" "$COLUMNS" "${csvs[@]}")"
    sqlite_cell="$wall s / $rss MB" sqlite_walls=$walls
    sqlite_ratio=$(awk -v a="$csv_wall" -v b="$wall" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  fi
  measure floor "$(q cat "${csvs[@]}" "$out/csv.csv") > $(q "$out/floor.csv")"
  floor_wall=$wall
  rm -f "$out/floor.csv"

  # The checks.
  [ "$(head -n 1 "$out/csv.csv")" = "$COLUMNS" ] || die "$shape: header $(head -n 1 "$out/csv.csv") is not $COLUMNS"
  rows=$(($(wc -l <"$out/csv.csv") - 1))
  [ "$rows" -eq "$EXPECTED_ROWS" ] || die "$shape: $rows rows, expected $EXPECTED_ROWS"
  awk -v h="$RESULT_HEADER" 'seen { print } $0 == h { seen = 1 }' "$out/text.txt" >"$out/text.rows"
  tail -n +2 "$out/csv.csv" | cmp -s - "$out/text.rows" ||
    die "$shape: the CSV rows differ from the text mode's result rows"
  # The peers' rows, as a multiset (their row order is their own).
  LC_ALL=C sort <(tail -n +2 "$out/csv.csv") >"$out/csv.sorted"
  if [ "$duckdb" = 1 ]; then
    LC_ALL=C sort <(tail -n +2 "$out/duckdb.csv") | cmp -s - "$out/csv.sorted" ||
      die "$shape: DuckDB's rows are not natjoin's"
  fi
  if [ "$sqlite" = 1 ]; then
    LC_ALL=C sort <(tail -n +2 "$out/sqlite.csv") | cmp -s - "$out/csv.sorted" ||
      die "$shape: sqlite3's rows are not natjoin's"
  fi
  rm -f "$out/csv.sorted"
  rm -f "$out/text.rows"

  result_bytes=$(stat -c %s "$out/csv.csv")
  echo "$shape: --csv $csv_walls; text $text_walls; duckdb $duck_walls; sqlite3 $sqlite_walls; cat-floor $floor_wall" >&2
  table+="
| $shape | $(awk -v b="$csv_bytes" 'BEGIN { printf "%.1f", b / 1e6 }') | $rows | $(awk -v b="$result_bytes" 'BEGIN { printf "%.1f", b / 1e6 }') | $csv_wall s / $csv_rss MB | $text_wall s / $text_rss MB | $duck_cell | $sqlite_cell | $floor_wall s | $ratio | $sqlite_ratio | $(awk -v a="$csv_wall" -v b="$floor_wall" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }') | $csv_rss / $((2 * csv_bytes / 1000000 + 32)) MB |"
  rm -f "$out/csv.csv" "$out/text.txt" "$out/duckdb.csv" "$out/sqlite.csv"
done
echo "$table"

#!/usr/bin/env bash
# Runs one workload made by bench/gen.py with natjoin and with the peer
# programs (sqlite3, DuckDB with two threads and with one, Miller, pandas),
# checks that they all give the same result, times two floors, prints a
# table and writes WORKDIR/out/results.tsv.
#
# usage: bench/measure.sh WORKDIR
# env:   TOOL=PATH     the natjoin binary (without it only the peers run)
#        RUNS=3        timed runs per program: median wall time, largest
#                      peak RSS
#        WARMUP=1      untimed runs of each program before its timed ones
#        TIMEOUT=120   seconds before a run is stopped (recorded as "> N")
#        PEERS="sqlite duckdb duckdb-1t mlr pandas"   the peers to run
#        PEERS_DIR=/tmp/natjoin-peers                where DuckDB for Node is
#
# Each program runs WARMUP untimed times, then RUNS timed times, one program
# after the other, natjoin last. The wall time is the shell's clock around
# the run (to the microsecond); the peak RSS is GNU time's (the largest
# single process). The peers read the joined tables' CSV files and write the
# result as CSV; natjoin reads input.txt and writes its copy and the result.
#
# Checks, each failure printed as a WARNING line (the exit status is then 1):
# every program's result has the expected row count and the same multiset of
# rows as the first program's; each peer's header row is COLUMNS; natjoin's
# output is exactly input.txt, an empty line, RESULT_HEADER and the rows.
#
# The floors (hyperfine, median of 3 runs after one untimed run): cat-floor
# copies input.txt and a result-sized file in blocks into one file, the
# least any program that writes natjoin's output pays; line-floor writes the
# same bytes with one write(2) per line.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
die() { echo "bench/measure.sh: $*" >&2; exit 2; }
warnings=0
warn() { echo "WARNING: $*" >&2; warnings=$((warnings + 1)); }

[ $# -eq 1 ] || die "usage: bench/measure.sh WORKDIR"
[ -f "$1/meta.sh" ] || die "$1/meta.sh not found: make the workload with bench/gen.py"
dir=$(cd "$1" && pwd)
# shellcheck source=/dev/null
. "$dir/meta.sh"
for v in SHAPE GEN_ARGS TABLES JOIN_KEYS COLUMNS RESULT_HEADER EXPECTED_ROWS INPUT_BYTES; do
  [ -n "${!v:-}" ] || die "$dir/meta.sh does not set $v: make the workload again"
done
RUNS=${RUNS:-3}
WARMUP=${WARMUP:-1}
TIMEOUT=${TIMEOUT:-120}
[[ $RUNS =~ ^[1-9][0-9]*$ && $WARMUP =~ ^[0-9]+$ && $TIMEOUT =~ ^[1-9][0-9]*$ ]] ||
  die "RUNS and TIMEOUT must be positive whole numbers, WARMUP a whole number"
PEERS=${PEERS-sqlite duckdb duckdb-1t mlr pandas}
PEERS_DIR=${PEERS_DIR:-/tmp/natjoin-peers}
[ -x /usr/bin/time ] || die "/usr/bin/time not found: run bench/install-peers.sh"
command -v hyperfine >/dev/null || die "hyperfine not found: run bench/install-peers.sh"

out=$dir/out
mkdir -p "$out"
# shellcheck disable=SC2153 # TABLES comes from meta.sh
read -ra tables <<<"$TABLES"
read -ra keys <<<"$JOIN_KEYS"
csvs=()
for t in "${tables[@]}"; do csvs+=("$dir/$t.csv"); done
q() { printf '%q' "$1"; }

# cmd_NAME prints the shell command that runs one program, or a reason why
# it cannot run (and fails).
cmd_sqlite() {
  command -v sqlite3 >/dev/null || { echo "sqlite3 not installed"; return 1; }
  local c f
  c="SQLITE3=$(q "$(command -v sqlite3)") $(q "$here/peers/sqlite_join.sh") $(q "$out/sqlite.csv") $COLUMNS"
  for f in "${csvs[@]}"; do c+=" $(q "$f")"; done
  echo "$c"
}

cmd_duckdb() { # THREADS NAME
  command -v node >/dev/null || { echo "node not installed"; return 1; }
  [ -d "$PEERS_DIR/node_modules/@duckdb/node-api" ] ||
    { echo "@duckdb/node-api not in $PEERS_DIR (run bench/install-peers.sh)"; return 1; }
  # The script must sit beside node_modules to find the package.
  cmp -s "$here/peers/duckdb_join.mjs" "$PEERS_DIR/duckdb_join.mjs" ||
    cp "$here/peers/duckdb_join.mjs" "$PEERS_DIR/"
  local c f
  c="node $(q "$PEERS_DIR/duckdb_join.mjs") $1 $(q "$out/$2.csv") $COLUMNS"
  for f in "${csvs[@]}"; do c+=" $(q "$f")"; done
  echo "$c"
}

cmd_mlr() {
  command -v mlr >/dev/null || { echo "mlr not installed"; return 1; }
  local i verbs=() s v
  for ((i = 1; i < ${#tables[@]}; i++)); do
    if [ "${keys[i - 1]}" = - ]; then
      # Miller has no cross join: join on a constant field on both sides.
      verbs+=("put '\$_k=1'" "join -j _k -f <(mlr --csv put '\$_k=1' $(q "${csvs[i]}"))")
    else
      verbs+=("join -j ${keys[i - 1]} -f $(q "${csvs[i]}")")
    fi
  done
  verbs+=("cut -o -f $COLUMNS")
  s=${verbs[0]}
  for v in "${verbs[@]:1}"; do s+=" then $v"; done
  echo "mlr --csv $s $(q "${csvs[0]}") > $(q "$out/mlr.csv")"
}

cmd_pandas() {
  /usr/bin/python3 -c 'import pandas' 2>/dev/null || { echo "python3-pandas not installed"; return 1; }
  local c f
  c="/usr/bin/python3 $(q "$here/peers/pandas_join.py") $(q "$out/pandas.csv") $COLUMNS"
  for f in "${csvs[@]}"; do c+=" $(q "$f")"; done
  echo "$c"
}

cmd_natjoin() {
  [ -x "$TOOL" ] || { echo "TOOL=$TOOL is not an executable file"; return 1; }
  echo "$(q "$TOOL") $(q "$dir/input.txt") $(q "$out/natjoin.txt")"
}

# measure NAME CMD: WARMUP untimed runs, then RUNS timed ones. Sets m_status
# (ok, timeout or failed: ...), m_wall (median s), m_runs (each run's wall
# time, comma-separated) and m_rss (largest peak RSS, MB).
measure() {
  local name=$1 cmd=$2 i rc t0 t1 kb rss=0 walls=()
  m_status=ok m_wall=- m_rss=- m_runs=-
  for ((i = 1; i <= WARMUP + RUNS; i++)); do
    rc=0
    t0=$EPOCHREALTIME
    /usr/bin/time -f '%M' -o "$out/$name.time" \
      timeout "$TIMEOUT" bash -c "$cmd" >"$out/$name.log" 2>&1 || rc=$?
    t1=$EPOCHREALTIME
    if [ "$rc" -eq 124 ]; then
      m_status=timeout m_wall="> $TIMEOUT"
      return 0
    elif [ "$rc" -ne 0 ]; then
      m_status="failed: exit $rc, see $out/$name.log"
      return 0
    fi
    [ "$i" -gt "$WARMUP" ] || continue
    walls+=("$(LC_ALL=C awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
    kb=$(tail -n 1 "$out/$name.time")
    if [ "$kb" -gt "$rss" ]; then rss=$kb; fi
  done
  m_wall=$(printf '%s\n' "${walls[@]}" | sort -g | sed -n "$(((RUNS + 1) / 2))p")
  m_runs=$(IFS=,; echo "${walls[*]}")
  m_rss=$(awk -v k="$rss" 'BEGIN { printf "%.0f", k * 1024 / 1e6 }')
}

# The rows of a result, header dropped, as an order-free digest.
digest() { tr -d '\r' | LC_ALL=C sort -S 25% | md5sum | cut -d' ' -f1; }
mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }

printf 'workload %s (%s): tables %s joined in that order, on %s; %s result rows expected\n' \
  "$SHAPE" "$dir" "$TABLES" "$JOIN_KEYS" "$EXPECTED_ROWS"
tsv=$out/results.tsv
printf 'shape\tpeer\tstatus\twall_s\trss_mb\trows\tresult_mb\tinput_mb\truns_s\tgen_args\n' >"$tsv"
line() { printf '%-10s %-9s %9s %9s %10s %10s\n' "$@"; }
line program status wall_s rss_MB rows result_MB

# record NAME STATUS WALL RSS ROWS BYTES [RUNS]
record() {
  local m=-
  [ "$6" = - ] || m=$(mb "$6")
  line "$1" "${2%%:*}" "$3" "$4" "$5" "$m"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$SHAPE" "$1" "$2" "$3" "$4" "$5" "$m" \
    "$(mb "$INPUT_BYTES")" "${7:--}" "$GEN_ARGS" >>"$tsv"
}

ref_digest='' ref_name='' ref_csv=''
# agree NAME DIGEST ROWS: the expected count, and the first result's rows.
agree() {
  [ "$3" = "$EXPECTED_ROWS" ] || warn "$1: $3 result rows, expected $EXPECTED_ROWS"
  if [ -z "$ref_digest" ]; then
    ref_digest=$2 ref_name=$1
  elif [ "$2" != "$ref_digest" ]; then
    warn "$1: the result rows differ from $ref_name's"
  fi
}

names=()
for p in $PEERS; do names+=("$p"); done
[ -z "${TOOL:-}" ] || names+=(natjoin)
for name in "${names[@]}"; do
  case $name in
    sqlite) cmd=$(cmd_sqlite) ;;
    duckdb) cmd=$(cmd_duckdb 2 "$name") ;;
    duckdb-1t) cmd=$(cmd_duckdb 1 "$name") ;;
    mlr) cmd=$(cmd_mlr) ;;
    pandas) cmd=$(cmd_pandas) ;;
    natjoin) cmd=$(cmd_natjoin) ;;
    *) die "unknown program '$name' in PEERS" ;;
  esac || { warn "$name skipped: $cmd"; record "$name" "skipped: $cmd" - - - -; continue; }
  rm -f "$out/$name.csv" "$out/$name.txt"
  measure "$name" "$cmd"
  if [ "$m_status" != ok ]; then
    warn "$name: $m_status"
    record "$name" "$m_status" "$m_wall" "$m_rss" - -
    continue
  fi
  if [ "$name" = natjoin ]; then
    f=$out/natjoin.txt
    cmp -s -n "$INPUT_BYTES" "$dir/input.txt" "$f" ||
      warn "natjoin: the output does not begin with an exact copy of input.txt"
    head2=$(tail -c +"$((INPUT_BYTES + 1))" "$f" | head -n 2 | tr '\n' '|') || true
    [ "$head2" = "|$RESULT_HEADER|" ] ||
      warn "natjoin: expected an empty line and '$RESULT_HEADER' after the copy, got '$head2'"
    bytes=$(($(stat -c %s "$f") - INPUT_BYTES))
    rows=$(tail -c +"$((INPUT_BYTES + 1))" "$f" | tail -n +3 | wc -l)
    dg=$(tail -c +"$((INPUT_BYTES + 1))" "$f" | tail -n +3 | digest)
    rm -f "$f"
  else
    f=$out/$name.csv
    hdr=$(head -n 1 "$f" | tr -d '\r')
    [ "$hdr" = "$COLUMNS" ] || warn "$name: header row '$hdr', expected '$COLUMNS'"
    bytes=$(stat -c %s "$f")
    rows=$(($(wc -l <"$f") - 1))
    dg=$(tail -n +2 "$f" | digest)
    # The first result is kept as the floors' result-sized file.
    if [ -z "$ref_csv" ]; then ref_csv=$f; else rm -f "$f"; fi
  fi
  agree "$name" "$dg" "$rows"
  record "$name" ok "$m_wall" "$m_rss" "$rows" "$bytes" "$m_runs"
done

# floor NAME CMD: hyperfine's median of 3 runs of CMD, which writes floor.txt.
floor() {
  local med runs
  hyperfine --runs 3 --warmup 1 --style none --export-json "$out/$1.json" "$2" \
    >"$out/$1.log" 2>&1 || die "hyperfine failed, see $out/$1.log"
  read -r med runs < <(python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print("%.3f" % r["median"], ",".join("%.3f" % t for t in r["times"]))' "$out/$1.json")
  record "$1" ok "$med" - - "$(($(stat -c %s "$out/floor.txt") - INPUT_BYTES))" "$runs"
  rm -f "$out/floor.txt"
}

if [ -z "$ref_csv" ] && [ "$EXPECTED_ROWS" -gt 0 ]; then
  # No peer ran: make a result-sized file from natjoin's rows for the floors.
  if [ -n "${TOOL:-}" ] && [ -x "$TOOL" ]; then
    "$TOOL" "$dir/input.txt" "$out/natjoin.txt" >/dev/null
    tail -c +"$((INPUT_BYTES + 1))" "$out/natjoin.txt" | tail -n +2 >"$out/result.csv"
    rm -f "$out/natjoin.txt"
    ref_csv=$out/result.csv
  fi
fi
if [ -n "$ref_csv" ]; then
  floor cat-floor "cat $(q "$dir/input.txt") $(q "$ref_csv") > $(q "$out/floor.txt")"
  floor line-floor "grep -h --line-buffered '' $(q "$dir/input.txt") $(q "$ref_csv") > $(q "$out/floor.txt")"
  rm -f "$ref_csv"
else
  warn "no program gave a result: no floor measured"
fi
printf 'input %s MB; results in %s\n' "$(mb "$INPUT_BYTES")" "$tsv"
[ "$warnings" -eq 0 ] || { echo "$warnings warning(s)" >&2; exit 1; }

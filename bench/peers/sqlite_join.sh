#!/usr/bin/env bash
# The natural join of CSV files with the sqlite3 shell, written as one CSV
# file: the SQLite peer of bench/csv_run.sh.
#
# usage: bench/peers/sqlite_join.sh OUT.csv COLUMNS A.csv B.csv ...
#
# Each file is imported (.import --csv: its header row names the columns,
# every value is text, an empty field the empty string) into an in-memory
# database, and the tables are joined with NATURAL JOIN in the order given.
# A step whose tables share no column is then their Cartesian product; it
# is not written CROSS JOIN, as the DuckDB peer writes it, since SQLite
# takes CROSS JOIN as an order its planner must keep. COLUMNS is the comma-separated column list of the result, in the order
# wanted. The result is written with .mode csv and LF line ends (the shell's
# CSV mode ends rows in CR LF by default).
# env: SQLITE3=/usr/bin/sqlite3
set -euo pipefail

[ $# -ge 4 ] || { echo "usage: bench/peers/sqlite_join.sh OUT.csv COLUMNS A.csv B.csv ..." >&2; exit 2; }
out=$1 columns=$2
shift 2

# A path as an argument of a dot-command (the shell has no escape inside
# its quotes: a path may not hold a single quote), and a column name as SQL
# quotes it.
arg() {
  [[ $1 != *"'"* ]] || { echo "bench/peers/sqlite_join.sh: a path holds a single quote: $1" >&2; exit 2; }
  printf "'%s'" "$1"
}
ident() { printf '"%s"' "${1//\"/\"\"}"; }

commands=""
from=""
i=0
for csv in "$@"; do
  commands+=".import --csv $(arg "$csv") t$i"$'\n'
  from+="${from:+ NATURAL JOIN }t$i"
  i=$((i + 1))
done
IFS=, read -ra wanted <<<"$columns"
select=""
for c in "${wanted[@]}"; do select+="${select:+, }$(ident "$c")"; done

commands+=".headers on
.mode csv
.separator , \"\\n\"
.once $(arg "$out")
SELECT $select FROM $from;
"
printf '%s' "$commands" | "${SQLITE3:-/usr/bin/sqlite3}" -bail :memory:

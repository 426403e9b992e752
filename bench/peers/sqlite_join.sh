#!/usr/bin/env bash
# The natural join of CSV files with the sqlite3 shell, written as one CSV
# file: the SQLite peer of bench/csv_run.sh.
#
# usage: bench/peers/sqlite_join.sh OUT.csv COLUMNS A.csv B.csv ...
#
# Each file is imported (.import --csv: its header row names the columns,
# every value is text, an empty field the empty string) into an in-memory
# database, and the tables are joined left to right in the order given: a
# step whose tables share no column is a CROSS JOIN, as in the DuckDB peer.
# COLUMNS is the comma-separated column list of the result, in the order
# wanted. The result is written with .mode csv and LF line ends (the shell's
# CSV mode ends rows in CR LF by default).
# env: SQLITE3=/usr/bin/sqlite3
set -euo pipefail

[ $# -ge 4 ] || { echo "usage: bench/peers/sqlite_join.sh OUT.csv COLUMNS A.csv B.csv ..." >&2; exit 2; }
out=$1 columns=$2
shift 2

# A path or name as the shell reads an argument of a dot-command, and a
# column name as SQL quotes it.
arg() { printf "'%s'" "${1//\'/\'\'}"; }
ident() { printf '"%s"' "${1//\"/\"\"}"; }

commands=""
from=""
declare -A seen=()
i=0
for csv in "$@"; do
  commands+=".import --csv $(arg "$csv") t$i"$'\n'
  IFS=, read -ra cols < <(head -n 1 "$csv" | tr -d '\r')
  if [ "$i" = 0 ]; then
    from="t0"
  else
    join="CROSS JOIN"
    for c in "${cols[@]}"; do
      if [ -n "${seen[$c]+x}" ]; then join="NATURAL JOIN"; break; fi
    done
    from+=" $join t$i"
  fi
  for c in "${cols[@]}"; do seen[$c]=1; done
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

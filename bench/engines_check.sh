#!/usr/bin/env bash
# natjoin's result beside DuckDB's of `natjoin --sql duckdb` and the Dask
# program's (contrib/dask/natjoin_dask.py on --plan, a local cluster of two
# worker processes) on two bench/gen.py workloads: fanout with 100,000 rows
# a table (1,000,000 result rows), and a chain of three tables of
# CHAIN_ROWS rows each (the first three of the chain shape in join order,
# CHAIN_ROWS result rows), each checked line for line by
# tests/engines/engine_check.py.
#
# usage: bench/engines_check.sh NATJOIN
# env:   ROOT=/tmp/natjoin-engines   where the workloads go
#        CHAIN_ROWS=1000000          rows of each table of the chain
#        PEERS_DIR=/tmp/natjoin-peers DuckDB for Node (bench/install-peers.sh)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# -eq 1 ] || { sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
natjoin=$1
ROOT=${ROOT:-/tmp/natjoin-engines}
CHAIN_ROWS=${CHAIN_ROWS:-1000000}
py=/usr/bin/python3  # Debian's, with python3-dask and python3-distributed

"$py" "$here/gen.py" --shape fanout --rows 100000 --out "$ROOT/fanout" >/dev/null
"$py" "$here/gen.py" --shape chain --rows "$CHAIN_ROWS" --out "$ROOT/chain" >/dev/null
# shellcheck disable=SC1091
TABLES=$(. "$ROOT/chain/meta.sh" && echo "$TABLES")
read -r t1 t2 t3 _ <<<"$TABLES"
echo "on $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
"$py" "$here/../tests/engines/engine_check.py" "$natjoin" \
  --files "$ROOT/fanout/R.csv" "$ROOT/fanout/S.csv"
"$py" "$here/../tests/engines/engine_check.py" "$natjoin" \
  --files "$ROOT/chain/$t1.csv" "$ROOT/chain/$t2.csv" "$ROOT/chain/$t3.csv"

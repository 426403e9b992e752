#!/usr/bin/env bash
# Other engines driven by natjoin's descriptions of a join give its result
# line for line: the SQL of `natjoin --sql duckdb` run in DuckDB (for Node,
# the version bench/peers/package-lock.json pins, installed with npm ci)
# and contrib/dask/natjoin_dask.py on `natjoin --plan` (Debian's Dask),
# on a local cluster of two worker processes over loopback; on the random
# cases and the examples (tests/engines/engine_check.py), then on a
# 1,000,000-row fanout and a chain of three tables (bench/engines_check.sh,
# its chain at 200,000 rows here to keep the run short).
#
# usage: .ci/engines.sh [BUILD_DIR]   (default build/release, already built)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build/release}
# Node and npm from Debian unless the machine has them (as bench/install-peers.sh).
pkgs=(python3-dask python3-distributed)
command -v node >/dev/null || pkgs+=(nodejs)
command -v npm >/dev/null || pkgs+=(npm)
bash .ci/install-deps.sh "${pkgs[@]}"
PEERS_DIR=${PEERS_DIR:-/tmp/natjoin-peers}
export PEERS_DIR
mkdir -p "$PEERS_DIR"
if ! cmp -s bench/peers/package-lock.json "$PEERS_DIR/package-lock.json" ||
  ! (cd "$PEERS_DIR" && node -e "require('@duckdb/node-api')" 2>/dev/null); then
  cp bench/peers/package.json bench/peers/package-lock.json "$PEERS_DIR/"
  (cd "$PEERS_DIR" && npm ci --no-audit --no-fund)
fi
/usr/bin/python3 tests/engines/engine_check.py "$build/natjoin" --examples --random 150
CHAIN_ROWS=200000 bash bench/engines_check.sh "$build/natjoin"

#!/usr/bin/env bash
# Installs what bench/run.sh compares natjoin with and measures it by, on
# Debian 12: sqlite3, Miller, pandas (for /usr/bin/python3), hyperfine and
# GNU time from Debian, Node.js and npm from Debian when the machine has no
# Node, and DuckDB for Node from bench/peers/package-lock.json with `npm ci`
# into PEERS_DIR (default /tmp/natjoin-peers), outside the repository so
# that the checkout stays clean. Installs only what is missing, so it is
# safe to run again; prints the versions at the end.
#
# usage: bench/install-peers.sh
# env:   PEERS_DIR=/tmp/natjoin-peers   where DuckDB for Node goes
#        OPTIONAL=0                     skip Miller and pandas (the table's
#                                       mlr and pandas columns then read
#                                       "skipped")
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PEERS_DIR=${PEERS_DIR:-/tmp/natjoin-peers}
OPTIONAL=${OPTIONAL:-1}
die() { echo "bench/install-peers.sh: $*" >&2; exit 1; }
sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo

pkgs=(sqlite3 hyperfine time)
[ "$OPTIONAL" = 0 ] || pkgs+=(miller python3-pandas)
# Keep the Node the machine has; otherwise take Debian's.
command -v node >/dev/null || pkgs+=(nodejs)
command -v npm >/dev/null || pkgs+=(npm)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing from Debian: ${missing[*]}"
  $sudo apt-get update -q
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm ci installs exactly the locked versions (and checks their hashes); it
# runs again only when the lock file changed since the last install.
mkdir -p "$PEERS_DIR"
if ! cmp -s "$here/peers/package-lock.json" "$PEERS_DIR/package-lock.json" ||
  ! (cd "$PEERS_DIR" && node -e "require('@duckdb/node-api')" 2>/dev/null); then
  cp "$here/peers/package.json" "$here/peers/package-lock.json" "$PEERS_DIR/"
  echo "installing @duckdb/node-api into $PEERS_DIR"
  (cd "$PEERS_DIR" && npm ci --no-audit --no-fund)
  (cd "$PEERS_DIR" && node -e "require('@duckdb/node-api')") ||
    die "@duckdb/node-api installed but does not load"
fi
cp "$here/peers/duckdb_join.mjs" "$PEERS_DIR/"

echo "sqlite3 $(sqlite3 --version | cut -d' ' -f1)"
echo "node $(node --version), @duckdb/node-api $(cd "$PEERS_DIR" &&
  node -p "require('@duckdb/node-api/package.json').version")"
hyperfine --version
dpkg-query -W -f='GNU time ${Version}\n' time
if [ "$OPTIONAL" != 0 ]; then
  mlr --version
  echo "pandas $(/usr/bin/python3 -c 'import pandas; print(pandas.__version__)')"
fi

#!/usr/bin/env bash
# Installs what building and testing natjoin needs on a Debian machine; does
# nothing for what is already there. Run as root (or through sudo).
set -euo pipefail
need=()
for pkg in "$@" cmake ninja-build g++ libgtest-dev libxxhash-dev; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" </dev/null
fi

#!/usr/bin/env bash
# Installs what building and testing natjoin needs on a Debian machine; does
# nothing for what is already there. Run as root (or through sudo).
set -euo pipefail
need=()
# The decoders of compressed input: libisal-dev (gzip), libbz2-dev,
# liblzma-dev, libzstd-dev.
for pkg in "$@" cmake ninja-build g++ libgtest-dev libxxhash-dev libisal-dev libbz2-dev liblzma-dev \
  libzstd-dev; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" </dev/null
fi

#!/usr/bin/env bash
# The formatter and the linter over every source file: clang-format must
# leave each file as it is, and clang-tidy (.clang-tidy) must find nothing.
# Needs a configured build's compile_commands.json (default build/release,
# which the release preset makes). Used by .ci/run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build/release}
mapfile -t files < <(git ls-files '*.cc' '*.h')
clang-format --dry-run -Werror "${files[@]}"
mapfile -t units < <(git ls-files 'src/*.cc' 'tests/*.cc' | grep -v '_windows\.cc$')
run-clang-tidy -p "$build" -quiet -j "$(nproc)" "${units[@]/#/$PWD/}" >/tmp/natjoin-tidy.log 2>&1 || {
  grep -E 'error:|warning:' /tmp/natjoin-tidy.log | sort -u | head -50
  echo "clang-tidy found the above" >&2
  exit 1
}
echo "clang-format and clang-tidy: clean (${#files[@]} files formatted, ${#units[@]} linted)"

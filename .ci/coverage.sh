#!/usr/bin/env bash
# Builds with gcov instrumentation in its own build directory, runs the test
# suite, and prints line and branch coverage of src/ (tests, fuzz targets,
# benchmarks and third-party headers are left out), with the lines that hold
# an uncovered branch per file. Branches that only exist for exceptions thrown
# by the standard library, and ones the compiler proves unreachable, are not
# counted.
#
#   COVERAGE_BUILD_DIR=build/mine bash .ci/coverage.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash .ci/install-deps.sh gcovr

build=${COVERAGE_BUILD_DIR:-build/coverage}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNATJOIN_COVERAGE=ON >/dev/null
cmake --build "$build"
# Counts from an earlier run would add up with this one's.
find "$build" -name '*.gcda' -delete
status=0
ctest --test-dir "$build" --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-2}" || status=$?

opts=(--root . --object-directory "$build" --filter 'src/'
      --exclude-throw-branches --exclude-unreachable-branches)
echo
echo "== line coverage of src/"
gcovr "${opts[@]}"
echo
echo "== branch coverage of src/ (Missing: lines with a branch never taken)"
gcovr "${opts[@]}" --branches
echo
gcovr "${opts[@]}" --print-summary --output /dev/null
if [ "$status" -ne 0 ]; then
  echo "coverage: the test suite failed"
  exit "$status"
fi

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, replays the kept regression inputs,
# then runs each target for FUZZ_SECONDS (default 60) from its seed corpus.
# Any finding fails the run; its input is copied to fuzz/regressions/<target>/
# (commit it there) and replayed once more so the log shows it.
#
#   FUZZ_SECONDS=600 bash .ci/fuzz.sh            # longer runs
#   FUZZ_TARGETS="run_fuzz" bash .ci/fuzz.sh     # one target
#   FUZZ_BUILD_DIR=build/mine bash .ci/fuzz.sh   # another build directory
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-"reader_fuzz run_fuzz join_fuzz csv_fuzz"}
build=${FUZZ_BUILD_DIR:-build/fuzz}

bash .ci/install-deps.sh clang libclang-rt-dev libcsv-dev

cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNATJOIN_BUILD_FUZZERS=ON -DNATJOIN_BUILD_TESTS=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" --target $targets

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=()
for t in $targets; do
  bin="$build/fuzz/$t"
  regressions="fuzz/regressions/$t"
  mkdir -p "$work/corpus/$t" "$work/artifacts"
  cp fuzz/corpus/"$t"/* "$work/corpus/$t/"
  if compgen -G "$regressions/*" >/dev/null; then
    echo "-- $t: replaying $(ls "$regressions" | wc -l) regression inputs"
    if ! "$bin" "$regressions"/* >"$work/$t.replay.log" 2>&1; then
      tail -n 40 "$work/$t.replay.log"
      failed+=("$t (regression)")
      continue
    fi
    cp "$regressions"/* "$work/corpus/$t/"
  fi
  echo "-- $t: fuzzing for ${seconds}s"
  rc=0
  "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$t-" "$work/corpus/$t" >"$work/$t.log" 2>&1 || rc=$?
  grep -E '^stat::number_of_executed_units|^Done|^#[0-9]+.*DONE' "$work/$t.log" || true
  if [ "$rc" -ne 0 ]; then
    tail -n 60 "$work/$t.log"
    mkdir -p "$regressions"
    for f in "$work/artifacts/$t-"*; do
      [ -e "$f" ] || continue
      cp "$f" "$regressions/"
      echo "kept $regressions/$(basename "$f"); replaying it:"
      "$bin" "$f" 2>&1 | grep -v '^INFO' | head -n 30 || true
    done
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]}"
  exit 1
fi
echo "fuzzing: no finding in $targets"

#!/usr/bin/env bash
# Checks the echo of a large input: generates an input of several hundred
# megabytes (two joined tables of long rows and two unselected ones), runs the
# release binary on it and checks with cmp that the output begins with an exact
# copy of the input, followed by an empty line and the result header, and that
# the result has the expected number of rows. Prints the wall time and peak
# RSS beside the bytes of the selected tables' blocks.
#
# usage: bench/echo_check.sh
# env:   ROOT=/tmp/joinbench-echo   where the input and output go
#        ROWS=1000000 WIDTH=100     rows per joined table, bytes per value
#                                   (the default input is about 440 MB)
#        TOOL                       the binary (default: built in
#                                   build/bench-release from the working tree)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ROOT=${ROOT:-/tmp/joinbench-echo}
ROWS=${ROWS:-1000000}
WIDTH=${WIDTH:-100}
die() { echo "bench/echo_check.sh: $*" >&2; exit 2; }
[ -x /usr/bin/time ] || die "/usr/bin/time not found (Debian package time)"

if [ -z "${TOOL:-}" ]; then
  build=$repo/build/bench-release
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNATJOIN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target natjoin >/dev/null
  TOOL=$build/natjoin
fi

args="--shape pair --rows $ROWS --width $WIDTH --seed 1 --out $ROOT"
if ! grep -qxF "GEN_ARGS='$args'" "$ROOT/meta.sh" 2>/dev/null ||
  ! grep -qxF "# written by bench/gen.py" "$ROOT/meta.sh"; then
  rm -rf "$ROOT"
  # shellcheck disable=SC2086
  python3 "$repo/bench/gen.py" $args >/dev/null
fi
# shellcheck source=/dev/null
. "$ROOT/meta.sh"
in=$ROOT/input.txt
out=$ROOT/output.txt
selected=$SELECTED_BYTES

rm -f "$out"
/usr/bin/time -f '%e %M' -o "$ROOT/time.txt" "$TOOL" "$in" "$out" >/dev/null
read -r wall rss_kb < <(tail -n 1 "$ROOT/time.txt")

failed=0
if cmp -n "$INPUT_BYTES" "$in" "$out"; then
  echo "echo: the output's first $INPUT_BYTES bytes are the input"
else
  echo "FAILED: the output does not begin with a copy of the input"
  failed=1
fi
expect=$(printf '\n%s\n.' "$RESULT_HEADER")
expect=${expect%.}
if dd if="$out" iflag=skip_bytes,count_bytes skip="$INPUT_BYTES" count="${#expect}" status=none |
  cmp -s - <(printf '%s' "$expect"); then
  echo "then: an empty line and '$RESULT_HEADER'"
else
  got=$(dd if="$out" iflag=skip_bytes,count_bytes skip="$INPUT_BYTES" count=200 status=none | od -c | head -n 4)
  echo "FAILED: after the copy, expected an empty line and '$RESULT_HEADER', got:"
  echo "$got"
  failed=1
fi
rows=$(($(tail -c +"$((INPUT_BYTES + 1))" "$out" | wc -l) - 2))
if [ "$rows" = "$EXPECTED_ROWS" ]; then
  echo "result: $rows rows"
else
  echo "FAILED: $rows result rows, expected $EXPECTED_ROWS"
  failed=1
fi

awk -v in_b="$INPUT_BYTES" -v out_b="$(stat -c %s "$out")" -v sel="$selected" \
  -v w="$wall" -v kb="$rss_kb" 'BEGIN {
  printf "input %.1f MB (selected blocks %.1f MB), output %.1f MB\n", in_b / 1e6, sel / 1e6, out_b / 1e6
  printf "wall %s s, peak RSS %.1f MB (2 x selected + 32 MB = %.1f MB)\n", w, kb * 1024 / 1e6, (2 * sel + 32e6) / 1e6
}'
rm -f "$out"
exit "$failed"

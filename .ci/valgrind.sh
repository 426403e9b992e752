#!/usr/bin/env bash
# Runs the release binary under valgrind memcheck on the end-to-end inputs:
# the bundled examples (each output compared with its .expected file), a type
# conflict, an empty input, an input without tables, CRLF line ends, a
# three-table join with keys that repeat, and a run whose input is missing.
# Any memcheck error (invalid access, uninitialised value, leak) fails it.
#
#   NATJOIN_BIN=build/mine/natjoin bash .ci/valgrind.sh   # another binary
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash .ci/install-deps.sh valgrind

bin=${NATJOIN_BIN:-build/release/natjoin}
if [ ! -x "$bin" ]; then
  cmake --workflow --preset release >/dev/null
  bin=build/release/natjoin
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '(R,S)\n\nR(a int)\n1\n\nS(a text)\n1\n' >"$work/conflict.txt"
: >"$work/empty.txt"
printf '(R,S)\nsecond line\n' >"$work/no-table.txt"
printf '(R,S)\r\n\r\nR(a int,b int)\r\n1,2\r\n3,4\r\n\r\nS(b int,c t)\r\n2,x\r\n4,y\r\n' >"$work/crlf.txt"
{
  printf '(A,B,C)\n\nA(k t,v t)\n'
  for i in $(seq 1 300); do printf 'k%d,a%d\n' $((i % 17)) "$i"; done
  printf '\nB(k t,w t)\n'
  for i in $(seq 1 200); do printf 'k%d,b%d\n' $((i % 13)) "$i"; done
  printf '\nC(w t,z t)\n'
  for i in $(seq 1 200); do printf 'b%d,c%d\n' $((i % 50)) "$i"; done
  printf "\nD(a int,'b)\n'x,y\n"
} >"$work/join3.txt"

failures=0
# run NAME EXPECTED_STATUS INPUT [EXPECTED_OUTPUT_FILE]
run() {
  local name=$1 want=$2 input=$3 expected=${4:-}
  local status=0
  valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
    --suppressions=.ci/valgrind.supp \
    --log-file="$work/$name.vg" "$bin" "$input" "$work/$name.out" </dev/null >"$work/$name.stdout" 2>"$work/$name.stderr" ||
    status=$?
  local verdict=ok
  if [ "$status" -eq 99 ] || [ -s "$work/$name.vg" ]; then
    verdict="memcheck errors"
  elif [ "$status" -ne "$want" ]; then
    verdict="exit status $status, expected $want"
  elif [ -n "$expected" ] && ! cmp -s "$expected" "$work/$name.out"; then
    verdict="output differs from $expected"
  fi
  printf '%-16s exit %s  %s\n' "$name" "$status" "$verdict"
  if [ "$verdict" != ok ]; then
    cat "$work/$name.vg" "$work/$name.stderr"
    failures=$((failures + 1))
  fi
}

for input in examples/*.txt; do
  name=$(basename "$input" .txt)
  want=0
  [ "$name" = conflict ] && want=1
  run "$name" "$want" "$input" "examples/$name.expected"
done
run type-conflict 1 "$work/conflict.txt"
run empty 0 "$work/empty.txt"
run no-table 0 "$work/no-table.txt"
run crlf 0 "$work/crlf.txt"
run join3 0 "$work/join3.txt"
run missing-input 2 "$work/does-not-exist.txt"

if [ "$failures" -gt 0 ]; then
  echo "valgrind: $failures run(s) failed"
  exit 1
fi
echo "valgrind: no memcheck error"

#!/usr/bin/env bash
# Cross-builds natjoin.exe with mingw-w64 and runs the examples under Wine.
# Each output must be the expected output with every line end a carriage
# return and a line feed; the conflict example must exit 1 with its two
# console lines and leave the copy of the input only. Installs what it needs
# (run as root); uses its own build directory and a throwaway Wine prefix.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
started=$(date +%s)

bash .ci/install-deps.sh g++-mingw-w64-x86-64-posix wine64 libz-mingw-w64-dev xz-utils

wine=$(command -v wine64 || true)
[ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
[ -n "$wine" ] || wine=$(command -v wine || true)
if [ -z "$wine" ]; then
  bash .ci/install-deps.sh wine
  wine=$(command -v wine)
fi

build=build/windows
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DNATJOIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build"
exe=$build/natjoin.exe

work=$(mktemp -d /tmp/natjoin-windows.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree=;mshtml='
cleanup() {
  timeout 30 "$(dirname "$wine")/wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Runs natjoin.exe with no standard input, bounded in time; sets $status.
run() {
  status=0
  timeout 120 "$wine" "$exe" "$@" </dev/null >"$work/stdout" 2>"$work/stderr" || status=$?
}

# Every line feed of the file comes right after a carriage return.
crlf_only() {
  local lf crlf
  lf=$(tr -cd '\n' <"$1" | wc -c)
  crlf=$(grep -c $'\r$' "$1" || true)
  [ "$lf" -gt 0 ] && [ "$lf" -eq "$crlf" ]
}

fail() { echo "windows: FAIL: $*" >&2; exit 1; }

echo "starting Wine (the first start sets up the prefix)"
t0=$(date +%s)
run --version
[ "$status" -eq 0 ] || fail "--version exited $status: $(cat "$work/stderr")"
echo "Wine ready after $(( $(date +%s) - t0 ))s: $(tr -d '\r' <"$work/stdout")"

checked=0
for input in examples/*.txt; do
  name=$(basename "$input" .txt)
  out=$work/$name.out
  perl -pe 's/\n/\r\n/g' "examples/$name.expected" >"$work/$name.expected"
  run "$input" "$out"
  if [ "$name" = conflict ]; then
    [ "$status" -eq 1 ] || fail "$name: exit status $status, expected 1"
    printf 'Hiba a bemeneti adatokban!\r\nid int eltero id text\r\n' >"$work/console"
    cmp -s "$work/stdout" "$work/console" || fail "$name: console lines differ: $(od -c "$work/stdout")"
    # Standard error gets the conflict's one English line.
    grep -q '^natjoin: type conflict: ' "$work/stderr" && [ "$(wc -l <"$work/stderr")" -eq 1 ] ||
      fail "$name: stderr: $(cat "$work/stderr")"
  else
    [ "$status" -eq 0 ] || fail "$name: exit status $status: $(cat "$work/stderr")"
    [ ! -s "$work/stdout" ] || fail "$name: unexpected console output"
    [ ! -s "$work/stderr" ] || fail "$name: stderr: $(cat "$work/stderr")"
  fi
  crlf_only "$out" || fail "$name: not every line ends in CR LF"
  cmp "$out" "$work/$name.expected" || fail "$name: output differs from examples/$name.expected"
  echo "ok   $name"
  checked=$((checked + 1))
done
[ "$checked" -ge 4 ] || fail "only $checked examples found"

# The CSV examples: the result on standard output with CR LF record ends;
# line breaks inside quoted fields stay as the files hold them.
for dir in examples/csv/*/; do
  name=$(basename "$dir")
  run --csv "$dir"*.csv
  [ "$status" -eq 0 ] || fail "csv $name: exit status $status: $(cat "$work/stderr")"
  [ ! -s "$work/stderr" ] || fail "csv $name: stderr: $(cat "$work/stderr")"
  if [ "$name" = shop ]; then
    perl -pe 's/\n/\r\n/g' "examples/csv/$name.expected" >"$work/csv-$name.expected"
    crlf_only "$work/stdout" || fail "csv $name: not every line ends in CR LF"
    cmp "$work/stdout" "$work/csv-$name.expected" || fail "csv $name: result differs"
  else
    perl -pe 's/\r\n/\n/g' "$work/stdout" >"$work/csv-$name.lf"
    cmp "$work/csv-$name.lf" "examples/csv/$name.expected" || fail "csv $name: result differs"
  fi
  echo "ok   csv $name"
done
run --csv -o "$work/shop.csv" examples/csv/shop/Customers.csv examples/csv/shop/Orders.csv
[ "$status" -eq 0 ] && cmp -s "$work/shop.csv" "$work/csv-shop.expected" || fail "csv -o: status $status"
echo "ok   csv -o"

# "-" for standard input and output.
status=0
timeout 120 "$wine" "$exe" - - <examples/shop.txt >"$work/stdio.out" 2>"$work/stderr" || status=$?
[ "$status" -eq 0 ] || fail "- -: exit status $status: $(cat "$work/stderr")"
cmp "$work/stdio.out" "$work/shop.expected" || fail "- -: output differs from examples/shop.expected"
echo "ok   - for standard input and output"

# Files are read as bytes: 0x1A does not end the input, a lone carriage
# return is an ordinary character, CR LF input reads as LF input.
printf '(R)\r\n\r\nR(a t)\r\nx\032y\r\np\rq\r\n' >"$work/bytes.txt"
printf '(R)\r\n\r\nR(a t)\r\nx\032y\r\np\rq\r\n\r\nR(a t)\r\nx\032y\r\np\rq\r\n' >"$work/bytes.expected"
run "$work/bytes.txt" "$work/bytes.out"
[ "$status" -eq 0 ] || fail "bytes: exit status $status"
cmp "$work/bytes.out" "$work/bytes.expected" || fail "bytes: 0x1A or a lone CR was not kept"
echo "ok   0x1A and lone CR"

# The file errors are refused the same way here.
cp examples/shop.txt "$work/same.txt"
run "$work/same.txt" "$work/./same.txt"
[ "$status" -eq 2 ] || fail "same file: exit status $status"
cmp -s "$work/same.txt" examples/shop.txt || fail "same file: the input was changed"
run "$work/missing.txt" "$work/missing.out"
[ "$status" -eq 2 ] && grep -q "cannot read" "$work/stderr" || fail "missing input: exit status $status"
echo "ok   file errors"

# gzip is decoded with zlib here, also a file of two members and one cut
# short; the other formats are refused with one line, not read as text
# (Debian has none of their libraries for mingw-w64).
{ head -c 60 examples/shop.txt | gzip -c; tail -c +61 examples/shop.txt | gzip -c; } >"$work/shop.txt.gz"
run "$work/shop.txt.gz" "$work/gz.out"
[ "$status" -eq 0 ] || fail "gzip input: exit status $status: $(cat "$work/stderr")"
cmp "$work/gz.out" "$work/shop.expected" || fail "gzip input: output differs from examples/shop.expected"
head -c 100 "$work/shop.txt.gz" >"$work/cut.gz"
run "$work/cut.gz" "$work/cut.out"
[ "$status" -eq 2 ] && grep -q "truncated gzip data" "$work/stderr" ||
  fail "gzip cut short: exit status $status: $(cat "$work/stderr")"
echo "ok   gzip input"
xz -c examples/shop.txt >"$work/shop.txt.xz"
run "$work/shop.txt.xz" "$work/xz.out"
[ "$status" -eq 2 ] && grep -q "has no xz decoder" "$work/stderr" ||
  fail "xz input: exit status $status: $(cat "$work/stderr")"
echo "ok   xz input refused"

echo "windows: all passed in $(( $(date +%s) - started ))s"

#!/usr/bin/env bash
# Hostile but legal inputs: generates each into a temporary directory (removed
# afterwards), runs the release binary on it (with -q: warnings about the
# inputs' traps are expected and checked by the test suite) and checks that
# it exits 0 with nothing on stderr, that the output starts with the exact echo of the input,
# and that the output has the expected number of lines. Prints wall time, CPU
# time (user + system) and peak resident memory (GNU time) per case; fails when
# a check fails or a run outlives its time limit.
#
#   bash .ci/hostile.sh                 # full sizes
#   HOSTILE_SIZE=ci bash .ci/hostile.sh # smaller sizes, for CI
#   NATJOIN_BIN=build/mine/natjoin HOSTILE_CASES="long-line no-lf" bash .ci/hostile.sh
#
# Cases (full size / ci size):
#   long-line     one row line of 200 MB / 20 MB in the one selected table
#   wide-table    two tables of 100,000 attributes, joined on all of them,
#                 100 / 10 rows each
#   many-tables   5,000 selected tables, in reverse join order, joined on one
#                 shared attribute
#   long-query    a query line of 10 MB naming about a million tables, and
#                 1,000 / 100 tables that it selects
#   odd-names     the same query line and 1,000 / 100 tables whose names hold
#                 a ',' (looked up in the query line one by one)
#   empty-lines   100 blocks with 1,000 empty lines between each two
#   no-lf         a file of 200 MB / 20 MB with no line feed at all
#   binary-values 1,000,000 / 100,000 rows whose keys and values hold NUL
#                 bytes and invalid UTF-8, joined one to one
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if [ ! -x /usr/bin/time ]; then
  bash .ci/install-deps.sh time
fi
bin=${NATJOIN_BIN:-build/release/natjoin}
if [ ! -x "$bin" ]; then
  cmake --workflow --preset release >/dev/null
  bin=build/release/natjoin
fi

size=${HOSTILE_SIZE:-full}
if [ "$size" = ci ]; then
  line_mb=20 wide_rows=10 query_tables=100 binary_rows=100000 limit=60
else
  line_mb=200 wide_rows=100 query_tables=1000 binary_rows=1000000 limit=600
fi
cases=${HOSTILE_CASES:-"long-line wide-table many-tables long-query odd-names empty-lines no-lf binary-values"}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each generator writes $work/in, whose echo is the input itself, and prints
# two numbers: 1 when the echo adds a line feed to an unterminated last line,
# and the number of lines of the result section (the empty line included).
gen() {
  case "$1" in
    long-line)
      perl -e '$n = shift; print "(R)\n\nR(a t)\n", "x" x ($n * 1000000), "\n";' "$line_mb" >"$work/in"
      # the empty line, the header and the row
      echo "0 3"
      ;;
    wide-table)
      perl -e '
        ($attrs, $rows) = @ARGV;
        @names = map { sprintf("a%06d t", $_) } 0 .. $attrs - 1;
        print "(R,S)\n";
        for $t ("R", "S") {
          print "\n$t(", join(",", @names), ")\n";
          for $r (0 .. $rows - 1) { print join(",", "r$r", ("v") x ($attrs - 1)), "\n"; }
        }' 100000 "$wide_rows" >"$work/in"
      echo "0 $((2 + wide_rows))"
      ;;
    many-tables)
      perl -e '
        $n = shift;
        print "(", join(",", map { "T$_" } 0 .. $n - 1), ")\n";
        for $i (0 .. $n - 1) {
          $c = sprintf("c%05d", $n - 1 - $i);
          print "\nT$i(k t,$c t)\n1,x$i\n2,y$i\n";
        }' 5000 >"$work/in"
      echo "0 4"
      ;;
    long-query | odd-names)
      perl -e '
        ($tables, $odd) = @ARGV;
        $q = "(" . join(",", map { "q$_" } 0 .. 1249999) . ")";
        # The names with a comma are written into the query line as they are.
        $q .= "(" . join(",", map { "q$_,z" } 0 .. $tables - 1) . ")" if $odd;
        print "$q\n";
        for $i (0 .. $tables - 1) {
          $name = $odd ? "q$i,z" : "q" . ($i * 1000);
          print "\n$name(a t)\n1\n";
        }' "$query_tables" "$([ "$1" = odd-names ] && echo 1 || echo 0)" >"$work/in"
      echo "0 3"
      ;;
    empty-lines)
      perl -e '
        print "(", join(",", map { "B$_" } 0 .. 99), ")\n\n";
        for $i (0 .. 99) { print "\n" x 1000 if $i > 0; print "B$i(a t)\n1\n"; }' >"$work/in"
      echo "0 3"
      ;;
    no-lf)
      perl -e '$n = shift; print "(R)", "y" x ($n * 1000000);' "$line_mb" >"$work/in"
      # the empty line and "()": no table
      echo "1 2"
      ;;
    binary-values)
      perl -e '
        $n = shift;
        # Key bytes from the number, skipping line feed, carriage return,
        # comma and quote; NUL and bytes that are never valid UTF-8 stay.
        @ok = grep { $_ != 10 && $_ != 13 && $_ != 44 && $_ != 39 } 0 .. 255;
        sub key { my $i = shift; my $k = "";
                  for (1 .. 3) { $k .= chr($ok[$i % @ok]); $i = int($i / @ok); } "\0$k\xff" }
        print "(R,S)\n\nR(k t,v t)\n";
        for $i (0 .. $n - 1) { print key($i), ",\xc0\x80\xfe$i\0\n"; }
        print "\nS(k t,w t)\n";
        for $i (reverse 0 .. $n - 1) { print key($i), ",\xed\xa0\x80\x00$i\n"; }' "$binary_rows" >"$work/in"
      echo "0 $((2 + binary_rows))"
      ;;
    *)
      echo "unknown case $1" >&2
      return 1
      ;;
  esac
}

failures=0
printf '%-14s %10s %10s %9s %9s %11s  %s\n' case "input MB" "output MB" "wall s" "cpu s" "peak RSS MB" result
for c in $cases; do
  read -r lf_added result_lines < <(gen "$c")
  echo_len=$(stat -c %s "$work/in")
  want_lines=$(($(wc -l <"$work/in") + lf_added + result_lines))
  status=0
  timeout "$limit" /usr/bin/time -v -o "$work/time" "$bin" -q "$work/in" "$work/out" \
    </dev/null >"$work/stdout" 2>"$work/stderr" || status=$?
  verdict=ok
  if [ "$status" -eq 124 ]; then
    verdict="took longer than ${limit}s"
  elif [ "$status" -ne 0 ]; then
    verdict="exit status $status: $(head -c 300 "$work/stderr")"
  elif [ -s "$work/stderr" ] || [ -s "$work/stdout" ]; then
    verdict="printed something: $(head -c 300 "$work/stderr" "$work/stdout")"
  elif ! cmp -s -n "$echo_len" "$work/in" "$work/out"; then
    verdict="the echo differs from the input"
  elif [ "$lf_added" = 1 ] && [ "$(tail -c +$((echo_len + 1)) "$work/out" | head -c 1 | od -An -c | tr -d ' ')" != '\n' ]; then
    verdict="no line end after the echoed line"
  elif [ "$(wc -l <"$work/out")" -ne "$want_lines" ]; then
    verdict="output has $(wc -l <"$work/out") lines, expected $want_lines"
  fi
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f", s }')
  cpu=$(awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f", s }' "$work/time")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")
  in_bytes=$(stat -c %s "$work/in")
  out_bytes=$(stat -c %s "$work/out" 2>/dev/null || echo 0)
  awk -v c="$c" -v i="$in_bytes" -v o="$out_bytes" -v w="${wall:-0}" -v u="${cpu:-0}" -v r="${rss:-0}" -v v="$verdict" \
    'BEGIN { printf "%-14s %10.1f %10.1f %9.2f %9.2f %11.1f  %s\n", c, i / 1e6, o / 1e6, w, u, r / 1024, v }'
  [ "$verdict" = ok ] || failures=$((failures + 1))
  rm -f "$work/in" "$work/out"
done

if [ "$failures" -gt 0 ]; then
  echo "hostile inputs: $failures case(s) failed"
  exit 1
fi
echo "hostile inputs: all cases passed"

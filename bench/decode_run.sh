#!/usr/bin/env bash
# Compressed input read directly against the same file decompressed by
# zcat, bzcat, xzcat or zstdcat and piped into natjoin, and the
# uncompressed file beside them: the text mode on the workload's input.txt,
# the CSV mode on its CSV files (piped through process substitution, one
# pipe per file). Then the decoder candidates on input.txt side by side
# (bench/decode_bench.cc).
#
# Every command runs once untimed, then RUNS times in turns; a cell is the
# median wall time and the largest peak RSS (GNU time) of the whole
# command line, the decompressing program's included. Each output is
# checked against the uncompressed run's.
#
# usage: bench/decode_run.sh [SHAPE]     (default: pair, bench/gen.py's standard size)
# env:   ROOT=/tmp/natjoin-decodebench  where the workload, its compressed
#                                       copies and the outputs go (/dev/shm is best)
#        RUNS=5                         timed runs per command
#        FORMATS="gz bz2 xz zst"
#        TOOL                           measure this binary instead of building one
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
shape=${1:-pair}
ROOT=${ROOT:-/tmp/natjoin-decodebench}
RUNS=${RUNS:-5}
FORMATS=${FORMATS:-gz bz2 xz zst}
die() { echo "bench/decode_run.sh: $*" >&2; exit 2; }
[ -x /usr/bin/time ] || die "/usr/bin/time not found (Debian package time)"
for p in gzip bzip2 xz zstd; do command -v $p >/dev/null || die "$p not found"; done

case $shape in
  pair) rows=2000000 ;; fanout) rows=200000 ;; chain) rows=500000 ;; wide) rows=1000000 ;;
  *) die "unknown workload '$shape'" ;;
esac

build=$repo/build/bench-release
if [ -z "${TOOL:-}" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNATJOIN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target natjoin >/dev/null
  TOOL=$build/natjoin
fi
decode_bench=$build/decode_bench
g++ -O2 -std=c++20 "$repo/bench/decode_bench.cc" -o "$decode_bench" \
  -lz -lisal -ldeflate -lbz2 -llzma -lzstd || die "decode_bench needs libisal-dev and libdeflate-dev"

data=$ROOT/$shape
out=$ROOT/out
mkdir -p "$out"
if [ ! -f "$data/meta.sh" ]; then
  python3 "$repo/bench/gen.py" --shape "$shape" --rows "$rows" --out "$data" >/dev/null
fi
csvs=$(cd "$data" && ls ./*.csv | sed 's|^\./||')
for f in input.txt $csvs; do
  [ -f "$data/$f.gz" ] || gzip -6 -c "$data/$f" >"$data/$f.gz"
  [ -f "$data/$f.bz2" ] || bzip2 -9 -c "$data/$f" >"$data/$f.bz2"
  [ -f "$data/$f.xz" ] || xz -6 -T4 -c "$data/$f" >"$data/$f.xz"
  [ -f "$data/$f.zst" ] || zstd -q -3 -c "$data/$f" >"$data/$f.zst"
done
cat_of() { case $1 in gz) echo zcat ;; bz2) echo bzcat ;; xz) echo xzcat ;; zst) echo zstdcat ;; esac; }

# The command lines, by name; "plain" reads the uncompressed files.
names=()
declare -A cmd
add() { names+=("$1"); cmd[$1]=$2; }
add text.plain "$TOOL $data/input.txt $out/text.plain"
csv_plain="$TOOL --csv -q"
for f in $csvs; do csv_plain+=" $data/$f"; done
add csv.plain "$csv_plain -o $out/csv.plain"
for z in $FORMATS; do
  zc=$(cat_of "$z")
  add "text.$z.direct" "$TOOL $data/input.txt.$z $out/text.$z.direct"
  add "text.$z.pipe" "$zc $data/input.txt.$z | $TOOL - $out/text.$z.pipe"
  direct="$TOOL --csv -q"
  pipe="$TOOL --csv -q"
  for f in $csvs; do
    direct+=" $data/$f.$z"
    pipe+=" <($zc $data/$f.$z)"
  done
  add "csv.$z.direct" "$direct -o $out/csv.$z.direct"
  add "csv.$z.pipe" "$pipe -o $out/csv.$z.pipe"
done

declare -A walls rss
for n in "${names[@]}"; do bash -c "${cmd[$n]}" >/dev/null 2>&1 || die "$n failed: ${cmd[$n]}"; done
for ((r = 0; r < RUNS; ++r)); do
  for n in "${names[@]}"; do
    /usr/bin/time -f '%e %M' -o "$out/time" bash -c "${cmd[$n]}" >/dev/null 2>&1 || die "$n failed"
    read -r w m <"$out/time"
    walls[$n]+="$w "
    [ "${rss[$n]:-0}" -ge "$m" ] || rss[$n]=$m
  done
done
for n in "${names[@]}"; do
  case $n in
    text.*) cmp -s "$out/$n" "$out/text.plain" || die "$n: output differs from the uncompressed run's" ;;
    csv.*) cmp -s "$out/$n" "$out/csv.plain" || die "$n: output differs from the uncompressed run's" ;;
  esac
done

median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
echo "workload $shape; $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg); median of $RUNS"
printf '| %-5s | %-6s | %-16s | %-16s | %-16s |\n' mode format direct pipe "direct / pipe"
printf '|---|---|---|---|---|\n'
for mode in text csv; do
  p=$(echo "${walls[$mode.plain]}" | median)
  printf '| %-5s | %-6s | %-16s | %-16s | %-16s |\n' "$mode" none "$p s / $((rss[$mode.plain] / 1024)) MB" - -
  for z in $FORMATS; do
    d=$(echo "${walls[$mode.$z.direct]}" | median)
    q=$(echo "${walls[$mode.$z.pipe]}" | median)
    printf '| %-5s | %-6s | %-16s | %-16s | %-16s |\n' "$mode" "$z" \
      "$d s / $((rss[$mode.$z.direct] / 1024)) MB" "$q s / $((rss[$mode.$z.pipe] / 1024)) MB" \
      "$(awk -v d="$d" -v q="$q" 'BEGIN {printf "%.2f", d / q}')"
  done
done
echo
echo "decoders on input.txt ($(stat -c %s "$data/input.txt") bytes), MB/s of decoded bytes:"
for z in $FORMATS; do "$decode_bench" "$data/input.txt.$z" "$RUNS"; done

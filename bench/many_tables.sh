#!/usr/bin/env bash
# Many small tables and the empty-table chain: two builds side by side, in
# turns, each input once untimed and then RUNS times (median wall time,
# largest peak RSS), their outputs compared byte for byte.
#
#   BASE=path/to/old/natjoin NEW=build/release/natjoin bench/many_tables.sh
#
# A run past TIMEOUT seconds (default 120) is stopped and shown as such,
# and so is a run that fails (its exit status); that build is not run
# again on that input. Inputs go under ROOT
# (default /tmp/natjoin-many).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
BASE=${BASE:?give BASE=the old natjoin}
NEW=${NEW:-build/release/natjoin}
ROOT=${ROOT:-/tmp/natjoin-many}
RUNS=${RUNS:-3}
TIMEOUT=${TIMEOUT:-120}
mkdir -p "$ROOT"

python3 - "$ROOT" <<'PY'
import os, sys
root = sys.argv[1]
def text(path, blocks):
    if os.path.exists(path): return
    with open(path + ".tmp", "w") as f:
        f.write("(" + ",".join(name for name, _, _ in blocks) + ")\n\n")
        for name, attr, rows in blocks:
            f.write(f"\n{name}({attr} int)\n" + "".join(f"{r}\n" for r in rows))
    os.rename(path + ".tmp", path)
# One-row tables, each of its own attribute (a product) or all of one.
for n in (3000, 100000):
    text(f"{root}/distinct-{n}.txt", [(f"T{i}", f"a{i:06d}", [i]) for i in range(n)])
text(f"{root}/shared-100000.txt", [(f"S{i}", "a", [1]) for i in range(100000)])
# Three 3,000-row tables that share nothing, then an empty one.
text(f"{root}/empty-chain.txt",
     [(n, a, range(3000)) for n, a in (("A", "a"), ("B", "b"), ("C", "c"))] + [("D", "d", [])])
# CSV: 10,000 one-row files (each open at once: the descriptor limit).
csv = f"{root}/csv-10000"
if not os.path.isdir(csv):
    os.makedirs(csv + ".tmp")
    for i in range(10000):
        with open(f"{csv}.tmp/T{i}.csv", "w") as f: f.write(f"a{i:05d}\n{i}\n")
    os.rename(csv + ".tmp", csv)
PY

# label | arguments, with OUT for the output
cases=(
  "100,000 tables, a product|-q $ROOT/distinct-100000.txt OUT"
  "100,000 tables, one shared attribute|-q $ROOT/shared-100000.txt OUT"
  "100,000 tables, a product, warnings on|$ROOT/distinct-100000.txt OUT"
  "3,000 tables, --explain|-q --explain $ROOT/distinct-3000.txt OUT"
  "empty-table chain, warnings on|$ROOT/empty-chain.txt OUT"
  "empty-table chain, --explain|-q --explain $ROOT/empty-chain.txt OUT"
  "CSV, 10,000 files|--csv -q -o OUT $ROOT/csv-10000/*.csv"
  "CSV, 10,000 files, --explain|--csv -q --explain -o OUT $ROOT/csv-10000/*.csv"
)

# run BIN ARGS... -> "seconds kilobytes status" on stdout
run() {
  local bin=$1 out=$2; shift 2
  local args=() a
  for a in "$@"; do
    a=${a//OUT/$out}
    if [[ $a == *'*'* ]]; then
      # shellcheck disable=SC2206  # a file pattern, expanded here
      args+=($a)
    else
      args+=("$a")
    fi
  done
  rm -f "$ROOT/time"
  /usr/bin/time -o "$ROOT/time" -f "%e %M %x" timeout "$TIMEOUT" "$bin" "${args[@]}" >/dev/null 2>&1 || true
  # A run ended by a signal: its number as the status.
  local signal
  signal=$(sed -n 's/^Command terminated by signal \([0-9]*\).*/\1/p' "$ROOT/time" 2>/dev/null)
  if [[ -n $signal ]]; then
    read -r s kb _ < <(tail -1 "$ROOT/time")
    echo "$s $kb signal-$signal"
  else
    tail -1 "$ROOT/time" 2>/dev/null || true
  fi
}

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '| case | before | after | output |\n|---|---|---|---|\n'
for c in "${cases[@]}"; do
  label=${c%%|*}
  read -r -a args <<<"${c#*|}"
  declare -A times=() peak=() stopped=()
  for who in base new; do times[$who]=""; peak[$who]=0; stopped[$who]=""; done
  for ((r = 0; r <= RUNS; r++)); do
    for who in base new; do
      [[ -n ${stopped[$who]} ]] && continue
      bin=$BASE; [[ $who == new ]] && bin=$NEW
      read -r s kb status <<<"$(run "$bin" "$ROOT/out-$who" "${args[@]}")"
      if [[ -z ${s:-} ]] || awk -v s="$s" -v t="$TIMEOUT" 'BEGIN {exit !(s >= t)}'; then
        stopped[$who]="stopped at ${TIMEOUT} s"
        continue
      fi
      if [[ ${status:-0} != 0 ]]; then
        stopped[$who]="exit $status after $s s"
        continue
      fi
      ((r == 0)) && continue  # warm-up
      times[$who]+="$s "
      ((kb > peak[$who])) && peak[$who]=$kb
    done
  done
  show() {
    if [[ -n ${stopped[$1]} && -z ${times[$1]} ]]; then echo "${stopped[$1]}"; return; fi
    echo "$(tr ' ' '\n' <<<"${times[$1]}" | grep . | median) s / $((peak[$1] / 1024)) MB"
  }
  same="not compared"
  if [[ -z ${stopped[base]} ]]; then
    cmp -s "$ROOT/out-base" "$ROOT/out-new" && same="same bytes" || same="DIFFERENT"
  fi
  printf '| %s | %s | %s | %s |\n' "$label" "$(show base)" "$(show new)" "$same"
done

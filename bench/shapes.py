#!/usr/bin/env python3
"""The join shapes where one side is much smaller than the other, or keys
repeat: generates them and times natjoin binaries (and DuckDB, when its node
package is installed) side by side, interleaved, after a warm-up round,
each timed run right after an untimed one of the same command (--cold: not),
and sqlite3 once per shape (bench/peers/sqlite_join.sh, stopped after
--sqlite-timeout seconds).

  bench/shapes.py gen  --out DIR [--scale S]
  bench/shapes.py run  --out DIR --bin NAME=PATH [--bin ...] [--rounds N]
                       [--shapes A,B] [--sqlite-timeout S] [--results DIR] [--cold]

Every program's output goes to --results (default /tmp). natjoin's output
holds a copy of its input, up to 828 MB here: on a disk, the write-back of
those pages makes its wall time swing by seconds from run to run, so a
memory-backed directory such as /dev/shm gives steadier figures for all.

Shapes, at scale 1 (the sizes of the issue that asked for them):
  star        2,000 rows (a,k) then 20M rows (k,v), keys over 1M values
  star-late   the same tables, the large one first in the input
  zipf        2M distinct keys (a,k) then 10M rows (k,v), Zipf keys
  large-first 20M rows (a,k) then 2,000 rows (k,v)
  repeated    1,000 rows (a,k) then 50M rows (k,v), each key ten times
The attribute names put (a,k) first in the join order. Every table is also
written as CSV with a header, for the peers.
"""
import argparse
import bisect
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

PEERS = os.environ.get("PEERS_DIR", "/tmp/natjoin-peers")
HERE = os.path.dirname(os.path.abspath(__file__))


def write_table(f, name, cols, rows):
    f.write("%s(%s)\n" % (name, ",".join(c + " int" for c in cols)))
    buf = []
    for row in rows:
        buf.append(row)
        if len(buf) >= 65536:
            f.write("\n".join(buf))
            f.write("\n")
            buf = []
    if buf:
        f.write("\n".join(buf))
        f.write("\n")
    f.write("\n")


def write_csv(path, cols, rows):
    with open(path, "w") as f:
        f.write(",".join(cols) + "\n")
        for row in rows:
            f.write(row + "\n")


def zipf_keys(n, distinct, rng, s=1.0):
    cum = []
    total = 0.0
    for k in range(1, distinct + 1):
        total += 1.0 / k ** s
        cum.append(total)
    # Rank 1 is not key 0: the popular keys are spread over the key range.
    perm = list(range(distinct))
    rng.shuffle(perm)
    for _ in range(n):
        yield perm[bisect.bisect_left(cum, rng.random() * total)]


def gen(out, scale):
    rng = random.Random(1)
    big = int(20_000_000 * scale)
    spread = max(1, int(1_000_000 * scale))
    small = 2000
    os.makedirs(out, exist_ok=True)

    def shape(name, first, second, late=False):
        # first, second: (table name, columns, list of row strings)
        d = os.path.join(out, name)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "input.txt"), "w") as f:
            f.write("(%s,%s)\n\n" % (first[0], second[0]))
            for t in ([second, first] if late else [first, second]):
                write_table(f, *t)
        write_csv(os.path.join(d, "A.csv"), first[1], first[2])
        write_csv(os.path.join(d, "B.csv"), second[1], second[2])
        print("generated", d, file=sys.stderr)

    left = ["%d,%d" % (i, rng.randrange(spread)) for i in range(small)]
    right = ["%d,%d" % (rng.randrange(spread), i) for i in range(big)]
    shape("star", ("S", ["a", "k"], left), ("L", ["k", "v"], right))
    shape("star-late", ("S", ["a", "k"], left), ("L", ["k", "v"], right), late=True)
    del right

    distinct = max(1, int(2_000_000 * scale))
    left = ["%d,%d" % (i, i) for i in range(distinct)]
    right = ["%d,%d" % (k, i) for i, k in enumerate(zipf_keys(5 * distinct, distinct, rng))]
    shape("zipf", ("D", ["a", "k"], left), ("F", ["k", "v"], right))
    del left, right

    left = ["%d,%d" % (i, rng.randrange(spread)) for i in range(big)]
    right = ["%d,%d" % (rng.randrange(spread), i) for i in range(small)]
    shape("large-first", ("L", ["a", "k"], left), ("S", ["k", "v"], right))
    del left, right

    rows = int(50_000_000 * scale)
    keys = max(1, rows // 10)
    # Each key ten times, scattered: i * p mod keys visits every key once per
    # `keys` rows when p is prime to keys.
    p = 1_000_003
    while keys % p == 0 or p % keys == 0:
        p += 2
    left = ["%d,%d" % (i, (i * 7919) % keys) for i in range(1000)]
    right = ["%d,%d" % ((i * p) % keys, i) for i in range(rows)]
    shape("repeated", ("S", ["a", "k"], left), ("R", ["k", "v"], right))


def timed(cmd, timeout=None):
    """Wall seconds and peak RSS (MB) of cmd, by /usr/bin/time; None when
    it ran past timeout seconds (it is then killed)."""
    t0 = time.monotonic()
    try:
        r = subprocess.run(["/usr/bin/time", "-f", "%e %M"] + cmd, timeout=timeout,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    except subprocess.TimeoutExpired:
        return None
    wall = time.monotonic() - t0
    if r.returncode != 0:
        raise SystemExit("failed: %s\n%s" % (" ".join(cmd), r.stderr))
    rss_kb = int(r.stderr.strip().split()[-1])
    return wall, rss_kb / 1024.0


def run(out, bins, rounds, shapes, sqlite_timeout, results_dir, warm_each=True):
    duck = os.path.join(PEERS, "duckdb_join.mjs")
    have_duck = os.path.isdir(os.path.join(PEERS, "node_modules", "@duckdb", "node-api"))
    if have_duck:
        # The peer runs beside its node package; this repository's copy is
        # the one run.
        shutil.copyfile(os.path.join(HERE, "peers", "duckdb_join.mjs"), duck)
    sqlite = os.environ.get("SQLITE3", "/usr/bin/sqlite3")
    have_sqlite = sqlite_timeout > 0 and os.access(sqlite, os.X_OK)
    results = {}
    for name in shapes:
        d = os.path.join(out, name)
        csvs = [os.path.join(d, "A.csv"), os.path.join(d, "B.csv")]
        cmds = []
        for label, path in bins:
            cmds.append((label, [path, os.path.join(d, "input.txt"),
                                 os.path.join(results_dir, "shapes-out-" + label)]))
        if have_duck:
            cmds.append(("duckdb-2t", ["node", duck, "2",
                                       os.path.join(results_dir, "shapes-out-duckdb.csv"),
                                       "a,k,v"] + csvs))
        for label, cmd in cmds:  # warm-up: the page cache holds the inputs
            timed(cmd)
        if have_sqlite:
            # One timed run, as it takes minutes on the larger shapes.
            r = timed([os.path.join(HERE, "peers", "sqlite_join.sh"),
                       os.path.join(results_dir, "shapes-out-sqlite.csv"), "a,k,v"] + csvs,
                      sqlite_timeout)
            if r is None:
                print("%-12s %-12s more than %d s (stopped)" % (name, "sqlite3", sqlite_timeout),
                      flush=True)
            else:
                print("%-12s %-12s wall %6.2f s  peak RSS %7.0f MB   (one run)" % (
                    name, "sqlite3", r[0], r[1]), flush=True)
        outs = [open(os.path.join(results_dir, "shapes-out-" + label), "rb").read()
                for label, _ in bins]
        if any(o != outs[0] for o in outs):
            raise SystemExit("%s: the binaries' outputs differ" % name)
        # On a machine whose freed memory goes back to its host, a run
        # after a peer's long one pays for fresh pages (a third of a
        # second on zipf, on two cores), which a fixed order would charge
        # to the same command every time: each timed run follows an
        # untimed one of the same command, and each round starts one
        # command later.
        for r in range(rounds):
            k = r % len(cmds)
            for label, cmd in cmds[k:] + cmds[:k]:
                if warm_each:
                    timed(cmd)
                results.setdefault((name, label), []).append(timed(cmd))
        for label, _ in cmds:
            runs = results[(name, label)]
            print("%-12s %-12s wall %6.2f s  peak RSS %7.0f MB   (walls %s)" % (
                name, label, statistics.median(w for w, _ in runs),
                statistics.median(m for _, m in runs),
                " ".join("%.2f" % w for w, _ in runs)), flush=True)
    if not have_duck:
        print("DuckDB's node package not found under %s: skipped" % PEERS)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cmd", choices=["gen", "run"])
    ap.add_argument("--out", required=True)
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--bin", action="append", default=[], help="NAME=PATH")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cold", action="store_true",
                    help="no untimed run of each command before each timed one")
    ap.add_argument("--shapes", default="star,star-late,zipf,large-first,repeated")
    ap.add_argument("--sqlite-timeout", type=int, default=600,
                    help="seconds sqlite3 may take on one shape (0: leave it out)")
    ap.add_argument("--results", default="/tmp",
                    help="directory for the programs' outputs")
    a = ap.parse_args()
    if a.cmd == "gen":
        gen(a.out, a.scale)
    else:
        bins = [tuple(b.split("=", 1)) for b in a.bin]
        run(a.out, bins, a.rounds, a.shapes.split(","), a.sqlite_timeout, a.results, not a.cold)


if __name__ == "__main__":
    main()

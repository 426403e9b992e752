#!/usr/bin/env python3
"""Print, as Markdown, the tables of a bench/duckdb_run.sh run from the
results file it wrote (and the .info file beside it): per mode (text, CSV,
each on every core and pinned to two) natjoin against the fastest DuckDB,
the I/O floor and natjoin's memory limit; then DuckDB at each thread count.

usage: bench/duckdb_summary.py ROOT/duckdb/results-DATE.tsv

s/MB is wall seconds per MB (10^6 bytes) of the mode's input: input.txt in
the text mode, the CSV files in the CSV mode. DuckDB reads the CSV files in
both modes, and its s/MB uses the same MB as natjoin's on the row, so that
the ratio of the two is the ratio of their times. The memory limit is twice
the mode's input plus 32 MB. Standard library only.
"""

import csv
import os
import sys


def load(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def info(path):
    out = []
    if os.path.exists(path):
        with open(path) as f:
            out = [line.rstrip("\n").split("\t", 1) for line in f if "\t" in line]
    return out


def ok(r):
    return r is not None and r["status"] == "ok"


def label(size, workload):
    return {"1": workload, "10": workload + " x10"}.get(size, f"{workload} ({size})")


def table(header, lines):
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for line in lines:
        print("| " + " | ".join(line) + " |")
    print()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    path = sys.argv[1]
    rows = load(path)
    if not rows:
        sys.exit(f"duckdb_summary.py: no results in {path}")
    for key, value in info(path[: -len(".tsv")] + ".info"):
        print(f"- {key}: {value}")
    print()
    print("s/MB: median wall seconds per MB (10^6 bytes) of the mode's input (input.txt, or the\n"
          "CSV files), DuckDB's too (it reads the CSV files in both modes); best DuckDB: the\n"
          "fastest of its thread counts; I/O floor: reading that input and writing natjoin's\n"
          "output bytes with one thread per usable core.\n")

    # (size, workload, pinned) in the order run, each with its programs.
    runs = {}
    for r in rows:
        runs.setdefault((r["size"], r["workload"], r["pinned"]), []).append(r)

    for pinned in ("no", "yes"):
        for mode in ("text", "csv"):
            lines = []
            for (size, workload, p), progs in runs.items():
                if p != pinned:
                    continue
                nj = next((r for r in progs if r["program"] == f"natjoin-{mode}"), None)
                fl = next((r for r in progs if r["program"] == f"floor-{mode}"), None)
                ducks = [r for r in progs if r["program"] == "duckdb" and ok(r)]
                best = min(ducks, key=lambda r: float(r["wall_s"]), default=None)
                mb = int(nj["input_bytes"]) / 1e6
                counted = next((r["rows"] for r in [nj] + ducks if r["rows"].isdigit()), "-")
                line = [label(size, workload), f"{mb:.1f}" if mb >= 1 else f"{mb:.3f}",
                        f"{int(counted):,}" if counted != "-" else "-"]
                if ok(nj):
                    t = float(nj["wall_s"])
                    line += [f"{t:.3f}", f"{t / mb:.5f}"]
                else:
                    line += [nj["status"], "-"]
                if best:
                    n = best["threads"]
                    line.append(f"{float(best['wall_s']) / mb:.5f} ({n} thread{'' if n == '1' else 's'})")
                else:
                    line.append("-")
                line.append(f"{t / float(best['wall_s']):.2f}" if ok(nj) and best else "-")
                line.append(f"{float(fl['wall_s']):.3f}" if ok(fl) else "-")
                limit = 2 * mb + 32
                if ok(nj):
                    rss = float(nj["rss_mb"])
                    line.append(f"{rss:.0f} / {limit:.0f} MB {'pass' if rss <= limit else 'FAIL'}")
                else:
                    line.append(f"- / {limit:.0f} MB")
                lines.append(line)
            if not lines:
                continue
            where = "pinned to cores 0 and 1 (taskset -c 0,1)" if pinned == "yes" else "every core"
            name = "text mode (natjoin INPUT OUTPUT)" if mode == "text" else "CSV mode (natjoin --csv)"
            print(f"### {name}, {where}\n")
            table(["workload", "input MB", "result rows", "natjoin s", "natjoin s/MB",
                   "best DuckDB s/MB (threads)", "natjoin / DuckDB", "I/O floor s",
                   "natjoin peak RSS / 2x input + 32 MB"], lines)

    for pinned in ("no", "yes"):
        counts = sorted({int(r["threads"]) for r in rows
                         if r["program"] == "duckdb" and r["pinned"] == pinned})
        if not counts:
            continue
        lines = []
        for (size, workload, p), progs in runs.items():
            if p != pinned:
                continue
            cells = []
            for c in counts:
                r = next((r for r in progs if r["program"] == "duckdb" and r["threads"] == str(c)), None)
                cells.append(f"{r['wall_s']} s / {r['rss_mb']} MB" if ok(r)
                             else (r["status"] if r else "-"))
            lines.append([label(size, workload)] + cells)
        where = "pinned to cores 0 and 1" if pinned == "yes" else "every core"
        print(f"### DuckDB by thread count, {where}: median wall time / peak RSS\n")
        table(["workload"] + [f"{c} thread{'s' if c > 1 else ''}" for c in counts], lines)


if __name__ == "__main__":
    main()

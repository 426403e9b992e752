#!/usr/bin/env python3
"""Print, as Markdown, how natjoin compares with the peers and the floors in
the results.tsv files that peers.sh writes under ROOT/<shape>/out/ (one
peers.sh run per workload, with TOOL set): its median wall time over the
fastest peer's and over cat-floor's, and its peak RSS against 2x the bytes
of the selected tables' blocks plus 32 MB.

usage: bench/summary.py [ROOT]     ROOT defaults to /tmp/joinbench

Standard library only. The selected blocks' bytes are those of the joined
tables' CSV files beside input.txt, which hold the same row lines as the
blocks (and a header of nearly the same length).
"""

import csv
import os
import shlex
import sys

SHAPES = ["pair", "fanout", "chain", "cross", "wide"]
PEERS = ["sqlite", "duckdb", "duckdb-1t", "mlr", "pandas"]


def meta(workdir):
    """The variables meta.sh sets."""
    out = {}
    with open(os.path.join(workdir, "meta.sh")) as f:
        for line in f:
            name, eq, value = line.strip().partition("=")
            if eq:
                out[name] = " ".join(shlex.split(value))
    return out


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "/tmp/joinbench"
    print("| workload | natjoin | fastest peer | natjoin / fastest peer | cat-floor "
          "| natjoin / cat-floor | natjoin peak RSS | 2x selected blocks + 32 MB | "
          "RSS below every peer but sqlite |")
    print("|---|---|---|---|---|---|---|---|---|")
    for shape in SHAPES:
        workdir = os.path.join(root, shape)
        path = os.path.join(workdir, "out", "results.tsv")
        if not os.path.exists(path):
            continue
        with open(path, newline="") as f:
            rows = {r["peer"]: r for r in csv.DictReader(f, delimiter="\t")}
        tool = rows.get("tool")
        if tool is None or tool["status"] != "ok":
            status = tool["status"] if tool else "not run"
            print(f"| {shape} | {status} | | | | | | | |")
            continue
        t = float(tool["wall_s"])
        rss = float(tool["rss_mb"])
        done = [rows[p] for p in PEERS if p in rows and rows[p]["status"] == "ok"]
        fastest = min(done, key=lambda r: float(r["wall_s"]), default=None)
        cat = rows.get("cat-floor")
        m = meta(workdir)
        selected = sum(os.path.getsize(os.path.join(workdir, f"{name}.csv"))
                       for name in m["TABLES"].split())
        target = (2 * selected + 32e6) / 1e6
        others = [float(r["rss_mb"]) for r in done if r["peer"] != "sqlite"]
        cells = [
            shape,
            f"{t:.2f} s",
            f"{fastest['peer']} {float(fastest['wall_s']):.2f} s" if fastest else "-",
            f"{t / float(fastest['wall_s']):.2f}" if fastest else "-",
            f"{float(cat['wall_s']):.3f} s" if cat else "-",
            f"{t / float(cat['wall_s']):.1f}" if cat else "-",
            f"{rss:.0f} MB",
            f"{target:.0f} MB ({selected / 1e6:.1f} MB selected)",
            ("yes" if all(rss < o for o in others) else "no") if others else "-",
        ]
        print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()

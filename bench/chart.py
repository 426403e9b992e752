#!/usr/bin/python3
"""Draw the wall time per workload of natjoin beside each peer and the two
floors, from the results.tsv files that bench/measure.sh writes under ROOT/<shape>/out/.

usage: bench/chart.py [ROOT] [--out bench/performance.png] [--title TEXT]

ROOT defaults to /tmp/joinbench. Needs matplotlib (Debian: python3-matplotlib,
for /usr/bin/python3). Runs that did not finish (timeout, failure, skipped)
are named on standard error; a run stopped at the time limit is drawn as a
hatched bar at that limit.
"""

import argparse
import csv
import os
import sys

SHAPES = ["pair", "fanout", "chain", "cross", "wide"]
# measure.sh's names, in the order drawn, with their labels and colours.
PROGRAMS = [
    ("natjoin", "natjoin", "#d62728"),
    ("duckdb", "DuckDB (2 threads)", "#1f77b4"),
    ("duckdb-1t", "DuckDB (1 thread)", "#6baed6"),
    ("sqlite", "sqlite3", "#2ca02c"),
    ("pandas", "pandas", "#9467bd"),
    ("mlr", "Miller", "#8c564b"),
    ("cat-floor", "cat-floor (block copy)", "#7f7f7f"),
    ("line-floor", "line-floor (write per line)", "#c7c7c7"),
]


def load(root):
    """{shape: {peer: row}} for every shape with a results.tsv."""
    data = {}
    for shape in SHAPES:
        path = os.path.join(root, shape, "out", "results.tsv")
        if os.path.exists(path):
            with open(path, newline="") as f:
                rows = {r["peer"]: r for r in csv.DictReader(f, delimiter="\t")}
            if "tool" in rows:  # the name in results of older scripts
                rows["natjoin"] = rows.pop("tool")
            if rows:  # measure.sh writes the header first: skip a run in progress
                data[shape] = rows
    return data


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("root", nargs="?", default="/tmp/joinbench")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "performance.png"))
    ap.add_argument("--title", default="Median wall time per workload (log scale; lower is faster)")
    args = ap.parse_args()

    data = load(args.root)
    if not data:
        sys.exit(f"chart.py: no results.tsv under {args.root}/<shape>/out/")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shapes = [s for s in SHAPES if s in data]
    present = [p for p in PROGRAMS if any(p[0] in data[s] for s in shapes)]
    width = 0.8 / len(present)
    fig, ax = plt.subplots(figsize=(11, 5.5), dpi=110)
    for i, (peer, label, colour) in enumerate(present):
        xs, ys, cut = [], [], []
        for j, shape in enumerate(shapes):
            r = data[shape].get(peer)
            if r is None:
                continue
            x = j - 0.4 + width * (i + 0.5)
            if r["status"] == "timeout":
                print(f"chart.py: {shape} {peer}: stopped at {r['wall_s']} s", file=sys.stderr)
                cut.append((x, float(r["wall_s"].lstrip("> "))))
                continue
            if r["status"] != "ok":
                print(f"chart.py: {shape} {peer}: {r['status']}, not drawn", file=sys.stderr)
                continue
            xs.append(x)
            ys.append(float(r["wall_s"]))
        bars = ax.bar(xs, ys, width, label=label, color=colour,
                      edgecolor="black" if peer == "natjoin" else None, linewidth=0.6)
        for x, limit in cut:
            ax.bar([x], [limit], width, color=colour, hatch="//", edgecolor="white",
                   linewidth=0)
            ax.annotate(f">{limit:.0f}", (x, limit), ha="center", va="bottom", fontsize=6)
        if peer == "natjoin":
            ax.bar_label(bars, labels=[f"{y:.2f}" for y in ys], fontsize=7, padding=2)
    ax.set_yscale("log")
    ax.set_ylabel("seconds")
    ax.set_xticks(range(len(shapes)))
    ax.set_xticklabels([f"{s}\n{rows_label(data[s])}" for s in shapes], fontsize=8)
    ax.set_title(args.title, fontsize=10)
    ax.grid(axis="y", which="both", alpha=0.3)
    ax.legend(fontsize=8, ncol=4, loc="upper center", bbox_to_anchor=(0.5, -0.16), frameon=False)
    fig.tight_layout()
    fig.savefig(args.out)
    print(f"wrote {args.out}")


def rows_label(rows):
    """'79 MB in, 2,000,000 rows out' from any row that counted the result."""
    r = next(iter(rows.values()))
    done = next((x for x in rows.values() if x["rows"].isdigit()), None)
    out = f"{int(done['rows']):,} rows out" if done else ""
    return f"{r['input_mb']} MB in, {out}"


if __name__ == "__main__":
    main()

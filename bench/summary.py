#!/usr/bin/env python3
"""Print, as Markdown, the tables of a full benchmark run from the results.tsv
files that bench/measure.sh writes under ROOT/<shape>/out/:

  1. every program and floor: median wall time / largest peak RSS
     (bench/RESULTS.md keeps this one per run);
  2. natjoin against the fastest peer and cat-floor, and its peak RSS against
     twice the bytes of the joined tables' blocks plus 32 MB;
  3. the short table of README.md.

usage: bench/summary.py [ROOT]     ROOT defaults to /tmp/joinbench

Standard library only.
"""

import csv
import os
import shlex
import sys

SHAPES = ["pair", "fanout", "chain", "cross", "wide"]
PEERS = ["sqlite", "duckdb", "duckdb-1t", "mlr", "pandas"]
COLUMNS = PEERS + ["natjoin", "cat-floor", "line-floor"]
LABELS = {"sqlite": "sqlite3", "duckdb": "DuckDB", "duckdb-1t": "DuckDB 1 thread",
          "mlr": "Miller", "pandas": "pandas"}


def meta(workdir):
    """The variables meta.sh sets."""
    out = {}
    with open(os.path.join(workdir, "meta.sh")) as f:
        for line in f:
            name, eq, value = line.strip().partition("=")
            if eq and not name.startswith("#"):
                out[name] = " ".join(shlex.split(value))
    return out


def load(root):
    """[(shape, meta, {program: row})] for every shape with results."""
    runs = []
    for shape in SHAPES:
        workdir = os.path.join(root, shape)
        path = os.path.join(workdir, "out", "results.tsv")
        if not os.path.exists(path):
            continue
        with open(path, newline="") as f:
            rows = {r["peer"]: r for r in csv.DictReader(f, delimiter="\t")}
        if "tool" in rows:  # the name in results of older scripts
            rows["natjoin"] = rows.pop("tool")
        if rows:
            runs.append((shape, meta(workdir), rows))
    return runs


def ok(row):
    return row is not None and row["status"] == "ok"


def cell(row):
    if row is None:
        return "-"
    if row["status"] == "timeout":
        return row["wall_s"] + " s"
    if row["status"] != "ok":
        return row["status"].split(":")[0]
    rss = "" if row["rss_mb"] == "-" else " / " + row["rss_mb"] + " MB"
    return row["wall_s"] + " s" + rss


def seconds(row, digits=2):
    return f"{float(row['wall_s']):.{digits}f} s"


def fastest_peer(rows):
    done = [rows[p] for p in PEERS if ok(rows.get(p))]
    return min(done, key=lambda r: float(r["wall_s"]), default=None)


def table(header, lines):
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for line in lines:
        print("| " + " | ".join(line) + " |")
    print()


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "/tmp/joinbench"
    runs = load(root)
    if not runs:
        sys.exit(f"summary.py: no results.tsv under {root}/<shape>/out/")

    present = [c for c in COLUMNS if any(c in rows for _, _, rows in runs)]
    lines = []
    for shape, m, rows in runs:
        counted = next((r for r in rows.values() if r["rows"].isdigit()), None)
        lines.append([shape, f"{int(m['GEN_ARGS'].split('--rows ')[1].split()[0]):,}",
                      f"{int(m['INPUT_BYTES']) / 1e6:.1f}",
                      f"{int(counted['rows']):,}" if counted else "-",
                      counted["result_mb"] if counted else "-"]
                     + [cell(rows.get(c)) for c in present])
    print("Every program: median wall time / largest peak RSS (MB = 10^6 bytes)\n")
    table(["workload", "rows/table", "input MB", "result rows", "result MB"] + present, lines)

    lines = []
    for shape, m, rows in runs:
        tool = rows.get("natjoin")
        if not ok(tool):
            lines.append([shape, tool["status"] if tool else "not run"] + [""] * 7)
            continue
        t, rss = float(tool["wall_s"]), float(tool["rss_mb"])
        best = fastest_peer(rows)
        cat = rows.get("cat-floor")
        selected = int(m.get("SELECTED_BYTES", "0"))
        others = [float(rows[p]["rss_mb"]) for p in PEERS if p != "sqlite" and ok(rows.get(p))]
        lines.append([
            shape, seconds(tool),
            f"{best['peer']} {seconds(best)}" if best else "-",
            f"{t / float(best['wall_s']):.2f}" if best else "-",
            seconds(cat, 3) if ok(cat) else "-",
            f"{t / float(cat['wall_s']):.1f}" if ok(cat) else "-",
            f"{rss:.0f} MB",
            f"{(2 * selected + 32e6) / 1e6:.0f} MB ({selected / 1e6:.1f} MB selected)",
            ("yes" if all(rss < o for o in others) else "no") if others else "-",
        ])
    print("natjoin against the fastest peer and the block-copy floor\n")
    table(["workload", "natjoin", "fastest peer", "natjoin / fastest peer", "cat-floor",
           "natjoin / cat-floor", "natjoin peak RSS", "2x selected blocks + 32 MB",
           "RSS below every peer but sqlite"], lines)

    def short(row):  # "0.24 s / 132 MB"
        return f"{seconds(row)} / {row['rss_mb']} MB"

    lines = []
    for shape, m, rows in runs:
        tool, best, cat = rows.get("natjoin"), fastest_peer(rows), rows.get("cat-floor")
        counted = next((r for r in rows.values() if r["rows"].isdigit()), None)
        lines.append([
            shape, f"{int(m['GEN_ARGS'].split('--rows ')[1].split()[0]):,}",
            f"{int(m['INPUT_BYTES']) / 1e6:.1f} MB",
            f"{int(counted['rows']):,}" if counted else "-",
            short(tool) if ok(tool) else (tool["status"].split(":")[0] if tool else "-"),
            f"{LABELS[best['peer']]} {short(best)}" if best else "-",
            seconds(cat, 3) if ok(cat) else "-",
        ])
    print("README.md\n")
    table(["workload", "rows per table", "input", "result rows", "natjoin", "fastest peer",
           "cat-floor"], lines)

if __name__ == "__main__":
    main()

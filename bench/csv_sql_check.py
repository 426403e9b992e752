#!/usr/bin/env python3
"""Runs the SQL of the README's "When the data outgrows one machine" in
DuckDB on CSV files and checks its result against natjoin --csv's, row for
row and in order.

usage: bench/csv_sql_check.py NATJOIN TABLE.csv...
       bench/csv_sql_check.py NATJOIN --workloads ROOT [SHAPE...]
           (the CSV files of each workload gen.py made under ROOT/SHAPE, as
           bench/csv_run.sh leaves them; TABLES of its meta.sh)

The statement is built as the README describes: every column read as text,
an empty field as '' (coalesce), one row number per table in file order,
the tables joined in natjoin's order (sorted by their sorted column-name
lists, compared name by name), NATURAL JOIN, or CROSS JOIN where no column
is shared, the columns in ascending name order, ORDER BY the row numbers.
DuckDB runs through Node's @duckdb/node-api from PEERS_DIR (default
/tmp/natjoin-peers, as bench/install-peers.sh installs it) with two
threads. Exits 1 when a result differs; prints one line per check.
"""
import csv
import os
import subprocess
import sys
import tempfile
import time

PEERS_DIR = os.environ.get("PEERS_DIR", "/tmp/natjoin-peers")

RUN_SQL = """
import { DuckDBInstance } from '@duckdb/node-api';
import { readFileSync } from 'node:fs';
const instance = await DuckDBInstance.create(':memory:', { threads: '2' });
const con = await instance.connect();
await con.run(readFileSync(process.argv[1], 'utf8'));
"""


def header(path):
    with open(path, newline="", encoding="utf-8-sig") as f:
        return next(csv.reader(f), [])


def sql_string(s):
    return "'" + s.replace("'", "''") + "'"


def ident(s):
    return '"' + s.replace('"', '""') + '"'


def statement(paths, out):
    tables = [(p, header(p)) for p in paths]
    # natjoin's exchange sort on the sorted name lists.
    order = list(tables)
    for i in range(len(order)):
        for j in range(i + 1, len(order)):
            if sorted(order[i][1]) > sorted(order[j][1]):
                order[i], order[j] = order[j], order[i]
    parts = []
    seen = set()
    for k, (path, names) in enumerate(order, 1):
        cols = ", ".join("coalesce(%s, '') AS %s" % (ident(n), ident(n)) for n in names)
        scan = ("(SELECT row_number() OVER () AS rn%d, %s FROM read_csv(%s, header = true, "
                "all_varchar = true, delim = ',', quote = '\"', escape = '\"', "
                "null_padding = true)) AS t%d" % (k, cols, sql_string(path), k))
        if k == 1:
            parts.append(scan)
        else:
            parts.append(("NATURAL JOIN " if seen & set(names) else "CROSS JOIN ") + scan)
        seen |= set(names)
    columns = ", ".join(ident(n) for n in sorted(seen))
    rns = ", ".join("rn%d" % k for k in range(1, len(order) + 1))
    return "COPY (SELECT %s FROM %s ORDER BY %s) TO %s (HEADER, DELIMITER ',');" % (
        columns, "\n  ".join(parts), rns, sql_string(out))


def check(natjoin, paths, label):
    with tempfile.TemporaryDirectory() as work:
        sql_path = os.path.join(work, "q.sql")
        duck_out = os.path.join(work, "duckdb.csv")
        nat_out = os.path.join(work, "natjoin.csv")
        with open(sql_path, "w") as f:
            f.write(statement([os.path.abspath(p) for p in paths], duck_out))
        t0 = time.monotonic()
        subprocess.run(["node", "--input-type=module", "-e", RUN_SQL, sql_path],
                       cwd=PEERS_DIR, check=True)
        t1 = time.monotonic()
        # -q: the cross workload's Cartesian product is meant.
        subprocess.run([natjoin, "--csv", "-q", *paths, "-o", nat_out], check=True)
        t2 = time.monotonic()
        rows = 0
        with open(duck_out, "rb") as a, open(nat_out, "rb") as b:
            for line_a, line_b in zip(a, b):
                if line_a != line_b:
                    print("%s: DIFFERS at line %d: duckdb %r, natjoin %r"
                          % (label, rows + 1, line_a[:80], line_b[:80]))
                    return False
                rows += 1
            if a.read(1) or b.read(1):
                print("%s: DIFFERS: one result has more lines (after %d)" % (label, rows))
                return False
        print("%s: same %d lines in the same order (duckdb %.2f s, natjoin %.2f s)"
              % (label, rows, t1 - t0, t2 - t1))
        return True


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    natjoin = argv[1]
    checks = []
    if argv[2] == "--workloads":
        root = argv[3]
        shapes = argv[4:] or ["pair", "fanout", "chain", "cross", "wide"]
        for shape in shapes:
            meta = {}
            with open(os.path.join(root, shape, "meta.sh")) as f:
                for line in f:
                    if "=" in line and not line.startswith("#"):
                        k, v = line.rstrip("\n").split("=", 1)
                        meta[k] = v.strip("'")
            paths = [os.path.join(root, shape, t + ".csv") for t in meta["TABLES"].split()]
            checks.append((shape, paths))
    else:
        checks.append(("files", argv[2:]))
    good = all([check(natjoin, paths, label) for label, paths in checks])
    sys.exit(0 if good else 1)


if __name__ == "__main__":
    main(sys.argv)

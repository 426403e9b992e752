#!/usr/bin/env python3
"""Checks that other engines, driven by natjoin's own descriptions of a
join, give natjoin's result line for line: the SQL of `natjoin --sql
duckdb -o` run in DuckDB, and contrib/dask/natjoin_dask.py run on natjoin
--plan's JSON on a local Dask cluster of two worker processes on the
loopback interface.

usage: tests/engines/engine_check.py NATJOIN [--random N] [--examples]
           [--files [--delimiter C] TABLE.csv...] [--no-dask] [--no-duckdb]

  --random N   N random cases (seeded: the same cases every run) of the
               kind the test suite's CSV tests read: values that need
               quotes, CR LF and lone CR line ends, empty lines, a
               byte-order mark, short and long rows, quotes inside
               unquoted fields and bytes after closing quotes, columns out
               of name order, odd names and paths, one to four tables with
               shared columns, none (Cartesian products), or the same
               sorted column lists
  --examples   the CSV examples of examples/csv, and the joins of
               examples/real/joins.txt with their options
  --files      the files given (a workload)

A case that --sql refuses (status 2, one line on standard error) is
counted with its reason, never compared; every other case must give
natjoin's bytes. DuckDB runs through Node's @duckdb/node-api in PEERS_DIR
(default /tmp/natjoin-peers, as bench/install-peers.sh installs it) with
two threads; Dask from /usr/bin/python3's packages. Exits 1 when a result
differs or a step fails; prints one line per group of cases.
"""
import bz2
import collections
import gzip
import importlib.util
import os
import random
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PEERS_DIR = os.environ.get("PEERS_DIR", "/tmp/natjoin-peers")

# Runs each SQL file given in one DuckDB; prints "ok" or the error per file.
RUN_SQL = r"""
import { DuckDBInstance } from '@duckdb/node-api';
import { readFileSync } from 'node:fs';
const instance = await DuckDBInstance.create(':memory:', { threads: '2' });
const con = await instance.connect();
for (const f of process.argv.slice(1)) {
  try {
    await con.run(readFileSync(f, 'utf8'));
    console.log('ok');
  } catch (e) {
    console.log('error: ' + String(e.message).split('\n')[0]);
  }
}
"""


class Case:
    def __init__(self, label, files, options=()):
        self.label = label
        self.files = files
        self.options = list(options)


# --- random cases ---------------------------------------------------------

NAMES = ["a", "b", "k", "order", "A", "x y", 'q"t', "é", "c,d", "select"]
ALPHABET = "ab,\"\n\r;x\t "


def field(v, delimiter):
    if any(c in v for c in (delimiter, '"', "\r", "\n")):
        return '"' + v.replace('"', '""') + '"'
    return v


def random_case(rng, n, work):
    # One delimiter for all (an option), or each file's by its extension.
    shared = rng.choice([None, None, ",", ";", "\t"])
    comment = "#" if rng.random() < 0.15 else None
    count = rng.choice([1, 2, 2, 2, 3, 3, 4])
    pool = rng.sample(NAMES, rng.randint(2, 5))
    files, options, names = [], [], []
    shared_keys = [str(i) for i in range(rng.randint(1, 6))]
    same_columns = rng.random() < 0.15
    first_columns = None
    all_columns = set()
    for t in range(count):
        tsv = shared is None and rng.random() < 0.3
        delimiter = shared or ("\t" if tsv else ",")
        if same_columns and first_columns is not None:
            columns = list(first_columns)
            rng.shuffle(columns)
        else:
            columns = rng.sample(pool, rng.randint(1, len(pool)))
        first_columns = first_columns or columns
        # Each oddity turns up in some tables, and then in a few of their rows.
        odd = {k: rng.random() < 0.1 for k in ("short", "long", "quote", "after", "byte", "blank")}
        given = rng.random() < 0.15  # no header line: --header names the columns
        lines = []
        rows = rng.randint(0, 40)
        for _ in range(rows):
            width = len(columns)
            if odd["short"] and rng.random() < 0.2:
                width = rng.randint(0, width - 1)
            values = []
            for _ in range(width):
                r = rng.random()
                if r < 0.5:
                    values.append(rng.choice(shared_keys))
                elif r < 0.6:
                    values.append("")
                else:
                    values.append("".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 4))))
            if odd["byte"] and values and rng.random() < 0.1:
                values[-1] += rng.choice(["\udcff", "\x00"])  # not UTF-8, or a NUL
            if comment and values and rng.random() < 0.02:
                values[0] += comment  # inside a line: kept
            line = delimiter.join(field(v, delimiter) for v in values)
            if odd["long"] and rng.random() < 0.2:
                line += delimiter + "extra"
            if odd["quote"] and rng.random() < 0.2:
                line = 'un"quoted' + delimiter + line
            if odd["after"] and rng.random() < 0.1:
                line = '"closed"after' + delimiter + line
            lines.append(line)
            if comment and rng.random() < 0.05:
                lines.append(comment + " a comment, " + delimiter + ' "')
        ends = rng.choice(["\n"] * 6 + ["\r\n"] * 3 + ["\r", "mixed"])
        text = ""
        if rng.random() < 0.1:
            text += "\ufeff"
        if rng.random() < 0.1:
            text += (ends if ends != "mixed" else "\n") * rng.randint(1, 2)
        if comment and rng.random() < 0.3:
            lines.insert(0, comment + "x")
        if comment and not given and rng.random() < 0.3:
            text += comment + "before the header" + (ends if ends != "mixed" else "\n")
        header = delimiter.join(field(c, delimiter) for c in columns)
        records = lines if given else [header] + lines
        for i, line in enumerate(records):
            end = ends if ends != "mixed" else rng.choice(["\n", "\r\n", "\r"])
            text += line + end
            if i > 0 and odd["blank"] and rng.random() < 0.1:
                text += end  # an empty line
        if records and rng.random() < 0.2:
            text = text[:-len(end)]  # no line end after the last record
        name = rng.choice(["T%d" % t, "t %d" % t, "it's%d" % t, "ü%d" % t])
        path = os.path.join(work, "case%d" % n, name + (".tsv" if tsv else ".csv"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if rng.random() < 0.03:
            text, given = "", False  # a file of no record: a table of no column and no row
        data = text.encode("utf-8", "surrogateescape")
        packed = rng.random()
        if packed < 0.1:
            data = gzip.compress(data)  # natjoin tells the format by the bytes
        elif packed < 0.13:
            data = bz2.compress(data)
        with open(path, "wb") as f:
            f.write(data)
        if given and all(c and "," not in c for c in columns):
            options += ["--header", "%s:%s" % (name, ",".join(columns))]
        elif given:
            with open(path, "wb") as f:  # names --header cannot give: the header line back
                f.write((header + "\n" + text).encode("utf-8", "surrogateescape"))
            given = False
        if rng.random() < 0.15:
            old = rng.choice(columns)
            new = rng.choice(NAMES)
            if new not in columns and "," not in old + new and "=" not in old + new:
                options += ["--rename", "%s:%s=%s" % (name, old, new)]
                columns = [new if c == old else c for c in columns]
        all_columns |= set(columns)
        files.append(path)
        names.append(name)
    if shared == "\t":
        options.append("--tsv")
    elif shared is not None:
        options += ["--delimiter", shared]
    if comment:
        options += ["--comment", comment]
    if rng.random() < 0.15:
        pick = [c for c in rng.sample(sorted(all_columns), rng.randint(1, len(all_columns)))
                if c and "," not in c]
        if pick:
            options += ["--select", ",".join(pick)]
    return Case("random %d" % n, files, options)


# --- running --------------------------------------------------------------

def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def same_lines(a_path, b_path):
    """None when the files are equal line for line, else where they part."""
    with open(a_path, "rb") as a, open(b_path, "rb") as b:
        n = 0
        for la, lb in zip(a, b):
            n += 1
            if la != lb:
                return "line %d: natjoin %r, engine %r" % (n, la[:80], lb[:80])
        rest_a, rest_b = a.read(1), b.read(1)
        if rest_a or rest_b:
            return "after line %d one has more lines" % n
    return None


def load_dask_program():
    spec = importlib.util.spec_from_file_location(
        "natjoin_dask", os.path.join(ROOT, "contrib", "dask", "natjoin_dask.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def check(natjoin, cases, work, use_duckdb, use_dask, label):
    good = True
    refusals = collections.Counter()
    compared = collections.Counter()
    timing = collections.Counter()
    sql_jobs = []
    for i, case in enumerate(cases):
        d = os.path.join(work, "out%d" % i)
        os.makedirs(d, exist_ok=True)
        case.natjoin_out = os.path.join(d, "natjoin.csv")
        t0 = time.monotonic()
        r = run([natjoin, "--csv", "-q", *case.options, "-o", case.natjoin_out, "--", *case.files])
        timing["natjoin"] += time.monotonic() - t0
        if r.returncode == 2 and r.stderr.count(b"\n") == 1:
            # natjoin refuses the case itself (a name an option gives twice,
            # a quote never closed): nothing to compare.
            refusals["natjoin itself: " + re.sub(r"'[^']*'", "X", r.stderr.decode(errors="replace")
                                          .strip().split(": ", 1)[-1])[:60]] += 1
            case.natjoin_out = None
            continue
        if r.returncode != 0:
            print("%s: natjoin --csv failed: %s" % (case.label, r.stderr.decode(errors="replace")))
            good = False
            case.natjoin_out = None
            continue
        if use_duckdb:
            duck_out = os.path.join(d, "duckdb.csv")
            r = run([natjoin, "--sql", "duckdb", *case.options, "-o", duck_out, "--", *case.files])
            if r.returncode == 2 and r.stdout == b"" and r.stderr.count(b"\n") == 1:
                reason = r.stderr.decode(errors="replace").strip()
                reason = reason.split("as natjoin does: ")[-1].replace("natjoin: ", "", 1)
                refusals[re.sub(r"^line \d+ ", "", reason)] += 1
            elif r.returncode != 0:
                print("%s: --sql duckdb gave status %d: %s"
                      % (case.label, r.returncode, r.stderr.decode(errors="replace")))
                good = False
            else:
                sql = os.path.join(d, "q.sql")
                with open(sql, "wb") as f:
                    f.write(r.stdout)
                sql_jobs.append((case, sql, duck_out))
    if sql_jobs:
        t0 = time.monotonic()
        r = run(["node", "--input-type=module", "-e", RUN_SQL, *[j[1] for j in sql_jobs]],
                cwd=PEERS_DIR)
        timing["duckdb"] += time.monotonic() - t0
        answers = r.stdout.decode(errors="replace").splitlines()
        if r.returncode != 0 or len(answers) != len(sql_jobs):
            print("%s: DuckDB did not run: %s" % (label, r.stderr.decode(errors="replace")[:400]))
            return False
        for (case, sql, out), answer in zip(sql_jobs, answers):
            if answer != "ok":
                print("%s: DuckDB failed on a statement --sql printed: %s" % (case.label, answer))
                good = False
                continue
            diff = same_lines(case.natjoin_out, out)
            if diff:
                print("%s: DuckDB DIFFERS, %s" % (case.label, diff))
                good = False
            else:
                compared["duckdb"] += 1
    if use_dask:
        import logging

        from distributed import Client, LocalCluster

        program = load_dask_program()
        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None,
                               silence_logs=logging.ERROR)
        client = Client(cluster)
        try:
            for i, case in enumerate(cases):
                if case.natjoin_out is None:
                    continue
                d = os.path.join(work, "out%d" % i)
                plan_path = os.path.join(d, "plan.json")
                out = os.path.join(d, "dask.csv")
                # The plan of natjoin's run: -o decides the result's delimiter.
                r = run([natjoin, "--plan", *case.options, "-o", out, "--", *case.files])
                if r.returncode != 0:
                    print("%s: --plan failed: %s" % (case.label, r.stderr.decode(errors="replace")))
                    good = False
                    continue
                with open(plan_path, "wb") as f:
                    f.write(r.stdout)
                t0 = time.monotonic()
                try:
                    program.write_result(program.load_plan(plan_path), out, client, 4)
                except Exception as e:  # noqa: BLE001 - any failure is the check's finding
                    print("%s: the Dask program failed: %r" % (case.label, e))
                    good = False
                    continue
                timing["dask"] += time.monotonic() - t0
                diff = same_lines(case.natjoin_out, out)
                if diff:
                    print("%s: Dask DIFFERS, %s" % (case.label, diff))
                    good = False
                else:
                    compared["dask"] += 1
        finally:
            client.close()
            cluster.close()
    rows = sum(max(0, sum(1 for _ in open(c.natjoin_out, "rb")) - 1)
               for c in cases if c.natjoin_out)
    print("%s: %d cases, %d result rows; same lines as natjoin: DuckDB %d, Dask %d; "
          "--sql duckdb refused %d (%s); natjoin %.1f s, DuckDB %.1f s, Dask %.1f s"
          % (label, len(cases), rows, compared["duckdb"], compared["dask"],
             sum(v for k, v in refusals.items() if not k.startswith("natjoin itself: ")),
             "; ".join("%s: %d" % kv for kv in sorted(refusals.items())) or "none",
             timing["natjoin"], timing["duckdb"], timing["dask"]))
    return good


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        sys.exit(__doc__)
    natjoin = os.path.abspath(argv[1])
    args = argv[2:]
    use_duckdb = "--no-duckdb" not in args
    use_dask = "--no-dask" not in args
    args = [a for a in args if a not in ("--no-duckdb", "--no-dask")]
    groups = []
    work = tempfile.mkdtemp(prefix="natjoin-engines-")
    try:
        i = 0
        while i < len(args):
            if args[i] == "--random":
                n = int(args[i + 1])
                rng = random.Random(int(os.environ.get("SEED", "38")))
                groups.append(("random", [random_case(rng, k, work) for k in range(n)]))
                i += 2
            elif args[i] == "--examples":
                base = os.path.join(ROOT, "examples", "csv")
                cases = []
                for name in sorted(os.listdir(base)):
                    folder = os.path.join(base, name)
                    if os.path.isdir(folder):
                        cases.append(Case("example " + name, sorted(
                            os.path.join(folder, f) for f in os.listdir(folder))))
                # The joins of examples/real, each its own options and files.
                real = os.path.join(ROOT, "examples", "real")
                with open(os.path.join(real, "joins.txt")) as f:
                    for line in f:
                        if not line.strip() or line.startswith("#"):
                            continue
                        name, rest = line.split(":", 1)
                        options, files = [], []
                        words = shlex.split(rest)
                        k = 0
                        while k < len(words):
                            if words[k].startswith("-"):
                                options.append(words[k])
                                if words[k] not in ("--csv", "--tsv", "-q"):
                                    options.append(words[k + 1])
                                    k += 1
                            elif "=" in words[k] and options and options[-1] in ("-t", "--table"):
                                options.append(words[k])
                            else:
                                files.append(os.path.join(real, words[k]))
                            k += 1
                        # -t NAME=FILE: the file's path from here.
                        options = [o.split("=", 1)[0] + "=" + os.path.join(real, o.split("=", 1)[1])
                                   if j > 0 and options[j - 1] in ("-t", "--table") else o
                                   for j, o in enumerate(options)]
                        cases.append(Case("example real/" + name.strip(), files, options))
                groups.append(("examples", cases))
                i += 1
            elif args[i] == "--files":
                options, files = [], []
                j = i + 1
                while j < len(args):
                    if args[j] == "--delimiter":
                        options += args[j:j + 2]
                        j += 2
                    elif args[j] == "--tsv":
                        options.append("--tsv")
                        j += 1
                    else:
                        files.append(os.path.abspath(args[j]))
                        j += 1
                groups.append(("files", [Case("files", files, options)]))
                i = j
            else:
                sys.exit("engine_check.py: unknown argument %r\n%s" % (args[i], __doc__))
        good = all([check(natjoin, cases, work, use_duckdb, use_dask, label)
                    for label, cases in groups])
    finally:
        if os.environ.get("KEEP"):
            print("cases kept in " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if good else 1)


if __name__ == "__main__":
    main(sys.argv)

#!/usr/bin/env python3
"""natjoin's join of CSV files, run on a Dask cluster from natjoin --plan's JSON.

usage: natjoin_dask.py PLAN.json RESULT.csv [--scheduler ADDRESS] [--workers N]
                       [--partitions N]

  PLAN.json      what `natjoin --plan [options] TABLE.csv...` printed (- is
                 standard input)
  RESULT.csv     where the result goes (- is standard output), byte for byte
                 as `natjoin --csv [options] -o RESULT.csv TABLE.csv...` writes it
  --scheduler ADDRESS
                 the cluster's scheduler (tcp://HOST:PORT); its workers must
                 read the tables at the paths the plan gives
  --workers N    without --scheduler: a local cluster of N worker processes
                 on the loopback interface (default 2)
  --partitions N each table is spread over N partitions (default: two per
                 worker)

Relative paths in the plan are taken from the directory this runs in.

Every field is text and an empty field is the empty string: the files are
parsed here, as natjoin parses them, and never by a reader that infers
types or reads an empty field as missing. Each table's rows are numbered
in file order as it is read; the steps are joined in the plan's order, on
the fields each matches, or as a Cartesian product where it matches none
(a Dask merge with no key would pair rows by position instead), and the
result is sorted by the row numbers, the first table's first, which is
natjoin's order. Each file is read by one task: the records of a CSV file
cannot be told apart from a point in its middle without reading what comes
before.

Exit status: 0 success; 2 a bad argument, a plan this program cannot run,
a file that cannot be read or written, or a failure of the cluster.
"""
import argparse
import csv
import io
import json
import os
import re
import sys

USAGE = ("usage: natjoin_dask.py PLAN.json RESULT.csv [--scheduler ADDRESS] "
         "[--workers N] [--partitions N]")

# The keys of a table's "read" that this program knows, with the one value
# of each it can read. A plan that reads otherwise is refused: reading it
# another way would give another result.
KNOWN_READ = {
    "quote": lambda v: v == '"',
    "header": lambda v: isinstance(v, bool),
    "comment": lambda v: v is None or (isinstance(v, str) and len(v) == 1 and v not in "\r\n"),
    "compression": lambda v: v in ("none", "gzip", "bzip2", "xz"),
    "delimiter": lambda v: isinstance(v, str) and len(v) == 1 and v not in '"\r\n',
    "blank_lines_before_header": lambda v: isinstance(v, int) and v >= 0,
}


class Refusal(Exception):
    """A bad argument or a plan that cannot be run: one line for the user."""


def fail(message):
    print("natjoin_dask.py: " + message, file=sys.stderr)
    sys.exit(2)


def parse_arguments(argv):
    class Parser(argparse.ArgumentParser):
        def error(self, message):
            print(USAGE, file=sys.stderr)
            fail(message)

    p = Parser(prog="natjoin_dask.py", usage=USAGE[len("usage: "):],
               description=__doc__.split("\n\n")[0],
               formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("plan", metavar="PLAN.json")
    p.add_argument("result", metavar="RESULT.csv")
    p.add_argument("--scheduler", metavar="ADDRESS")
    p.add_argument("--workers", metavar="N")
    p.add_argument("--partitions", metavar="N")
    a = p.parse_args(argv)

    def count(name, value, default):
        if value is None:
            return default
        if not re.fullmatch(r"[1-9][0-9]{0,3}", value):
            p.print_usage(sys.stderr)
            fail("%s takes a whole number from 1 to 9999, not %r" % (name, value))
        return int(value)

    if a.scheduler is not None and a.workers is not None:
        p.print_usage(sys.stderr)
        fail("--workers starts a local cluster; it does not go with --scheduler")
    a.workers = count("--workers", a.workers, 2)
    a.partitions = count("--partitions", a.partitions, None)
    return a


def load_plan(path):
    """The plan's JSON, checked for what this program needs; Refusal otherwise."""
    try:
        if path == "-":
            text = sys.stdin.buffer.read()
        else:
            with open(path, "rb") as f:
                text = f.read()
    except OSError as e:
        raise Refusal("cannot read the plan %r: %s" % (path, e.strerror))
    try:
        # natjoin writes a byte that is not UTF-8 as a lone surrogate
        # (\\udcXX), which surrogateescape turns back into that byte.
        plan = json.loads(text.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise Refusal("the plan %r is not JSON: %s" % (path, e))
    if not isinstance(plan, dict) or plan.get("format") != "natjoin-plan":
        raise Refusal("%r is not a plan of natjoin --plan" % path)
    if plan.get("version") != 1:
        raise Refusal("the plan %r is of version %r; this program reads version 1"
                      % (path, plan.get("version")))
    tables = plan.get("tables")
    if not isinstance(tables, list) or not tables:
        raise Refusal("the plan %r has no table" % path)
    for k, t in enumerate(tables):
        read = t.get("read", {})
        for key, value in read.items():
            if key not in KNOWN_READ:
                raise Refusal("table %d (%r) is read with %r, which this program does not know"
                              % (k, t.get("file"), key))
            if not KNOWN_READ[key](value):
                raise Refusal("table %d (%r) is read with %s %r, which this program cannot read"
                              % (k, t.get("file"), key, value))
        if t.get("file") == "-":
            raise Refusal("table %d is standard input, which the workers cannot read" % k)
    if len(plan.get("steps", [])) != len(tables) - 1:
        raise Refusal("the plan %r has %d steps for %d tables"
                      % (path, len(plan.get("steps", [])), len(tables)))
    return plan


# NUL stands as U+0100 in the values: pandas hashes and compares strings
# up to a NUL, so "0" and "0" NUL would meet as one key. Latin-1 text never
# holds U+0100 otherwise.
NUL_STAND_IN = "\u0100"


def as_bytes_text(s):
    """A string of the plan (bytes that are not UTF-8 as lone surrogates)
    as the same bytes, one character per byte (Latin-1), NUL as its stand-in:
    the form values take here, which every serializer of the cluster carries."""
    return s.encode("utf-8", "surrogateescape").decode("latin-1").replace("\0", NUL_STAND_IN)


def without_comments(lines, comment, delimiter, after_mark):
    """The lines with every line that begins with `comment` where a record
    may start (not inside a quoted field) emptied to its line end, as natjoin
    reads them; after a byte-order mark (`after_mark`) the first line is no
    comment, for natjoin sees the mark's bytes there. A character at a time:
    only files read with a comment character come this way."""
    state = "unquoted" if after_mark else "record_start"
    for line in lines:
        kept = []
        for c in line:
            end = c in "\r\n"
            if state == "record_start" and c == comment:
                state = "comment"
                continue
            if state == "comment":
                if not end:
                    continue
                state = "record_start"
            elif state in ("record_start", "field_start"):
                state = ("quoted" if c == '"' else "field_start" if c == delimiter
                         else "record_start" if end else "unquoted")
            elif state == "quoted":
                if c == '"':
                    state = "quote_seen"
            elif state == "quote_seen" and c == '"':
                state = "quoted"
            else:  # unquoted, or after a closing quote
                state = "field_start" if c == delimiter else "record_start" if end else "unquoted"
            kept.append(c)
        yield "".join(kept)


def open_text(path, compression):
    """The file's bytes, decoded when compressed, as Latin-1 text: each byte
    one character, so the values are the bytes, whatever they are."""
    import bz2
    import gzip
    import lzma

    openers = {"none": open, "gzip": gzip.open, "bzip2": bz2.open, "xz": lzma.open}
    mode = "r" if compression == "none" else "rt"
    return openers[compression](path, mode, encoding="latin-1", newline="")


def read_table(path, delimiter, fields, wanted, partitions, header=True, comment=None,
               compression="none"):
    """The records of one CSV file as natjoin reads them, as `partitions`
    pandas frames of consecutive rows: column "r" the row number (from 1, in
    file order), and column "f<F>" field F of each record for F in
    `wanted`, an empty string where the record is shorter. Without `header`
    the file has no header record: every record is a row. Lines that begin
    with `comment` are skipped. Runs on a worker."""
    import pandas as pd

    csv.field_size_limit(sys.maxsize)
    f = open_text(path, compression)
    try:
        mark = f.read(3) == "\xef\xbb\xbf"  # a UTF-8 byte-order mark is dropped
        if not mark:
            f.close()
            f = open_text(path, compression)
        lines = (line.replace("\0", NUL_STAND_IN) for line in f)
        if comment is not None:
            lines = without_comments(lines, comment, delimiter, mark)
        reader = csv.reader(lines, delimiter=delimiter, quotechar='"', doublequote=True,
                            strict=False, skipinitialspace=False)
        columns = {w: [] for w in wanted}
        header = None if header else fields
        for record in reader:
            if not record:  # an empty line
                continue
            if header is None:
                header = record
                if header != fields:
                    raise RuntimeError("%r's header is %r, not the plan's %r: make the plan again"
                                       % (path, header, fields))
                continue
            n = len(record)
            for w, values in columns.items():
                values.append(record[w] if w < n else "")
    finally:
        f.close()
    rows = len(next(iter(columns.values()))) if columns else 0
    frame = pd.DataFrame({"f%d" % w: pd.Series(v, dtype=object) for w, v in columns.items()})
    frame.insert(0, "r", pd.Series(range(1, rows + 1), dtype="int64"))
    step = max(1, -(-rows // partitions))
    return [frame.iloc[i * step:(i + 1) * step].reset_index(drop=True) for i in range(partitions)]


def format_rows(frame, columns, delimiter):
    """Rows of the result as natjoin writes them: a field quoted only when
    it holds the delimiter, a double quote, CR or LF, its quotes doubled; a
    record of one empty field as \"\"; each record ended by LF."""
    if frame.empty:
        return b""
    needs = re.compile("[%s\"\r\n]" % re.escape(delimiter))

    def quoted(v):
        return '"' + v.replace('"', '""') + '"' if needs.search(v) else v

    parts = [frame[c].map(quoted) for c in columns]
    if len(parts) == 1:
        line = parts[0].map(lambda v: v if v else '""')
    else:
        line = parts[0]
        for p in parts[1:]:
            line = line + delimiter + p
    text = "\n".join(line.tolist()) + "\n"
    return text.replace(NUL_STAND_IN, "\0").encode("latin-1")


def header_line(names, delimiter):
    import pandas as pd

    if not names:  # a result of no column: natjoin's header is an empty line
        return b"\n"
    frame = pd.DataFrame({"h%d" % i: pd.Series([n], dtype=object) for i, n in enumerate(names)})
    return format_rows(frame, list(frame.columns), delimiter)


def cross(left, right):
    """Every pair of a left and a right row, left-row-major."""
    return left.merge(right, how="cross")


def sort_partition(frame, order):
    return frame.reset_index().sort_values(order, kind="mergesort")


def join(plan, client, partitions):
    """The result as a Dask frame sorted in natjoin's row order, and its value columns."""
    import dask
    import dask.dataframe as dd
    import pandas as pd

    frames = []
    for k, t in enumerate(plan["tables"]):
        wanted = sorted({c["field"] for c in t["columns"]})
        path = os.path.abspath(t["file"])
        read = t["read"]
        comment = read.get("comment")
        pieces = dask.delayed(read_table, nout=partitions, pure=False)(
            path, as_bytes_text(read["delimiter"]), [as_bytes_text(f) for f in t["fields"]],
            wanted, partitions, read.get("header", True),
            None if comment is None else as_bytes_text(comment), read.get("compression", "none"))
        meta = pd.DataFrame({"r": pd.Series(dtype="int64"),
                             **{"f%d" % w: pd.Series(dtype=object) for w in wanted}})
        frame = dd.from_delayed(list(pieces), meta=meta, verify_meta=False)
        # Names of their own, per table: column names of the files can be anything.
        frame = frame.rename(columns={"r": "r%d" % k,
                                      **{"f%d" % w: "t%d_%d" % (k, w) for w in wanted}})
        frames.append(frame)

    result = frames[0]
    for step in plan["steps"]:
        k = step["table"]
        right = frames[k]
        if not step["matches"]:
            result = result.map_partitions(cross, right.repartition(npartitions=1),
                                           align_dataframes=False)
            continue
        result = dd.merge(result, right, how="inner",
                          left_on=["t%d_%d" % (m["left_table"], m["left_field"])
                                   for m in step["matches"]],
                          right_on=["t%d_%d" % (k, m["right_field"]) for m in step["matches"]])
    columns = ["t%d_%d" % (c["table"], c["field"]) for c in plan["result"]["columns"]]
    order = ["r%d" % k for k in range(len(plan["tables"]))]
    result = result[order + columns].persist()
    if len(result) == 0:
        return None, columns
    # set_index puts each value of r0 in one partition, the partitions in
    # ascending order; within each, the rows are then sorted by every row number.
    result = result.set_index("r0").map_partitions(sort_partition, order)
    return result, columns


def write_result(plan, path, client, partitions):
    delimiter = as_bytes_text(plan["result"]["delimiter"])
    names = [as_bytes_text(c["name"]) for c in plan["result"]["columns"]]
    result, columns = join(plan, client, partitions)
    out = sys.stdout.buffer if path == "-" else open(path, "wb")
    try:
        out.write(header_line(names, delimiter))
        if result is not None:
            import dask

            parts = [dask.delayed(format_rows)(p, columns, delimiter) for p in result.to_delayed()]
            # All parts are formatted on the workers at once; they are
            # written as they arrive, in order.
            for future in client.compute(parts):
                out.write(future.result())
                future.release()
        out.flush()
    finally:
        if out is not sys.stdout.buffer:
            out.close()


def main(argv):
    if not argv or argv[0] in ("-h", "--help"):
        try:
            print(__doc__ if argv else USAGE, file=sys.stdout if argv else sys.stderr)
            sys.stdout.flush()
        except BrokenPipeError:  # as `| head` closes it
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(0 if argv else 2)
    args = parse_arguments(argv)
    try:
        plan = load_plan(args.plan)
    except Refusal as e:
        fail(str(e))
    if args.result != "-":
        try:
            open(args.result, "ab").close()
        except OSError as e:
            fail("cannot write %r: %s" % (args.result, e.strerror))

    import logging

    from distributed import Client, LocalCluster

    cluster = None
    try:
        if args.scheduler:
            client = Client(args.scheduler, timeout="20s")
            workers = max(1, len(client.scheduler_info().get("workers", {})))
        else:
            cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                   host="127.0.0.1", dashboard_address=None,
                                   silence_logs=logging.ERROR)
            client = Client(cluster)
            workers = args.workers
    except (OSError, TimeoutError) as e:
        fail("cannot reach the scheduler %s: %s" % (args.scheduler or "of the local cluster", e))
    try:
        write_result(plan, args.result, client, args.partitions or 2 * workers)
    except (OSError, RuntimeError) as e:
        fail(str(e))
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


if __name__ == "__main__":
    main(sys.argv[1:])

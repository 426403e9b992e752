#!/usr/bin/env python3
"""Make one benchmark workload: natjoin's input file, one CSV file per joined
table for the peer programs, and meta.sh describing the expected result.

usage: bench/gen.py --shape SHAPE --rows N [--width W] [--seed S] --out DIR

Shapes (N rows in each joined table):
  pair    R(a,b) and S(b,c) joined on b, each b once per table: N result rows
  fanout  as pair, but N/10 values of b, each in 10 rows of each table:
          10 N result rows
  chain   four tables (a,b), (b,c), (c,d), (d,e) under the names R, S, T, U
          in shuffled order, each key once per table: N result rows
  cross   R(a) and S(b), nothing shared: N*N result rows
  wide    R(a,b,c,f,h,j,m,p) and S(c,d,e,h,k,m,q,r) joined on c, h and m
          together (each alone repeats; the three together are unique):
          N result rows

Every value is exactly W bytes (default 8). Join attributes have the type
`int` and hold W-digit decimals; the others have the type `text` and hold
random letters and digits, so no value is empty or needs quoting. Two more
tables, P and Q, with the attributes of a joined table and N/10 random rows,
are mixed into the input but not named on its query line: natjoin copies them
and skips them, the peers never see them.

DIR receives:
  input.txt  the query line, an empty line, then the tables' blocks in
             shuffled order, separated by one empty line
  NAME.csv   for each joined table: a header row of its attribute names, then
             the same row lines as its block in input.txt
  meta.sh    shell variables: SHAPE, GEN_ARGS, TABLES (the joined tables in
             natjoin's join order), JOIN_KEYS (per join step, the shared
             attributes, comma-separated, or - for none), COLUMNS (the
             result's attributes), RESULT_HEADER, EXPECTED_ROWS,
             INPUT_BYTES and SELECTED_BYTES (the joined tables' blocks)

Python 3 standard library only. The same arguments give the same bytes.
"""

import argparse
import collections
import os
import random
import shlex
import sys

LETTERS = b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
# bytes.translate table: every byte value to one of LETTERS (256 = 4 * 62 + 8,
# so eight letters come up a little more often: harmless here).
TO_LETTER = bytes(LETTERS[i % len(LETTERS)] for i in range(256))


class Table:
    def __init__(self, name, attrs, types, columns):
        self.name = name
        self.attrs = attrs      # ascending, as the block's header lists them
        self.types = types      # attribute -> type word
        self.columns = columns  # attribute -> list of values, one per row

    def header(self, name=None):
        return "%s(%s)" % (name or self.name,
                           ",".join("%s %s" % (a, self.types[a]) for a in self.attrs))

    def row_lines(self):
        return map(",".join, zip(*(self.columns[a] for a in self.attrs)))


def random_text(rng, count, width):
    """count random values of width letters and digits."""
    blob = rng.randbytes(count * width).translate(TO_LETTER).decode("ascii")
    return [blob[i:i + width] for i in range(0, count * width, width)]


def number_coder(rng, width):
    """A one-to-one map from 0 .. 10**width - 1 to width-digit decimals that
    scatters consecutive numbers, so that keys neither sort nor hash like a
    counting sequence."""
    modulus = 10 ** width
    factor = rng.randrange(modulus) | 1
    while factor % 5 == 0:
        factor += 2
    offset = rng.randrange(modulus)
    fmt = "%0" + str(width) + "d"
    return lambda k: fmt % ((k * factor + offset) % modulus)


def shuffled_keys(rng, rows, distinct):
    """rows key numbers in 0 .. distinct - 1, each rows/distinct times
    (give or take one), in random order."""
    keys = [i % distinct for i in range(rows)]
    rng.shuffle(keys)
    return keys


def two_tables(rng, rows, width, distinct, left, right):
    """R(left) and S(right), joined on the attributes they share. Each row
    draws a key number; a single shared attribute holds it, several hold
    its digits in base ceil(distinct ** (1/parts)), so that each part alone
    repeats while the parts together are as unique as the number."""
    shared = [a for a in left if a in right]
    coders = {a: number_coder(rng, width) for a in shared}
    base = 1
    while base ** len(shared) < distinct:
        base += 1
    tables = []
    for name, attrs in (("R", left), ("S", right)):
        keys = shuffled_keys(rng, rows, distinct)
        columns = {}
        for pos, a in enumerate(shared):
            if len(shared) == 1:
                columns[a] = list(map(coders[a], keys))
            else:
                div = base ** pos
                columns[a] = [coders[a](k // div % base) for k in keys]
        for a in attrs:
            if a not in columns:
                columns[a] = random_text(rng, rows, width)
        types = {a: "int" if a in shared else "text" for a in attrs}
        tables.append(Table(name, attrs, types, columns))
    return tables


def chain_tables(rng, rows, width):
    """Four tables linked one to one: (a,b), (b,c), (c,d), (d,e), named R, S,
    T, U in shuffled order, so the query line's order is not the join's."""
    attrs = "abcde"
    inner = attrs[1:-1]
    coders = {a: number_coder(rng, width) for a in inner}
    links = list(range(4))
    rng.shuffle(links)
    tables = []
    for name, link in zip("RSTU", links):
        pair = [attrs[link], attrs[link + 1]]
        keys = shuffled_keys(rng, rows, rows)
        columns = {a: (list(map(coders[a], keys)) if a in inner else random_text(rng, rows, width))
                   for a in pair}
        types = {a: "int" if a in inner else "text" for a in pair}
        tables.append(Table(name, pair, types, columns))
    return tables


def cross_tables(rng, rows, width):
    return [Table(name, [a], {a: "text"}, {a: random_text(rng, rows, width)})
            for name, a in (("R", "a"), ("S", "b"))]


def bystander(rng, name, like, rows, width):
    """A table that the query line does not name, shaped like `like`."""
    columns = {}
    for a in like.attrs:
        if like.types[a] == "int":
            columns[a] = ["%0*d" % (width, rng.randrange(10 ** width)) for _ in range(rows)]
        else:
            columns[a] = random_text(rng, rows, width)
    return Table(name, like.attrs, dict(like.types), columns)


def join_order(tables):
    """natjoin's order: ascending by the sequence of attribute names."""
    return sorted(tables, key=lambda t: [a.encode() for a in t.attrs])


def count_result(order):
    """The result's row count, counted from the rows: carries along the join
    order how many partial result rows end in each value of the attributes
    that the next table shares (the empty tuple when it shares none). Every
    shape here links a table to the earlier ones only through the table just
    before it."""
    first = order[0]
    seen = list(first.attrs)
    partial = None  # shared-value tuple -> number of partial result rows
    total = 0
    for i, t in enumerate(order):
        back = [a for a in t.attrs if a in seen] if i else []
        nxt = order[i + 1] if i + 1 < len(order) else None
        fwd = [a for a in t.attrs if nxt and a in nxt.attrs]
        weights = collections.Counter()
        back_cols = [t.columns[a] for a in back]
        fwd_cols = [t.columns[a] for a in fwd]
        n = len(t.columns[t.attrs[0]])
        for r in range(n):
            w = 1 if partial is None else partial.get(tuple(c[r] for c in back_cols), 0)
            if w:
                weights[tuple(c[r] for c in fwd_cols)] += w
        partial = weights
        seen += [a for a in t.attrs if a not in seen]
        total = sum(partial.values())
    return total


def write_lines(path, lines):
    """Writes each line with a line feed, in chunks to bound the memory."""
    with open(path, "w", encoding="ascii", newline="\n") as f:
        chunk = []
        for line in lines:
            chunk.append(line)
            if len(chunk) == 65536:
                f.write("\n".join(chunk) + "\n")
                chunk = []
        if chunk:
            f.write("\n".join(chunk) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--shape", required=True, choices=["pair", "fanout", "chain", "cross", "wide"])
    ap.add_argument("--rows", type=int, required=True, help="rows in each joined table")
    ap.add_argument("--width", type=int, default=8, help="bytes in each value (default 8)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--out", required=True, help="the directory to write into")
    args = ap.parse_args()
    n, w = args.rows, args.width
    if n < 10:
        sys.exit("gen.py: --rows must be at least 10")
    if w < 1 or 10 ** w < n:
        sys.exit("gen.py: --width too small for %d distinct keys" % n)

    rng = random.Random(args.seed)
    if args.shape == "pair":
        joined = two_tables(rng, n, w, n, ["a", "b"], ["b", "c"])
    elif args.shape == "fanout":
        joined = two_tables(rng, n, w, n // 10, ["a", "b"], ["b", "c"])
    elif args.shape == "chain":
        joined = chain_tables(rng, n, w)
    elif args.shape == "cross":
        joined = cross_tables(rng, n, w)
    else:
        joined = two_tables(rng, n, w, n, list("abcfhjmp"), list("cdehkmqr"))

    order = join_order(joined)
    columns = sorted({a for t in joined for a in t.attrs}, key=str.encode)
    types = {a: t.types[a] for t in joined for a in t.attrs}
    steps, seen = [], set(order[0].attrs)
    for t in order[1:]:
        steps.append(",".join(a for a in t.attrs if a in seen) or "-")
        seen.update(t.attrs)
    expected = count_result(order)

    blocks = joined + [bystander(rng, name, joined[0], max(1, n // 10), w) for name in "PQ"]
    rng.shuffle(blocks)
    os.makedirs(args.out, exist_ok=True)
    input_path = os.path.join(args.out, "input.txt")

    def input_lines():
        yield "(" + ",".join(t.name for t in joined) + ")"
        yield ""
        for i, t in enumerate(blocks):
            if i:
                yield ""
            yield t.header()
            yield from t.row_lines()

    write_lines(input_path, input_lines())
    selected = 0
    for t in joined:
        path = os.path.join(args.out, t.name + ".csv")
        write_lines(path, [",".join(t.attrs)] + list(t.row_lines()))
        # The block is the CSV file with the header row swapped for the header.
        selected += os.path.getsize(path) - len(",".join(t.attrs)) + len(t.header())

    meta = [
        ("SHAPE", args.shape),
        ("GEN_ARGS", " ".join(sys.argv[1:])),
        ("TABLES", " ".join(t.name for t in order)),
        ("JOIN_KEYS", " ".join(steps)),
        ("COLUMNS", ",".join(columns)),
        ("RESULT_HEADER", "result(%s)" % ",".join("%s %s" % (a, types[a]) for a in columns)),
        ("EXPECTED_ROWS", str(expected)),
        ("INPUT_BYTES", str(os.path.getsize(input_path))),
        ("SELECTED_BYTES", str(selected)),
    ]
    with open(os.path.join(args.out, "meta.sh"), "w") as f:
        f.write("# written by bench/gen.py\n")
        for k, v in meta:
            f.write("%s=%s\n" % (k, shlex.quote(v)))
    print("%s: %s, %d rows per table, %d result rows, input %.1f MB"
          % (args.out, args.shape, n, expected, int(meta[7][1]) / 1e6))


if __name__ == "__main__":
    main()

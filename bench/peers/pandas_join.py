"""The natural join of CSV files with pandas, written as one CSV file.

usage: python3 pandas_join.py OUT.csv COLUMNS A.csv B.csv ...

The tables are merged left to right in the order given on the columns they
share (a cross merge where they share none), every column read as text.
COLUMNS is the comma-separated column list of the result, in the order wanted.
"""
import sys

import pandas


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    out, columns, paths = sys.argv[1], sys.argv[2].split(","), sys.argv[3:]
    joined = None
    for path in paths:
        table = pandas.read_csv(path, dtype=str, keep_default_na=False, na_filter=False)
        if joined is None:
            joined = table
            continue
        shared = [c for c in joined.columns if c in table.columns]
        joined = (joined.merge(table, on=shared, how="inner") if shared
                  else joined.merge(table, how="cross"))
    joined[columns].to_csv(out, index=False)


if __name__ == "__main__":
    main()

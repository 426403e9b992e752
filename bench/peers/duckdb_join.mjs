// The natural join of CSV files with DuckDB, written as one CSV file.
//
// usage: node duckdb_join.mjs THREADS OUT.csv COLUMNS A.csv B.csv ...
//
// The tables are joined left to right in the order given, each read with
// every column as text. A step whose tables share no column is a CROSS
// JOIN (DuckDB refuses a NATURAL JOIN without a common column). COLUMNS is
// the comma-separated column list of the result, in the order wanted.
// bench/install-peers.sh copies this file beside its node_modules.
import { closeSync, openSync, readSync } from 'node:fs';
import { DuckDBInstance } from '@duckdb/node-api';

const [threads, out, columns, ...csvs] = process.argv.slice(2);
if (!threads || !out || !columns || csvs.length < 2) {
  console.error('usage: node duckdb_join.mjs THREADS OUT.csv COLUMNS A.csv B.csv ...');
  process.exit(2);
}

// The header row of a CSV file: its column names.
// Only the first 64 KiB are read: a whole file of 512 MB or more is
// longer than a string may be.
function headerOf(path) {
  const fd = openSync(path, 'r');
  const buf = Buffer.alloc(1 << 16);
  const n = readSync(fd, buf, 0, buf.length, 0);
  closeSync(fd);
  const text = buf.toString('latin1', 0, n);
  return text.slice(0, text.indexOf('\n')).replace(/\r$/, '').split(',');
}

const literal = (s) => "'" + s.replaceAll("'", "''") + "'";
const name = (s) => '"' + s.replaceAll('"', '""') + '"';
const scan = (path, i) =>
  `read_csv(${literal(path)}, header = true, all_varchar = true, delim = ',') AS t${i}`;

let from = scan(csvs[0], 0);
const seen = new Set(headerOf(csvs[0]));
for (let i = 1; i < csvs.length; i++) {
  const cols = headerOf(csvs[i]);
  const shared = cols.some((c) => seen.has(c));
  from += (shared ? ' NATURAL JOIN ' : ' CROSS JOIN ') + scan(csvs[i], i);
  cols.forEach((c) => seen.add(c));
}
const select = columns.split(',').map(name).join(', ');

const instance = await DuckDBInstance.create(':memory:', { threads: String(threads) });
const connection = await instance.connect();
await connection.run(
  `COPY (SELECT ${select} FROM ${from}) TO ${literal(out)} (FORMAT csv, HEADER)`);

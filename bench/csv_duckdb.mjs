// The natural join of CSV files in DuckDB, written as one CSV file: the
// peer of bench/csv_run.sh. Run from a folder whose node_modules holds
// @duckdb/node-api, as `node --input-type=module -e "$(cat csv_duckdb.mjs)"
// THREADS OUT.csv COLUMNS A.csv B.csv ...`.
//
// The tables are joined left to right in the order given, each read with
// every column as VARCHAR; a step whose tables share no column is a CROSS
// JOIN (DuckDB refuses a NATURAL JOIN without a common column). COLUMNS is
// the comma-separated column list of the result.
import { readFileSync } from 'node:fs';
import { DuckDBInstance } from '@duckdb/node-api';

const [threads, out, columns, ...csvs] = process.argv.slice(1);
const headerOf = (path) => {
  const text = readFileSync(path, { encoding: 'latin1' }).slice(0, 1 << 16);
  return text.slice(0, text.indexOf('\n')).replace(/\r$/, '').split(',');
};
const literal = (s) => "'" + s.replaceAll("'", "''") + "'";
const name = (s) => '"' + s.replaceAll('"', '""') + '"';
const scan = (path, i) =>
  `read_csv(${literal(path)}, header = true, all_varchar = true, delim = ',') AS t${i}`;
let from = scan(csvs[0], 0);
const seen = new Set(headerOf(csvs[0]));
for (let i = 1; i < csvs.length; i++) {
  const cols = headerOf(csvs[i]);
  from += (cols.some((c) => seen.has(c)) ? ' NATURAL JOIN ' : ' CROSS JOIN ') + scan(csvs[i], i);
  cols.forEach((c) => seen.add(c));
}
const select = columns.split(',').map(name).join(', ');
const instance = await DuckDBInstance.create(':memory:', { threads: String(threads) });
const con = await instance.connect();
await con.run(`COPY (SELECT ${select} FROM ${from}) TO ${literal(out)} (FORMAT csv, HEADER)`);

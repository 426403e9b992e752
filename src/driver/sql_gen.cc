/*
 * Turns a join plan into SQL text for one of two engines. sql_script() first asks
 * engine_obstacle() whether the plan can be expressed, and only then calls duckdb() or spark().
 * Both name tables t0, t1, ... and fields c0, c1, ... by position, and give each table a row
 * number r, so joins() and row_order() serve either engine. What differs is how a file is read,
 * how text is quoted and how a table is written in the FROM clause, which the caller of joins()
 * passes in as a function.
 */
#include "driver/sql_gen.h"

#include <cstddef>
#include <string>
#include <vector>

#include "driver/engine_limits.h"
#include "util/check.h"

namespace natjoin {

namespace {

// Single-quoted string literals and quoted identifiers, as each engine reads them.
std::string duckdb_string(std::string_view s) {
  std::string out = "'";
  // Only the quote needs doubling, so it's becomes 'it''s' and a backslash stands as it is.
  for (const char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string duckdb_ident(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Spark SQL reads a backslash in a string literal as an escape.
std::string spark_string(std::string_view s) {
  std::string out = "'";
  for (const char c : s) {
    // The quote is escaped with a backslash here, not doubled: it's becomes 'it\'s', and a\b
    // becomes 'a\\b'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string spark_ident(std::string_view s) {
  std::string out = "`";
  for (const char c : s) out += c == '`' ? std::string("``") : std::string(1, c);
  return out + "`";
}

// Appended rather than `"c" + std::to_string(f)`, which GCC 12 wrongly
// warns of (-Wrestrict) when inlined.
std::string numbered(char letter, std::size_t n) {
  std::string out(1, letter);
  out += std::to_string(n);
  return out;
}
std::string field_name(std::size_t f) { return numbered('c', f); }
std::string table_alias(std::size_t t) { return numbered('t', t); }

// The fields a table's records are read into: one per header field, by position.
std::string field_list(const plan_table& t, bool duckdb_types) {
  std::string out;
  for (std::size_t f = 0; f < t.fields.size(); ++f) {
    if (f > 0) out += ", ";
    // For two fields DuckDB gets 'c0': 'VARCHAR', 'c1': 'VARCHAR', the inside of its columns =
    // {...} argument, and Spark gets c0 STRING, c1 STRING, the column list of a view.
    out += duckdb_types ? duckdb_string(field_name(f)) + ": 'VARCHAR'" : field_name(f) + " STRING";
  }
  return out;
}

std::string coalesced_fields(const plan_table& t) {
  std::string out;
  for (std::size_t f = 0; f < t.fields.size(); ++f) {
    // Each item starts with a comma because the list follows the row number column in the callers'
    // SELECT.
    out += ", coalesce(" + field_name(f) + ", '') AS " + field_name(f);
  }
  return out;
}

// FROM t0 JOIN t1 ON ... CROSS JOIN t2 ..., with source(t) standing for table t.
template <typename Source>
std::string joins(const join_plan& plan, Source source) {
  // Table 0 is the starting point and the steps add the others in plan order. A step's left_table
  // must therefore be table 0 or one joined earlier, since an ON condition can't refer to a table
  // that comes later.
  std::string out = "FROM " + source(0);
  for (const plan_step& st : plan.steps) {
    const std::string right = table_alias(st.table);
    if (st.matches.empty()) {
      out += "\n  CROSS JOIN " + source(st.table);
      continue;
    }
    out += "\n  JOIN " + source(st.table) + " ON ";
    for (std::size_t m = 0; m < st.matches.size(); ++m) {
      const plan_match& mt = st.matches[m];
      if (m > 0) out += " AND ";
      // A step for table 1 that matches its field 0 with field 2 of table 0 gives JOIN t1 ON t1.c0
      // = t0.c2.
      out += right + "." + field_name(mt.right_field) + " = " + table_alias(mt.left_table) + "." +
             field_name(mt.left_field);
    }
  }
  return out;
}

// t0.r, t1.r, ...
std::string row_order(const join_plan& plan) {
  std::string out;
  // Goes by table number, not by the order of the steps, so a different join order leaves the
  // order of the result rows alone.
  for (std::size_t t = 0; t < plan.tables.size(); ++t) {
    out += (t == 0 ? "" : ", ") + table_alias(t) + ".r";
  }
  return out;
}

std::string duckdb(const join_plan& plan) {
  std::string s = "WITH\n";
  for (std::size_t t = 0; t < plan.tables.size(); ++t) {
    const plan_table& tb = plan.tables[t];
    // DuckDB reads an empty line of a file of one field as a record of a
    // NULL, where a quoted empty field ("") is read as '' and kept.
    const bool one_field = tb.fields.size() == 1;
    // row_number() OVER () names no order of its own, so the numbers rely on the rows arriving in
    // file order, which is why the read is not parallel. The one-field filter sits in an inner
    // SELECT, so dropped lines take no number.
    s += (t == 0 ? "" : ",\n") + std::string("  ") + table_alias(t) +
         " AS (SELECT row_number() OVER () AS r" + coalesced_fields(tb) + "\n    FROM " +
         (one_field ? "(SELECT * FROM " : "") + "read_csv(" + duckdb_string(tb.file) +
         ", header = " + (tb.header_line ? "true" : "false") +
         ", skip = " + std::to_string(tb.blank_lines_before_header) +
         (tb.comment != 0 ? ", comment = " + duckdb_string(std::string(1, tb.comment)) : "") +
         ", columns = {" + field_list(tb, true) +
         "},\n      delim = " + duckdb_string(std::string(1, tb.delimiter)) +
         ", quote = '\"', escape = '\"', all_varchar = true, null_padding = true,"
         " strict_mode = false,\n      allow_quoted_nulls = false, auto_detect = false, parallel = "
         "false, compression = " +
         duckdb_string(tb.compression) + ")" + (one_field ? " WHERE c0 IS NOT NULL)" : "") + ")";
  }
  s += "\n";
  auto alias = [](std::size_t t) { return table_alias(t); };
  auto value = [&](const plan_result_column& c) {
    return table_alias(c.table) + "." + field_name(c.field);
  };
  // A result file of "-" means a plain query: there is no COPY, and the result's names become
  // column aliases instead of a first row.
  if (plan.result_file == "-") {
    s += "SELECT ";
    for (std::size_t c = 0; c < plan.result.size(); ++c) {
      s +=
          (c == 0 ? "" : ", ") + value(plan.result[c]) + " AS " + duckdb_ident(plan.result[c].name);
    }
    return s + "\n" + joins(plan, alias) + "\nORDER BY " + row_order(plan) + ";\n";
  }
  // The header as the first row (h = 0) and the rows after it (h = 1), so
  // that the names are written as values are, whatever they are.
  const bool one_column = plan.result.size() == 1;
  // Both SELECTs must list the same columns in the same order, as UNION ALL pairs them by
  // position: h, then r0, r1, ... per table, then v0, v1, ... per result column. The outer SELECT
  // takes only the v columns, so h and the row numbers sort the output without being written.
  std::string header = "SELECT 0 AS h", rows = "SELECT 1 AS h", outer;
  for (std::size_t t = 0; t < plan.tables.size(); ++t) {
    header += ", 0 AS r" + std::to_string(t);
    rows += ", " + table_alias(t) + ".r AS r" + std::to_string(t);
  }
  for (std::size_t c = 0; c < plan.result.size(); ++c) {
    const std::string v = "v" + std::to_string(c);
    const std::string name = duckdb_string(plan.result[c].name);
    // nullif() turns an empty text into NULL, which is written as nothing between delimiters. With
    // a single column that would leave a bare empty line, so there the empty string is kept.
    header += ", " + (one_column ? name : "nullif(" + name + ", '')") + " AS " + v;
    rows += ", " +
            (one_column ? value(plan.result[c]) : "nullif(" + value(plan.result[c]) + ", '')") +
            " AS " + v;
    outer += (c == 0 ? "" : ", ") + v;
  }
  std::string order = "h";
  for (std::size_t t = 0; t < plan.tables.size(); ++t) order += ", r" + std::to_string(t);
  // The WITH clause in s goes inside the parentheses of COPY. HEADER is false because the names
  // are already a row; otherwise v0, v1, ... would be written above them.
  return "COPY (\n" + s + "SELECT " + outer + " FROM (\n  " + header + "\n  UNION ALL\n  " + rows +
         "\n  " + joins(plan, alias) + ")\nORDER BY " + order + "\n) TO " +
         duckdb_string(plan.result_file) + " (FORMAT csv, HEADER false, DELIMITER " +
         duckdb_string(std::string(1, plan.delimiter)) + ", QUOTE '\"', ESCAPE '\"');\n";
}

std::string spark(const join_plan& plan) {
  std::string s;
  for (std::size_t t = 0; t < plan.tables.size(); ++t) {
    const plan_table& tb = plan.tables[t];
    // The views are statements of their own and must come before the query that reads them. With
    // enforceSchema the fields take the names c0, c1, ... by position, whatever the file's header
    // says.
    s += "CREATE OR REPLACE TEMPORARY VIEW natjoin_" + table_alias(t) + " (" +
         field_list(tb, false) + ")\n  USING csv OPTIONS (path " + spark_string(tb.file) +
         ", header " + (tb.header_line ? "'true'" : "'false'") +
         ", enforceSchema 'true', multiLine 'true',\n    " +
         (tb.comment != 0 ? "comment " + spark_string(std::string(1, tb.comment)) + ", " : "") +
         "sep " + spark_string(std::string(1, tb.delimiter)) +
         ", quote '\"', escape '\"', encoding 'UTF-8', mode 'PERMISSIVE',\n"
         "    unescapedQuoteHandling 'STOP_AT_DELIMITER', ignoreLeadingWhiteSpace 'false',\n"
         "    ignoreTrailingWhiteSpace 'false');\n";
  }
  s += "SELECT ";
  for (std::size_t c = 0; c < plan.result.size(); ++c) {
    const plan_result_column& rc = plan.result[c];
    s += (c == 0 ? "" : ", ") + table_alias(rc.table) + "." + field_name(rc.field) + " AS " +
         spark_ident(rc.name);
  }
  s += "\n";
  // A file read with multiLine is one partition, scanned in file order:
  // monotonically_increasing_id() numbers its rows in that order.
  auto numbered = [&](std::size_t t) {
    // The subquery is given the alias t0, t1, ..., so the ON conditions, the selected columns and
    // the ORDER BY can refer to it as they do to DuckDB's named subqueries.
    return "(SELECT monotonically_increasing_id() AS r" + coalesced_fields(plan.tables[t]) +
           " FROM natjoin_" + table_alias(t) + ") AS " + table_alias(t);
  };
  const std::string from = joins(plan, numbered);
  return s + from + "\nORDER BY " + row_order(plan) + ";\n";
}

}  // namespace

// The match is exact, so "DuckDB" is refused, and *engine is left untouched when the result is
// false.
bool parse_sql_engine(std::string_view name, sql_engine* engine) {
  if (name == "duckdb") {
    *engine = sql_engine::duckdb;
    return true;
  }
  if (name == "spark") {
    *engine = sql_engine::spark;
    return true;
  }
  return false;
}

bool sql_script(const join_plan& plan, sql_engine engine, std::string* script,
                std::string* why_not) {
  // Both generators start their FROM clause at table 0, so a plan needs at least one table.
  NJ_CHECK(!plan.tables.empty());
  *why_not = engine_obstacle(plan, engine);
  // On this path *script keeps its old value; on success *why_not is left empty.
  if (!why_not->empty()) return false;
  *script = engine == sql_engine::duckdb ? duckdb(plan) : spark(plan);
  return true;
}

}  // namespace natjoin

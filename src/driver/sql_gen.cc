#include "driver/sql_gen.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

#include "driver/quote.h"
#include "util/check.h"

namespace natjoin {

namespace {

// Single-quoted string literals and quoted identifiers, as each engine reads them.
std::string duckdb_string(std::string_view s) {
  std::string out = "'";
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

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const char* engine_name(sql_engine e) { return e == sql_engine::duckdb ? "DuckDB" : "Spark"; }

// What keeps `engine` from reading the plan's files, or naming its
// result's columns, exactly as natjoin does; empty when nothing does.
std::string obstacle(const join_plan& plan, sql_engine engine) {
  const std::string who = engine_name(engine);
  const bool spark = engine == sql_engine::spark;
  const bool query = plan.result_file == "-";
  if (spark && !query) {
    return "Spark writes a directory of part files, not " + shell_quoted(plan.result_file) +
           ": run the query without -o and write its rows as you need them";
  }
  if (static_cast<unsigned char>(plan.delimiter) >= 0x80) {
    return who + " reads the delimiter as a UTF-8 character, and " +
           shell_quoted(std::string(1, plan.delimiter)) + " is not one";
  }
  if (plan.result.empty()) return "the result has no column, which " + who + " cannot write";
  for (const plan_table& t : plan.tables) {
    const std::string file = shell_quoted(t.file);
    const std::string as = who + " cannot read " + file + " as natjoin does: ";
    const csv_survey& s = t.survey;
    if (t.fields.empty()) return as + "it has no header record";
    const std::string& p = t.file;
    const char* pattern = spark ? "*?[]{}\\,:" : "*?[]{}";
    if (p.find_first_of(pattern) != std::string::npos) {
      return as + who + " reads " + (spark ? "'*?[]{}\\' ',' and ':'" : "'*?[]{}'") +
             " in a path as a pattern or a separator";
    }
    if (spark) {
      for (const char* ext : {".gz", ".bz2", ".deflate", ".lz4", ".snappy", ".zst", ".xz"}) {
        const std::string e = ext;
        if (p.size() >= e.size() && lower(p.substr(p.size() - e.size())) == e) {
          return as + "Spark decompresses a file named " + e + ", which natjoin reads as it stands";
        }
      }
    }
    auto at = [&](const csv_trait& trait, const std::string& what) {
      return as + "line " + std::to_string(trait.line) + " " + what;
    };
    if (s.after_quote) return at(s.after_quote, "has bytes after a closing quote");
    if (s.comment_inside) {
      return at(s.comment_inside, "holds the comment character " +
                                      shell_quoted(std::string(1, t.comment)) +
                                      " elsewhere than at the start of a line, where " + who +
                                      " may take it for a comment");
    }
    if (s.not_utf8) return at(s.not_utf8, "holds bytes that are not UTF-8");
    if (!spark && s.quote_in_unquoted) {
      return at(s.quote_in_unquoted,
                "has a double quote inside a field that does not start with one");
    }
    if (!spark && t.fields.size() == 1 && s.wide) {
      return at(s.wide,
                "has fields past its header's one, and DuckDB reads an empty first field "
                "there as it reads an empty line");
    }
    if (!spark && s.mixed_line_ends) {
      return at(s.mixed_line_ends, "ends otherwise than the lines before it (LF, CR LF, CR)");
    }
    if (spark) {
      if (s.blank_lines_before_header > 0) return as + "empty lines stand before its header";
      if (s.blank_line) return at(s.blank_line, "is empty");
      if (s.nul) return at(s.nul, "holds a NUL byte");
    }
  }
  // Column names: with a result file DuckDB writes the header as a row.
  if (spark || query) {
    std::vector<std::string> seen;
    for (const plan_result_column& c : plan.result) {
      if (c.name.empty()) return who + " cannot name a column with the empty string";
      seen.push_back(lower(c.name));
    }
    std::sort(seen.begin(), seen.end());
    const auto twice = std::adjacent_find(seen.begin(), seen.end());
    if (twice != seen.end()) {
      return who + " takes column names equal but for letter case (" + shell_quoted(*twice) +
             ") for one name" + (spark ? "" : "; with -o RESULT it writes them as natjoin does");
    }
  }
  return {};
}

// The fields a table's records are read into: one per header field, by position.
std::string field_list(const plan_table& t, bool duckdb_types) {
  std::string out;
  for (std::size_t f = 0; f < t.fields.size(); ++f) {
    if (f > 0) out += ", ";
    out += duckdb_types ? duckdb_string(field_name(f)) + ": 'VARCHAR'" : field_name(f) + " STRING";
  }
  return out;
}

std::string coalesced_fields(const plan_table& t) {
  std::string out;
  for (std::size_t f = 0; f < t.fields.size(); ++f) {
    out += ", coalesce(" + field_name(f) + ", '') AS " + field_name(f);
  }
  return out;
}

// FROM t0 JOIN t1 ON ... CROSS JOIN t2 ..., with source(t) standing for table t.
template <typename Source>
std::string joins(const join_plan& plan, Source source) {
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
      out += right + "." + field_name(mt.right_field) + " = " + table_alias(mt.left_table) + "." +
             field_name(mt.left_field);
    }
  }
  return out;
}

// t0.r, t1.r, ...
std::string row_order(const join_plan& plan) {
  std::string out;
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
         "false, compression = 'none')" +
         (one_field ? " WHERE c0 IS NOT NULL)" : "") + ")";
  }
  s += "\n";
  auto alias = [](std::size_t t) { return table_alias(t); };
  auto value = [&](const plan_result_column& c) {
    return table_alias(c.table) + "." + field_name(c.field);
  };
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
  std::string header = "SELECT 0 AS h", rows = "SELECT 1 AS h", outer;
  for (std::size_t t = 0; t < plan.tables.size(); ++t) {
    header += ", 0 AS r" + std::to_string(t);
    rows += ", " + table_alias(t) + ".r AS r" + std::to_string(t);
  }
  for (std::size_t c = 0; c < plan.result.size(); ++c) {
    const std::string v = "v" + std::to_string(c);
    const std::string name = duckdb_string(plan.result[c].name);
    header += ", " + (one_column ? name : "nullif(" + name + ", '')") + " AS " + v;
    rows += ", " +
            (one_column ? value(plan.result[c]) : "nullif(" + value(plan.result[c]) + ", '')") +
            " AS " + v;
    outer += (c == 0 ? "" : ", ") + v;
  }
  std::string order = "h";
  for (std::size_t t = 0; t < plan.tables.size(); ++t) order += ", r" + std::to_string(t);
  return "COPY (\n" + s + "SELECT " + outer + " FROM (\n  " + header + "\n  UNION ALL\n  " + rows +
         "\n  " + joins(plan, alias) + ")\nORDER BY " + order + "\n) TO " +
         duckdb_string(plan.result_file) + " (FORMAT csv, HEADER false, DELIMITER " +
         duckdb_string(std::string(1, plan.delimiter)) + ", QUOTE '\"', ESCAPE '\"');\n";
}

std::string spark(const join_plan& plan) {
  std::string s;
  for (std::size_t t = 0; t < plan.tables.size(); ++t) {
    const plan_table& tb = plan.tables[t];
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
    return "(SELECT monotonically_increasing_id() AS r" + coalesced_fields(plan.tables[t]) +
           " FROM natjoin_" + table_alias(t) + ") AS " + table_alias(t);
  };
  const std::string from = joins(plan, numbered);
  return s + from + "\nORDER BY " + row_order(plan) + ";\n";
}

}  // namespace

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
  NJ_CHECK(!plan.tables.empty());
  *why_not = obstacle(plan, engine);
  if (!why_not->empty()) return false;
  *script = engine == sql_engine::duckdb ? duckdb(plan) : spark(plan);
  return true;
}

}  // namespace natjoin

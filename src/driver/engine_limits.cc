/*
 * Decides whether DuckDB or Spark can give the plan's join exactly, and words the first reason why
 * not. The plan as a whole is checked first (result file, delimiters, result columns), then each
 * table's path, compression and surveyed contents, and last the result's column names. The first
 * obstacle found is returned at once, so the order of the checks decides which one the user reads.
 * An empty string from either function means no obstacle.
 */
#include "driver/engine_limits.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "driver/quote.h"

namespace natjoin {

namespace {

// Folds case byte by byte, for comparing file extensions and column names. The cast to unsigned
// char is needed because std::tolower is undefined for negative values other than EOF.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Why one table's file cannot be read as natjoin reads it; empty when it can.
std::string file_obstacle(const plan_table& t, const std::string& who, bool spark) {
  const std::string head = who + " cannot read " + shell_quoted(t.file);
  const csv_survey& s = t.survey;
  if (t.fields.empty()) return head + " as natjoin does: it has no header record";
  const std::string& p = t.file;
  // Spark's set is the larger one: it also refuses a backslash, a comma and a colon.
  if (p.find_first_of(spark ? "*?[]{}\\,:" : "*?[]{}") != std::string::npos) {
    return head + " as natjoin does: " + who +
           (spark ? " reads '*?[]{}\\' ',' and ':' in a path as a pattern or a separator"
                  : " reads '*?[]{}' in a path as a pattern or a separator");
  }
  // The ending is compared without regard to case, so "DATA.CSV.GZ" is refused like "data.csv.gz".
  // The file's real contents do not matter here: the name alone makes Spark decompress it.
  if (spark) {
    for (const char* ext : {".gz", ".bz2", ".deflate", ".lz4", ".snappy", ".zst", ".xz"}) {
      const std::string e = ext;
      if (p.size() >= e.size() && lower(p.substr(p.size() - e.size())) == e) {
        return head + " as natjoin does: " + who + " decompresses a file named " + e +
               ", which natjoin reads as it stands";
      }
    }
  }
  // Spark passes only uncompressed files, DuckDB also gzip and zstd. For Spark this catches
  // compressed bytes under a name that the extension check let through.
  if (spark ? t.compression != "none"
            : t.compression != "none" && t.compression != "gzip" && t.compression != "zstd") {
    return head + " as natjoin does: it is " + t.compression + "-compressed, which " + who +
           (spark ? " decodes by the file's name, not its bytes" : " does not decode");
  }
  // Each trait tests true when the survey met it, and its line number goes into the message.
  auto at = [&](const csv_trait& trait, const std::string& what) {
    return head + " as natjoin does: line " + std::to_string(trait.line) + what;
  };
  if (s.after_quote) return at(s.after_quote, " has bytes after a closing quote");
  if (s.comment_inside) {
    return at(s.comment_inside, " holds the comment character " +
                                    shell_quoted(std::string(1, t.comment)) +
                                    " elsewhere than at the start of a line, where " + who +
                                    " may take it for a comment");
  }
  if (s.not_utf8) return at(s.not_utf8, " holds bytes that are not UTF-8");
  // DuckDB's own checks end in a return, so everything after this block applies to Spark alone.
  if (!spark) {
    if (s.quote_in_unquoted) {
      return at(s.quote_in_unquoted,
                " has a double quote inside a field that does not start with one");
    }
    if (t.fields.size() == 1 && s.wide) {
      return at(s.wide, " has fields past its one-field header, which DuckDB may read as empty");
    }
    if (s.mixed_line_ends) {
      return at(s.mixed_line_ends, " ends otherwise than the lines before it (LF, CR LF, CR)");
    }
    return {};
  }
  if (s.blank_lines_before_header > 0)
    return head + " as natjoin does: empty lines stand before its header";
  if (s.blank_line) return at(s.blank_line, " is empty");
  if (s.nul) return at(s.nul, " holds a NUL byte");
  return {};
}

}  // namespace

std::string engine_obstacle(const join_plan& plan, sql_engine engine) {
  const bool spark = engine == sql_engine::spark;
  const std::string who = spark ? "Spark" : "DuckDB";
  const bool query = plan.result_file == "-";
  if (spark && !query) {
    return "Spark writes a directory of part files, not " + shell_quoted(plan.result_file) +
           ": run the query without -o and write its rows as you need them";
  }
  // Gathers every single-byte character the engine would be told of: the result's delimiter, each
  // table's delimiter and its comment character, where 0 stands for none.
  std::vector<char> bytes = {plan.delimiter};
  for (const plan_table& t : plan.tables) {
    bytes.push_back(t.delimiter);
    if (t.comment != 0) bytes.push_back(t.comment);
  }
  // A byte from 0x80 up is only a piece of a UTF-8 character, or none at all, so it cannot stand
  // alone. The cast matters where char is signed, since such bytes would then compare as negative.
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return who + " reads a delimiter or a comment character as a UTF-8 character, and " +
             shell_quoted(std::string(1, c)) + " is not one";
    }
  }
  if (plan.result.empty()) return "the result has no column, which " + who + " cannot write";
  for (const plan_table& t : plan.tables) {
    std::string why = file_obstacle(t, who, spark);
    if (!why.empty()) return why;
  }
  // Column names: with a result file DuckDB writes the header as a row.
  if (spark || query) {
    std::vector<std::string> seen;
    for (const plan_result_column& c : plan.result) {
      if (c.name.empty()) return who + " cannot name a column with the empty string";
      seen.push_back(lower(c.name));
    }
    // Sorting brings equal names side by side, so one pass finds a repeat: "Id" and "ID" both
    // became "id". The message therefore shows the name in lower case.
    std::sort(seen.begin(), seen.end());
    const auto twice = std::adjacent_find(seen.begin(), seen.end());
    if (twice != seen.end()) {
      return who + " takes column names equal but for letter case (" + shell_quoted(*twice) +
             (spark ? ") for one name"
                    : ") for one name; with -o RESULT it writes them as natjoin does");
    }
  }
  return {};
}

}  // namespace natjoin

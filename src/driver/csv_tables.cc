/*
 * Checks the table options against the tables and their headers, turns them into the naming a
 * header is read with, and warns of headers that look wrong. The option checks return an empty
 * string when all is well, otherwise the message the caller ends the run with. check_table_options
 * goes first, because header_naming matches tables by name alone; the column checks need headers
 * already read. check_headers refuses nothing: it only adds to the warning sink.
 */
#include "driver/csv_tables.h"

#include <algorithm>
#include <set>
#include <string_view>

namespace natjoin {

namespace {

// "'a', 'b' and 'c'", at most kListed of them, then how many more.
std::string listed(const std::vector<std::string>& names) {
  constexpr std::size_t kListed = 20;
  if (names.empty()) return "none";
  std::string out;
  const std::size_t shown = std::min(names.size(), kListed);
  for (std::size_t i = 0; i < shown; ++i) {
    // The last name gets " and " only when no name is left out. With 23 names the twentieth still
    // follows a comma, and " and 3 more" ends the list.
    if (i > 0) out += i + 1 == shown && shown == names.size() ? " and " : ", ";
    out += quoted_text(names[i]);
  }
  if (shown < names.size()) out += " and " + grouped(names.size() - shown) + " more";
  return out;
}

std::vector<std::string> table_names(const cli_options& o) {
  std::vector<std::string> names;
  for (const table_arg& t : o.tables) names.push_back(t.name);
  return names;
}

// The one table named `name`; refused when none or several are.
std::string find_one(const cli_options& o, std::string_view option, const std::string& name) {
  // Two tables may share a name, and an option naming it would then apply to both, so exactly one
  // match is required.
  std::size_t count = 0;
  for (const table_arg& t : o.tables) count += t.name == name ? 1 : 0;
  if (count == 1) return {};
  if (count == 0) {
    return std::string(option) + " names no table " + quoted_text(name) + ": the tables are " +
           listed(table_names(o));
  }
  return std::string(option) + " names " + quoted_text(name) + ", which " + std::to_string(count) +
         " tables are called: name them apart with --table NAME=FILE";
}

std::string scope_of(const table& t, std::uint64_t line) {
  return t.name + "@" + std::to_string(line);
}

// The first byte of a header that no text holds: a NUL or a control byte
// other than a tab; -1 when there is none.
int binary_byte(const table& t) {
  for (const rec_desc& d : t.descs) {
    for (const char c : d.name) {
      // Where char is signed, a byte of 0x80 or more would be negative and pass for a control
      // byte; unsigned, the bytes of UTF-8 names are let through.
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) return u;
    }
  }
  return -1;
}

}  // namespace

std::string check_table_options(const cli_options& o) {
  for (const rename_arg& r : o.renames) {
    if (std::string bad = find_one(o, "--rename", r.table); !bad.empty()) return bad;
  }
  // A second --header for a table would silently replace the first in header_naming, so it is
  // refused. Several --rename for one table are fine: they add up.
  std::set<std::string> headed;
  for (const header_arg& h : o.headers) {
    if (std::string bad = find_one(o, "--header", h.table); !bad.empty()) return bad;
    if (!headed.insert(h.table).second) {
      return "--header is given twice for the table " + quoted_text(h.table);
    }
  }
  return {};
}

csv_header_naming header_naming(const cli_options& o, std::size_t k) {
  csv_header_naming naming;
  const std::string& name = o.tables[k].name;
  for (const header_arg& h : o.headers) {
    if (h.table == name) naming.given = h.columns;
  }
  for (const rename_arg& r : o.renames) {
    if (r.table != name) continue;
    // Renames of one table gather in one map; if a column is renamed twice, the later new name
    // holds.
    for (const auto& [from, to] : r.columns) naming.renamed[from] = to;
  }
  return naming;
}

std::string check_renamed_columns(const cli_options& o, std::size_t k,
                                  const std::vector<std::string>& header_names) {
  const std::string& name = o.tables[k].name;
  for (const rename_arg& r : o.renames) {
    if (r.table != name) continue;
    for (const auto& [from, to] : r.columns) {
      // The lookup is by the old name, so header_names must be the names before renaming.
      if (std::find(header_names.begin(), header_names.end(), from) != header_names.end()) {
        continue;
      }
      return "--rename: the table " + quoted_text(name) + " has no column " + quoted_text(from) +
             ": its columns are " + listed(header_names);
    }
  }
  return {};
}

std::string check_selected_columns(const cli_options& o, const std::vector<table>& tables) {
  // A natural join keeps a shared column once, so the union of the tables' names is the result's
  // columns. The set also lists them in name order.
  std::set<std::string> all;
  for (const table& t : tables) {
    for (const rec_desc& d : t.descs) all.insert(d.name);
  }
  std::set<std::string> seen;
  for (const std::string& c : o.select) {
    if (all.count(c) == 0) {
      return "--select: the result has no column " + quoted_text(c) + ": its columns are " +
             listed(std::vector<std::string>(all.begin(), all.end()));
    }
    if (!seen.insert(c).second) return "--select names the column " + quoted_text(c) + " twice";
  }
  return {};
}

void check_headers(const std::vector<table>& tables, const std::vector<header_fact>& facts,
                   warning_sink* sink) {
  for (std::size_t k = 0; k < tables.size(); ++k) {
    const table& t = tables[k];
    const header_fact& f = facts[k];
    const std::string scope = scope_of(t, f.line);
    // NUL is a finding too, hence the test against 0 and not for truth. A binary header gets no
    // lone-field warning besides.
    if (const int b = binary_byte(t); b >= 0) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      sink->add(warning_kind::binary_input, f.line, scope,
                "the header of " + quoted_text(t.name) + " holds the byte " + hex +
                    ": the file looks binary, not CSV (compressed, or of another format?)",
                k);
    } else if (t.descs.size() == 1) {
      const std::string& name = t.descs[0].name;
      for (const auto& [c, word, option] :
           {std::tuple{'\t', "tabs", "--tsv"}, std::tuple{';', "semicolons", "--delimiter ';'"},
            std::tuple{',', "commas", "--delimiter ','"}}) {
        // The delimiter in use can stand in a quoted name and hints at nothing. A header a;b read
        // with commas is one field holding a semicolon, so --delimiter ';' is suggested; the first
        // candidate found ends the search.
        if (c == f.delimiter || name.find(c) == std::string::npos) continue;
        sink->add(warning_kind::lone_field, f.line, scope,
                  "the header of " + quoted_text(t.name) + " is one field holding " + word +
                      ": if they separate its columns, give " + option,
                  k);
        break;
      }
    }
    // Looks only at earlier tables and stops at the first match: a file given three times brings
    // two warnings, not three.
    for (std::size_t j = 0; j < k; ++j) {
      const header_fact& g = facts[j];
      if (!f.id.known || !g.id.known || f.id.device != g.id.device || f.id.inode != g.id.inode) {
        continue;
      }
      // Renamed or differing columns make joining a file with itself meaningful, so such a pair is
      // passed over and the search goes on.
      if (f.renamed || g.renamed || tables[j].descs != t.descs) continue;
      sink->add(warning_kind::same_file, f.line, scope,
                "the file of " + quoted_text(tables[j].name) + " is given again as " +
                    quoted_text(t.name) +
                    ", with the same column names: their join is the table itself; to join a "
                    "table with itself, rename columns of one with --rename",
                k);
      break;
    }
  }
}

}  // namespace natjoin

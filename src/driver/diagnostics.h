// Warnings: the traps in an input that give a result other than the one its
// author most likely meant, told on standard error in the form compilers use,
//
//   natjoin: warning: INPUT:LINE: text
//
// INPUT being the path as given on the command line and LINE the 1-based
// line the warning is about. Warnings change nothing else: the output file
// and the exit status are the same with or without them.
//
// A run of the CSV mode reads several files: each warning then names its
// input, and INPUT:LINE is that file's path and line.
//
// The sink keeps every warning until the run ends and then gives them input
// by input, in line order (those of one line in the order they came). Of
// one kind and one scope (a table, or the query line) it shows at most
// kShown; the last one shown then says how many more there were.
#ifndef NATJOIN_DRIVER_DIAGNOSTICS_H_
#define NATJOIN_DRIVER_DIAGNOSTICS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace natjoin {

enum class warning_kind {
  line_two,        // line 2 is not empty, and is dropped
  header_format,   // a header line outside NAME(attr type,...)
  header_order,    // attribute names not strictly ascending
  query_unknown,   // a name on the query line that no block has
  query_twice,     // a name twice on the query line
  same_name,       // two selected blocks of one name
  narrow_rows,     // rows with fewer values than their header
  wide_rows,       // rows with more values than their header
  unclosed_quote,  // a quoted value that never closes
  after_quote,     // a byte after a closing quote, dropped
  cartesian,       // a join step with no shared attribute name
  case_only,       // two attribute names equal but for letter case
  matched_none,    // a join step of two tables with rows that matched none
  binary_input,    // a CSV header holding bytes no text has
  lone_field,      // a CSV header of one field holding tabs or semicolons
  same_file,       // one CSV file given twice with the same names
  near_miss,       // unmatched keys of a step that would match with a slip ignored
};

class warning_sink {
 public:
  static constexpr std::size_t kShown = 3;

  // The paths are named as printable_path() (driver/quote.h) shows them.
  explicit warning_sink(std::string_view input_path);
  // Several inputs, numbered from 0 in the order given.
  explicit warning_sink(const std::vector<std::string>& input_paths);

  // A warning about `line` of input `input`. `scope` groups it for the cap
  // (within its input): the table's name and header line, or empty for the
  // query line. REQUIRES: input < the number of inputs.
  void add(warning_kind kind, std::uint64_t line, std::string_view scope, std::string text,
           std::size_t input = 0);

  bool empty() const { return warnings_.empty(); }
  std::size_t size() const { return warnings_.size(); }

  // The warnings shown, each "natjoin: warning: INPUT:LINE: text\n", by line.
  std::string render() const;

 private:
  struct warning {
    std::size_t input;
    std::uint64_t line;
    std::string text;
    std::uint64_t more;  // of its kind and scope, not shown
  };
  std::vector<std::string> input_paths_;
  std::vector<warning> warnings_;
  // Per kind, input and scope: the index of the last warning shown, and how
  // many came in all.
  std::map<std::tuple<int, std::size_t, std::string>, std::pair<std::size_t, std::uint64_t>> seen_;
};

// A name, type or value for a message: in single quotes, bytes outside
// printable ASCII as \xNN, cut after 40 bytes with "...".
std::string quoted_text(std::string_view bytes);

// n with a comma between groups of three digits: 1,457.
std::string grouped(std::uint64_t n);

// "1 row", "2 rows": n grouped, then the word, with an "s" unless n is 1.
std::string counted(std::uint64_t n, std::string_view word);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_DIAGNOSTICS_H_

// The checks behind the warnings (see diagnostics.h): what in an input is
// most likely a mistake, found from the reader's facts, the query line, the
// selected tables and the join plan. Each check adds its warnings to a sink
// and changes nothing else. The checks cost nothing on the reading and
// joining paths: those on rows are counted by the reader, and the ones that
// need rows joined (the Cartesian product of a later step, a step that
// matched none) join prefixes of the chain again, only when they apply.
#ifndef NATJOIN_DRIVER_TRAPS_H_
#define NATJOIN_DRIVER_TRAPS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/diagnostics.h"
#include "model/table.h"
#include "relational/join.h"
#include "text/reader.h"

namespace natjoin {

// A table block as the input pass met it.
struct block_fact {
  std::string name;
  std::uint64_t line = 0;  // its header line
  bool kept = false;       // selected by the query line
  std::size_t input = 0;   // the input it is in, among the sink's
};

// Turns what the block reader tells into warnings, and keeps every block's
// name and header line. finish() is due after the last block: only then is
// it known whether the selected tables are joined, and rows of another
// width than their header, or quotes that never close, matter only then (a
// table alone is written as it was read).
class input_watch : public read_notes {
 public:
  explicit input_watch(warning_sink* sink) : sink_(sink) {}

  void header(std::uint64_t line, std::string_view text, const table& t, bool kept) override;
  void header_departs(std::uint64_t line, const header_issue& issue) override;
  void row_width(std::uint64_t line, std::size_t values, std::size_t expected,
                 std::uint64_t count) override;
  void unclosed_quote(std::uint64_t line, std::uint64_t count) override;
  void byte_after_quote(std::uint64_t line, char dropped, std::uint64_t count) override;
  void finish(std::size_t selected);

  std::vector<block_fact> blocks;  // in input order
  // The input whose blocks come next, among the sink's: of a run that reads
  // several, set before each one's header().
  std::size_t input = 0;

 private:
  struct pending {
    warning_kind kind;
    std::uint64_t line;
    std::string scope, text;
    std::size_t input;
  };
  // The first of a kind of row fact in the current block, and how many.
  struct first_of {
    std::uint64_t line = 0, count = 0;
    std::size_t values = 0;
    char byte = 0;
  };
  void flush_block();
  std::string scope() const;

  warning_sink* sink_;
  std::vector<pending> joined_only_;  // told when two or more tables are selected
  first_of narrow_, wide_, unclosed_, after_;
  std::size_t expected_ = 0;
};

// Line 1 or 2 (`number`) holding a byte no text has: the input is binary
// (an image, say), and every line of it will be copied as it stands.
// True when it warned.
bool check_binary_start(std::string_view line, std::uint64_t number, warning_sink* sink);

// Line 2 is read and dropped: a warning when it reads as a table header.
void check_line_two(std::string_view line, warning_sink* sink);

// Names on the query line that no block has (with the block name that
// differs only in spaces or letter case, when there is one), names given
// twice, and selected blocks that share a name.
void check_query(std::string_view joinstr, const std::vector<block_fact>& blocks,
                 warning_sink* sink);

// A selected table taking part in a join: its attribute names must be
// strictly ascending, as the join's merge assumes.
void check_attribute_order(const table& t, std::uint64_t line, warning_sink* sink);

// The join chain in join order, with each table's header line and, of a
// run with several inputs, the input it is in (none given: input 0).
struct chain_view {
  std::vector<const table*> tables;
  std::vector<std::uint64_t> lines;
  std::vector<std::size_t> inputs;

  std::size_t input(std::size_t k) const { return k < inputs.size() ? inputs[k] : 0; }
};

// Rows of the chain's prefixes (the join of its first k tables), counted
// when first asked for and kept. A step with no matched name multiplies
// (the count stays at 2^64 - 1 once it would pass it), a table without
// rows ends the counts at 0, and the rest come from one walk of the chain
// up to its first table without rows: never a walk per prefix, nor a walk
// of a product whose counts a product gives.
class prefix_rows {
 public:
  explicit prefix_rows(const chain_view& chain) : chain_(chain) {}
  // REQUIRES: 1 <= k <= the chain's length.
  std::uint64_t rows(std::size_t k);

 private:
  void count_all();

  const chain_view& chain_;
  std::vector<std::uint64_t> rows_;  // rows_[k - 1], once counted
};

// "'R'" for the first table, else "the join of 'R' and 'S'" and so on: the
// left operand of the step that joins table k (k >= 1). Beyond 8 tables,
// "the join of the 9 tables 'R', 'S', ..., 'X', ... and 'Z'": the first 7
// and the last.
std::string left_operand(const chain_view& chain, std::size_t k);

// Steps with no shared attribute name (a Cartesian product), and attribute
// names of a step's two sides equal but for letter case.
void check_steps(const chain_view& chain, const chain_plan& plan, prefix_rows* rows,
                 warning_sink* sink);

// For a chain whose result has no row: the first step whose sides both have
// rows and that matched none, with the first key of each side.
void check_empty_result(const chain_view& chain, const chain_plan& plan, prefix_rows* rows,
                        warning_sink* sink);

// The English line for a type conflict the chain's plan met, without its
// line end: "natjoin: type conflict: attribute 'b' is 'int' in 'R'
// (INPUT:3) and 'char' in 'S' (INPUT:6)".
std::string conflict_line(const chain_view& chain, const type_conflict& c,
                          const std::string& input_path);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_TRAPS_H_

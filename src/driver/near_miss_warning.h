// The warning of a step whose unmatched keys would match with a slip
// ignored (relational/near_miss.h), about the line of the other side's
// example:
//
//   natjoin: warning: statecrime.csv:19: 535 rows of 'birdstrikes' found
//   no 'state' in 'statecrime'; 535 would match with trailing spaces
//   ignored: 'Kentucky' (birdstrikes.csv:4) and 'Kentucky ' (statecrime.csv:19)
//
// (one line). When more rows are unmatched than were looked at, the count
// says "N of the first M would match".
#ifndef NATJOIN_DRIVER_NEAR_MISS_WARNING_H_
#define NATJOIN_DRIVER_NEAR_MISS_WARNING_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/diagnostics.h"
#include "driver/traps.h"
#include "relational/near_miss.h"

namespace natjoin {

// The line of row `row` of the chain's table k in its input.
using row_line_of = std::function<std::uint64_t(std::size_t k, std::uint32_t row)>;

// One warning per near miss. input_paths are the sink's inputs as given.
void warn_near_misses(const chain_view& chain, const std::vector<std::string>& input_paths,
                      const std::vector<near_miss>& found, const row_line_of& line_of,
                      warning_sink* sink);

// For join_options::built: finds the chain's near misses into *found once
// the join is built, then calls `then` (when given), still before any
// result row is formed, so that they can be told before the rows. Memory
// the search cannot have costs the warning, never the result. tables, plan
// and found must outlive the join.
std::function<void(const chain_run&, thread_pool&)> near_miss_finder(
    const std::vector<const table*>& tables, const chain_plan& plan, std::vector<near_miss>* found,
    std::function<void()> then = nullptr);

// The warnings of warn_near_misses() as told: "natjoin: warning: ..." lines.
std::string near_miss_lines(const chain_view& chain, const std::vector<std::string>& input_paths,
                            const std::vector<near_miss>& found, const row_line_of& line_of);

// "trailing spaces", "leading spaces and letter case": the near_rule bits
// in words.
std::string slips_text(unsigned rules);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_NEAR_MISS_WARNING_H_

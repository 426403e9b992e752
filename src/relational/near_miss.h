// Keys that found no match but would with a slip ignored: the values of a
// step's two sides equal once spaces around them are trimmed, ASCII letter
// case is folded and the leading zeros of a string of digits are dropped
// (loosen()). Only the bytes of ASCII are read so: a byte of 0x80 or above
// is compared as it stands.
//
// A step is looked at when every value it matches comes from one earlier
// table, its source, every row of which the engine looked up before the
// walk (chain_run::matched_source(): not where an earlier step's layout
// narrowed the source to the rows it kept). Its two sides are the source's rows and the
// right table's rows, all of them as read, whatever the earlier steps kept:
// a row of one side is unmatched when its values at the matched names equal
// those of no row of the other side. Of each side, the first `sample`
// unmatched rows (in row order) are loosened and looked for among the other
// side's unmatched rows, loosened too: a key that slipped has, most likely,
// no exact match on either side (a slipped key whose every loose match is
// matched exactly by another row is not found). A step whose matched values come from
// several tables is not looked at: its left side's keys exist only as
// joined rows.
//
// The cost is one pass over what the engine found for each step's source
// rows (no row is read), and, only when both sides have unmatched rows, one
// pass over each side's unmatched rows; memory is two bits per right row for
// each worker (64 MiB at most per step) and the sample's keys, all freed
// on return. The result is the same on any pool.
#ifndef NATJOIN_RELATIONAL_NEAR_MISS_H_
#define NATJOIN_RELATIONAL_NEAR_MISS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/table.h"
#include "relational/chain_run.h"
#include "relational/plan.h"
#include "util/thread_pool.h"

namespace natjoin {

// The slips a near miss ignores, as bits.
enum near_rule : unsigned {
  kLeadingSpaces = 1,
  kTrailingSpaces = 2,
  kLetterCase = 4,
  kLeadingZeros = 8,
};

// One side of one step that has unmatched rows of which some would match.
struct near_miss {
  std::size_t step = 0;           // the step that joins table `step` of the chain
  std::uint32_t table = 0;        // the side counted: the step's source or `step`
  std::uint32_t other = 0;        // the side looked in
  std::uint64_t unmatched = 0;    // rows of `table` that match no row of `other`
  std::uint64_t sampled = 0;      // the first of them, looked at
  std::uint64_t would_match = 0;  // of those, the ones with a loose match
  unsigned rules = 0;             // near_rule bits: the slips between those and their matches
  std::uint32_t row = 0;          // the first of them
  std::uint32_t other_row = 0;    // its loose match: the first such row of `other`
  std::vector<std::uint32_t> positions, other_positions;  // the matched values in each
};

constexpr std::size_t kNearMissSample = 1000;

// Of every step looked at (above), the side with more rows that would
// match (the source on a tie), when any would. One per step at most, in
// step order.
// REQUIRES: run built from tables and plan, sample >= 1.
std::vector<near_miss> find_near_misses(const std::vector<const table*>& tables,
                                        const chain_plan& plan, const chain_run& run,
                                        thread_pool& pool, std::size_t sample = kNearMissSample);

// value with its surrounding spaces and tabs trimmed; then, if it is all
// ASCII digits, without its leading zeros (one digit kept), else with
// ASCII letters in lower case. Appended to *out.
void loosen(std::string_view value, std::string* out);

// The near_rule bits that tell a from b. REQUIRES: loosen() makes them equal.
unsigned slips_between(std::string_view a, std::string_view b);

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_NEAR_MISS_H_

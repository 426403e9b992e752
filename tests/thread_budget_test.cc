// The threads a run starts under an address-space limit: a run that fits
// one limit fits every higher one, because each thread added with the
// limit comes with room of its own above the data's estimated need.
#include "driver/thread_budget.h"

#include <gtest/gtest.h>

#include <string>

namespace natjoin::testing {
namespace {

TEST(ThreadBudget, EveryThreadAddedUnderALimitHasItsRoom) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  for (const std::uint64_t input : {std::uint64_t{0}, kMiB, 10 * kMiB, 700 * kMiB}) {
    for (const unsigned cores : {1U, 2U, 15U, 64U}) {
      SCOPED_TRACE(std::to_string(input) + " bytes of input, " + std::to_string(cores) + " cores");
      EXPECT_EQ(threads_within(cores, 0, input), cores) << "no limit: every core";
      unsigned before = 1;
      for (std::uint64_t limit = 4 * kMiB; limit <= 4096 * kMiB; limit += 3 * kMiB) {
        const unsigned t = threads_within(cores, limit, input);
        ASSERT_GE(t, 1U);
        ASSERT_LE(t, cores);
        ASSERT_GE(t, before) << "fewer threads under a higher limit";
        before = t;
        // A run within the estimate with one thread stays within the
        // limit with all of them.
        if (input > 0 && t > 1) {
          EXPECT_LE(data_need_estimate(input) + (t - 1) * kThreadRoom, limit);
        }
      }
      EXPECT_EQ(before, cores) << "a high enough limit gives every core";
    }
  }
}

}  // namespace
}  // namespace natjoin::testing

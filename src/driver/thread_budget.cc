/*
 * Sizes a run's thread count from its cores, address-space limit and input size, never returning
 * less than one.
 */
#include "driver/thread_budget.h"

#include <algorithm>

namespace natjoin {

std::uint64_t data_need_estimate(std::uint64_t input_bytes) {
  constexpr std::uint64_t kFixed = std::uint64_t{64} << 20;
  return 2 * input_bytes + kFixed;
}

unsigned threads_within(unsigned cores, std::uint64_t limit, std::uint64_t input_bytes) {
  if (limit == 0 || cores <= 1) return std::max(cores, 1U);
  const std::uint64_t need = input_bytes > 0 ? data_need_estimate(input_bytes)
                                             : std::max(data_need_estimate(0), limit / 4);
  if (limit <= need) return 1;
  // With a limit of 256 MiB and 32 MiB of input, need is 128 MiB and 128 / 16 gives 8 more: 9
  // threads, or cores if fewer.
  const std::uint64_t more = (limit - need) / kThreadRoom;
  return static_cast<unsigned>(std::min<std::uint64_t>(1 + more, cores));
}

}  // namespace natjoin

// How many threads a run starts under an address-space limit. Each thread
// reserves its stack (8 MiB) and a worker its buffers, whether it uses
// them or not; the run's data needs what its input size says. Were the
// count a function of the limit alone, a limit just above what a run needs
// could start one thread more than a lower one and fail where the lower
// one passed. So the threads beyond the first get only the room left above
// a generous estimate of the data's need: a run that fits a limit then
// fits every higher one.
#ifndef NATJOIN_DRIVER_THREAD_BUDGET_H_
#define NATJOIN_DRIVER_THREAD_BUDGET_H_

#include <cstdint>

namespace natjoin {

// Address space one more thread may take: its stack and its buffers.
inline constexpr std::uint64_t kThreadRoom = std::uint64_t{16} << 20;

// What a run with one worker is taken to need for `input_bytes` of input:
// the tables at about twice their text, and the program with its output
// chunks and the threads of the output and of the signals.
std::uint64_t data_need_estimate(std::uint64_t input_bytes);

// The threads for a run on `cores` cores under an address-space limit of
// `limit` bytes (0: none): all of them without a limit; else 1 and one
// more for each kThreadRoom above the estimate. input_bytes is 0 when
// unknown (a pipe): then a quarter of the limit is taken for the data.
unsigned threads_within(unsigned cores, std::uint64_t limit, std::uint64_t input_bytes);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_THREAD_BUDGET_H_

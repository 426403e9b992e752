// Fresh memory made present on helper threads before it is written at
// random.
//
// The slots, codes, links and hashes of a large index are fresh memory
// that its two filling threads write out of order. The first write to a
// fresh page stops the writer while the system maps and zeroes it, and on
// a virtual machine whose host has taken the memory back that took about
// 5 ms for each 2 MiB page (bench/SHAPES.md, "Pages the host took back").
// Where the process may use more cores than the two writers, helpers ask
// for the pages first (Linux's MADV_POPULATE_WRITE), each range from its
// end down, 2 MiB at a time, so that the writers fault fewer themselves.
//
// Asking never changes a byte of memory, only whether it is present: a
// range that has gone by the time a helper reaches it is skipped, and one
// that was mapped again for other memory only has that memory made
// present. Pages no writer reaches count in the process's peak memory, so
// only memory about to be written is asked for.
//
// Lifecycle: construct, add() and drop_pending() any number of times, from
// one thread at a time, then destroy (or stop()), which drops what is left
// and waits for the helpers.
#ifndef NATJOIN_UTIL_PAGE_PREFILL_H_
#define NATJOIN_UTIL_PAGE_PREFILL_H_

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "util/cores.h"
#include "util/page_warmer.h"

namespace natjoin {

class page_prefill {
 public:
  page_prefill() = default;
  ~page_prefill() { stop(); }
  page_prefill(const page_prefill&) = delete;
  page_prefill& operator=(const page_prefill&) = delete;

  // Whether this build and machine prefill at all: the system can ask for
  // pages, and the process may use four cores or more.
  static bool available();

  // Queues [begin, begin + bytes) behind the ranges queued before, and
  // starts the helpers on the first call. Does nothing where not
  // available() or after stop().
  void add(void* begin, std::size_t bytes);
  // Drops the ranges not yet begun: the pieces in progress go on.
  void drop_pending();
  // Drops the ranges not yet begun and waits for the helpers.
  void stop();

 private:
  struct range {
    unsigned char* begin;
    unsigned char* end;  // the pieces go from here down
  };
  void work();

  std::mutex mu_;
  std::condition_variable added_;
  std::vector<range> ranges_;  // guarded by mu_, the first taken first
  bool stopping_ = false;      // guarded by mu_
  bool started_ = false;       // the adding threads', one at a time
  helper_thread helpers_[page_warmer::kMaxHelpers];
};

}  // namespace natjoin

#endif  // NATJOIN_UTIL_PAGE_PREFILL_H_

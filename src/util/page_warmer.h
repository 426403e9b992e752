// Fresh memory made present ahead of the thread that is about to write it.
//
// The first write to a fresh page stops the writer while the system maps
// and zeroes the page; on a virtual machine whose memory comes fresh from
// its host, that took well over half as long as storing the rows that fill
// the page (bench/SHAPES.md, "Fresh pages asked for ahead"). A table read
// from a large input writes hundreds of megabytes of fresh memory in
// order, so a helper thread asks the system for the pages just ahead of
// the writer (Linux's MADV_POPULATE_WRITE), and the zeroing runs on the
// second core. Memory that the host has taken back took one helper about
// 5 ms a 2 MiB page, more than the reader takes to fill it: where the
// process may use four cores or more, up to kMaxHelpers helpers ask for
// pages side by side (bench/SHAPES.md, "Pages the host took back").
//
// Asking never changes a byte of memory, only whether it is present: a
// range that has meanwhile moved or gone costs at most the pages of one
// ask, and nothing else. Where the system cannot ask ahead, or there is no
// second core, the warmer does nothing and the writer faults its pages in
// itself.
//
// Lifecycle: construct, ask() any number of times from one thread, then
// destroy (or stop()), which waits for the helpers.
#ifndef NATJOIN_UTIL_PAGE_WARMER_H_
#define NATJOIN_UTIL_PAGE_WARMER_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "util/cores.h"

namespace natjoin {

class page_warmer {
 public:
  // The most a single ask() makes present: pages the writer may never
  // reach count in the process's peak memory until the table is complete
  // (32 MiB ahead took 20 to 30 MB more at its peak for no more speed;
  // bench/SHAPES.md).
  static constexpr std::size_t kAhead = std::size_t{8} << 20;
  // How far the writer moves between asks that are passed on.
  static constexpr std::size_t kRenew = std::size_t{1} << 20;

  page_warmer() = default;
  ~page_warmer() { stop(); }
  page_warmer(const page_warmer&) = delete;
  page_warmer& operator=(const page_warmer&) = delete;

  // Whether this build and machine can warm pages at all.
  static bool available();

  // Nothing is asked for while the writer has written less than from():
  // with one helper, kFrom, since a smaller table is stored before the
  // helper would have caught up, and the pages warmed beyond its end
  // would be zeroed for nothing (with the helper asking from the first
  // byte, fanout and chain took a quarter longer; bench/SHAPES.md). With
  // several, kFromHelped: they catch up within a few pages, and memory
  // the host had taken back cost the reader the first 32 MiB of each
  // table, zipf's smaller one whole (bench/SHAPES.md, "Pages the host
  // took back").
  static constexpr std::size_t kFrom = std::size_t{32} << 20;
  static constexpr std::size_t kFromHelped = std::size_t{4} << 20;
  static std::size_t from();

  // Once `written` (the bytes the writer has stored so far) reaches from(),
  // asks for the pages of [begin, begin + bytes) and of [begin2, begin2 +
  // bytes2), each cut to kAhead bytes, to be made present, in place of
  // what an earlier ask left undone. Returns at once, and costs next to
  // nothing while neither range starts kRenew bytes or more beyond where
  // the last ask's did, so that a writer may ask after every row; starts
  // the helpers on the first ask.
  void ask(std::size_t written, void* begin, std::size_t bytes, void* begin2 = nullptr,
           std::size_t bytes2 = 0);
  // Ends the helpers' work and waits for them.
  void stop();

  static constexpr int kMaxHelpers = 3;
  // Helpers for a process that may use `cores` cores: one, and one more
  // for each core beyond three, up to kMaxHelpers.
  static int helpers_for(unsigned cores);
  // Starts helpers_for(usable_cores()) of `helpers` on fn, in order, up
  // to the first that cannot start (page_warmer's and page_prefill's).
  static void start_helpers(helper_thread (&helpers)[kMaxHelpers], const std::function<void()>& fn);

 private:
  void work();

  // The last ask taken, for the writer's thread alone.
  bool asked_once_ = false;
  std::uintptr_t asked_at_[2] = {0, 0};

  std::mutex mu_;
  std::condition_variable asked_;
  unsigned char* at_[2] = {nullptr, nullptr};
  unsigned char* end_[2] = {nullptr, nullptr};
  bool stopping_ = false;
  bool failed_ = false;
  helper_thread helpers_[kMaxHelpers];
};

}  // namespace natjoin

#endif  // NATJOIN_UTIL_PAGE_WARMER_H_

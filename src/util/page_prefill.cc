/*
 * Keeps a queue of memory ranges that helper threads make present piece by piece. The adding
 * thread queues a range and wakes them; each helper cuts a piece off the front range under the
 * mutex and asks for it with the mutex released, so several pieces proceed side by side.
 */
#include "util/page_prefill.h"

#include <algorithm>
#include <cstdint>

#include "util/present_pages.h"

namespace natjoin {

bool page_prefill::available() { return present_pages::available() && usable_cores() >= 4; }

void page_prefill::add(void* begin, std::size_t bytes) {
  if (bytes == 0 || !available()) return;
  auto* const b = static_cast<unsigned char*>(begin);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    ranges_.push_back({b, b + bytes});
  }
  if (!started_) {
    started_ = true;
    page_warmer::start_helpers(helpers_, [this] { work(); });
  }
  added_.notify_all();
}

void page_prefill::drop_pending() {
  std::lock_guard<std::mutex> lock(mu_);
  ranges_.clear();
}

void page_prefill::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    ranges_.clear();
  }
  added_.notify_all();
  for (helper_thread& h : helpers_) h.join();
}

void page_prefill::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    added_.wait(lock, [this] { return stopping_ || !ranges_.empty(); });
    if (stopping_) return;
    range& r = ranges_.front();
    // From the end down, 2 MiB at a time, on 2 MiB boundaries.
    const auto end = reinterpret_cast<std::uintptr_t>(r.end);
    const auto begin = reinterpret_cast<std::uintptr_t>(r.begin);
    // Taking end - 1 first gives an end on a boundary a whole piece: 6 MiB yields 4 MiB, and 7 MiB
    // yields 6 MiB.
    std::uintptr_t from = end > present_pages::kStep ? (end - 1) & ~(present_pages::kStep - 1) : 0;
    from = std::max(from, begin);
    auto* const piece_begin = reinterpret_cast<unsigned char*>(from);
    auto* const piece_end = r.end;
    // Shrinking the range before unlocking gives this piece to one helper alone. r must not be
    // used after the unlock, since add() may move the vector's storage and drop_pending() may
    // empty it.
    r.end = piece_begin;
    if (r.end <= r.begin) ranges_.erase(ranges_.begin());
    lock.unlock();
    // A refusal (the range gone) leaves nothing to undo.
    present_pages::ask(piece_begin, piece_end);
    lock.lock();
  }
}

}  // namespace natjoin

/*
 * Runs helper threads that make pages ahead of a writer present. ask() stores up to two ranges as
 * the current target, and work() takes pieces off their fronts, asking for each with the mutex
 * released. One refused piece ends the warming for good: failed_ turns later asks away and
 * stopping_ ends the helpers.
 */
#include "util/page_warmer.h"

#include <algorithm>
#include <cstdint>

#include "util/present_pages.h"

namespace natjoin {

bool page_warmer::available() { return present_pages::available() && has_two_cores(); }

std::size_t page_warmer::from() {
  return helpers_for(usable_cores()) > 1 ? kFromHelped : kFrom;
}

int page_warmer::helpers_for(unsigned cores) {
  // Few cores are handled first because cores - 2 is unsigned and would wrap below 2. Four cores
  // give two helpers, five or more give three.
  return cores <= 3 ? 1 : static_cast<int>(std::min<unsigned>(cores - 2, kMaxHelpers));
}

void page_warmer::start_helpers(helper_thread (&helpers)[kMaxHelpers],
                                const std::function<void()>& fn) {
  const int want = helpers_for(usable_cores());
  // start() runs in the condition, so the helpers running are the first ones of the array, and
  // helpers_[0] alone tells whether there are any.
  for (int i = 0; i < want && helpers[i].start(fn); ++i) {
  }
}

void page_warmer::ask(std::size_t written, void* begin, std::size_t bytes, void* begin2,
                      std::size_t bytes2) {
  if (written < from() || !available()) return;
  auto* const b = static_cast<unsigned char*>(begin);
  auto* const b2 = static_cast<unsigned char*>(begin2);
  const auto at = reinterpret_cast<std::uintptr_t>(b);
  const auto at2 = reinterpret_cast<std::uintptr_t>(b2);
  // A start below the last one is not near, so a buffer that now lies lower is asked for at once.
  auto near = [](std::uintptr_t a, std::uintptr_t last) { return a >= last && a - last < kRenew; };
  if (asked_once_ && near(at, asked_at_[0]) && near(at2, asked_at_[1])) return;
  asked_once_ = true;
  asked_at_[0] = at;
  asked_at_[1] = at2;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (failed_ || stopping_) return;
    at_[0] = b;
    end_[0] = b + std::min(bytes, kAhead);
    at_[1] = b2;
    end_[1] = b2 + std::min(bytes2, kAhead);
  }
  if (!helpers_[0].running()) {
    // Those that start share the work; none at all ends the warming.
    start_helpers(helpers_, [this] { work(); });
    if (!helpers_[0].running()) {
      std::lock_guard<std::mutex> lock(mu_);
      failed_ = true;
      return;
    }
  }
  asked_.notify_all();
}

void page_warmer::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  asked_.notify_all();
  for (helper_thread& h : helpers_) h.join();
}

void page_warmer::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    asked_.wait(lock, [this] { return stopping_ || at_[0] < end_[0] || at_[1] < end_[1]; });
    if (stopping_) return;
    // The second range gets a turn only when the first is used up.
    const int k = at_[0] < end_[0] ? 0 : 1;
    unsigned char* from = at_[k];
    unsigned char* to = std::min(end_[k], from + present_pages::kStep);
    // Advancing before the unlock claims the piece, and an ask() may replace the range meanwhile,
    // since from and to are local copies.
    at_[k] = to;
    lock.unlock();
    const bool ok = present_pages::ask(from, to);
    lock.lock();
    if (!ok) {
      // The others stop too, at their next piece.
      failed_ = true;
      stopping_ = true;
      asked_.notify_all();
      return;
    }
  }
}

}  // namespace natjoin

// Helper threads: whether a second core is there to run one, and a thread
// that may fail to start without ending the run.
//
// Every place that splits work over two threads asks has_two_cores() first
// (one answer for the whole process), starts its helper with
// helper_thread::start(), and does the whole work itself when the start
// fails: a second thread is a speed-up, never a requirement. An exception
// that leaves the helper's function is kept and thrown again by join() on
// the thread that waits for it, so that out of memory on a helper ends the
// run the way it does on the main thread.
#ifndef NATJOIN_UTIL_CORES_H_
#define NATJOIN_UTIL_CORES_H_

#include <cstddef>
#include <exception>
#include <functional>
#include <thread>

#include "util/thread_pool.h"

namespace natjoin {

// Whether the machine has two cores or more.
bool has_two_cores();

class helper_thread {
 public:
  helper_thread() = default;
  // Joins a thread still running; an exception it threw is dropped, as the
  // owner is then unwinding from one of its own.
  ~helper_thread();
  helper_thread(const helper_thread&) = delete;
  helper_thread& operator=(const helper_thread&) = delete;

  // Runs fn on a new thread. False when no thread could be started (the
  // system's limit, or memory): the caller then does fn's work itself.
  // REQUIRES: no thread started yet, or join() has returned.
  bool start(std::function<void()> fn);
  // Whether a thread was started and not yet joined.
  bool running() const { return thread_.joinable(); }
  // Waits for the thread, if one runs, then throws what fn threw, if it did.
  void join();

 private:
  std::thread thread_;
  std::exception_ptr error_;
};

// The usual split of a pass over [0, n) in two halves cut at mid: runs
// job(0, 0, mid) on this thread and, when mid < n, job(1, mid, n) on a
// helper thread, or on this one after the first when none can start; then
// throws what the second threw, if it did. REQUIRES: mid <= n.
template <typename F>
void run_halves(std::size_t mid, std::size_t n, const F& job) {
  const bool two = mid < n;
  helper_thread helper;
  const bool helped = two && helper.start([&job, mid, n] { job(1, mid, n); });
  job(0, std::size_t{0}, mid);
  if (helped) {
    helper.join();
  } else if (two) {
    job(1, mid, n);
  }
}

}  // namespace natjoin

#endif  // NATJOIN_UTIL_CORES_H_

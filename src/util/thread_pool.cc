#include "util/thread_pool.h"

#include <algorithm>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

#if defined(__linux__)
#include <sched.h>
#endif

#include "util/check.h"

namespace natjoin {

unsigned usable_cores() {
  static const unsigned cores = [] {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
    }
#endif
    return std::max(std::thread::hardware_concurrency(), 1u);
  }();
  return cores;
}

thread_pool::thread_pool(unsigned threads) {
  NJ_CHECK(threads >= 1);
  for (unsigned w = 1; w < threads; ++w) {
    try {
      workers_.emplace_back([this, w] { worker_loop(w); });
    } catch (const std::system_error&) {
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
}

thread_pool::~thread_pool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ending_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

std::size_t thread_pool::units_for(std::size_t n, std::size_t min_items,
                                   std::size_t per_worker) const {
  if (n == 0) return 0;
  // Rounded down, so that every piece has min_items (but for n below it).
  const std::size_t most = std::max<std::size_t>(1, n / std::max<std::size_t>(min_items, 1));
  return std::min<std::size_t>(std::size_t{size()} * per_worker, most);
}

void thread_pool::take_units(unsigned worker,
                             const std::function<void(std::size_t, unsigned)>& job) {
  while (!failed_.load(std::memory_order_relaxed)) {
    const std::size_t u = next_.fetch_add(1, std::memory_order_relaxed);
    if (u >= units_) return;
    try {
      job(u, worker);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!error_) error_ = std::current_exception();
      failed_.store(true, std::memory_order_relaxed);
      return;
    }
  }
}

void thread_pool::run_units(std::size_t units,
                            const std::function<void(std::size_t, unsigned)>& job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    NJ_CHECK(job_ == nullptr);
    job_ = &job;
    units_ = units;
    next_.store(0, std::memory_order_relaxed);
    failed_.store(false, std::memory_order_relaxed);
    error_ = nullptr;
    ++generation_;
  }
  wake_.notify_all();
  take_units(0, job);
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // No worker may still be inside the job once it is gone: a worker that
    // has not woken yet sees a later generation, or no job, and skips it.
    job_ = nullptr;
    finished_.wait(lock, [this] { return busy_ == 0; });
    error = std::exchange(error_, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

void thread_pool::worker_loop(unsigned worker) {
  std::uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return ending_ || (job_ != nullptr && generation_ != seen); });
    if (ending_) return;
    seen = generation_;
    const std::function<void(std::size_t, unsigned)>& job = *job_;
    ++busy_;
    lock.unlock();
    take_units(worker, job);
    lock.lock();
    if (--busy_ == 0) finished_.notify_all();
  }
}

namespace {

unsigned configured_threads = 0;
// Not a static object: one would be destroyed at exit, joining workers
// that a run ended by a signal may have left inside a job.
std::mutex shared_mu;
thread_pool* shared_pool = nullptr;  // under shared_mu

}  // namespace

void thread_pool::configure(unsigned threads) { configured_threads = threads; }

thread_pool& thread_pool::shared() {
  std::lock_guard<std::mutex> lock(shared_mu);
  if (shared_pool == nullptr) {
    shared_pool = new thread_pool(configured_threads != 0 ? configured_threads : usable_cores());
  }
  return *shared_pool;
}

void thread_pool::release_shared() {
  std::lock_guard<std::mutex> lock(shared_mu);
  delete shared_pool;
  shared_pool = nullptr;
}

}  // namespace natjoin

// The one scheduling mechanism of the engine: a fixed pool of worker
// threads that runs a job over numbered units of work.
//
// run(units, job) calls job(unit, worker) once for every unit in
// [0, units), on the pool's workers and on the calling thread, which takes
// part as worker 0. Units are handed out in increasing order, one at a
// time, so a unit is started only after every lower unit has been started:
// code that waits for an earlier unit's result (the ordered writer) always
// waits for a unit some running worker holds. `worker` is below size() and
// names the thread, for per-thread scratch space.
//
// A job that throws stops the hand-out of further units; run() waits for
// the units already started and then throws the first exception on the
// calling thread, so that out of memory on any worker ends the run as it
// would on one.
//
// Threads are started by the constructor and joined by the destructor,
// explicitly and by name. A thread that cannot be started (the system's
// limit, or memory) makes the pool smaller, never the run fail: a pool of
// one thread runs every unit on the caller, in order, and is the
// reference that the others are tested against.
#ifndef NATJOIN_UTIL_THREAD_POOL_H_
#define NATJOIN_UTIL_THREAD_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace natjoin {

// The cores this process may run on (its affinity where the system tells
// it, else the machine's), at least 1.
unsigned usable_cores();

class thread_pool {
 public:
  // A pool of `threads` workers, the calling thread included.
  // REQUIRES: threads >= 1.
  explicit thread_pool(unsigned threads);
  ~thread_pool();
  thread_pool(const thread_pool&) = delete;
  thread_pool& operator=(const thread_pool&) = delete;

  // Workers, the caller included: at most the number asked for.
  unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // Runs job(unit, worker) for every unit in [0, units) and waits for all
  // of them. REQUIRES: not called from inside a job of this pool.
  template <typename Job>
  void run(std::size_t units, const Job& job) {
    if (units == 0) return;
    if (units == 1 || workers_.empty()) {
      for (std::size_t u = 0; u < units; ++u) job(u, 0u);
      return;
    }
    const std::function<void(std::size_t, unsigned)> fn = std::cref(job);
    run_units(units, fn);
  }

  // A count of units that cuts n items into pieces of at least min_items,
  // about `per_worker` pieces per worker: small enough that a slow piece
  // does not hold the others up, large enough that handing one out costs
  // nothing beside its work.
  std::size_t units_for(std::size_t n, std::size_t min_items, std::size_t per_worker = 8) const;

  // The process-wide pool, of `threads` workers (0: one per usable core)
  // on its first use. configure() sets the count before that use.
  // release_shared() joins its threads and destroys it, at the end of a
  // run that ends normally (REQUIRES: no job of it running); a run that
  // ends otherwise (a signal's way out) leaves it to the system.
  static thread_pool& shared();
  static void configure(unsigned threads);
  static void release_shared();

 private:
  void run_units(std::size_t units, const std::function<void(std::size_t, unsigned)>& job);
  void worker_loop(unsigned worker);
  // Takes units of `job` until none is left or one failed. The job comes
  // from the caller, or as read under mu_ when the worker joined: job_
  // itself is cleared once the hand-out ends, while a worker may still be
  // about to run the last unit it took.
  void take_units(unsigned worker, const std::function<void(std::size_t, unsigned)>& job);

  std::mutex mu_;
  std::condition_variable wake_;      // workers: a job came, or the pool ends
  std::condition_variable finished_;  // the caller: a worker left the job
  std::vector<std::thread> workers_;
  // The job being run and its hand-out, set under mu_ by run_units().
  const std::function<void(std::size_t, unsigned)>* job_ = nullptr;
  std::size_t units_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;      // the first exception, under mu_
  std::uint64_t generation_ = 0;  // bumped for every job, under mu_
  unsigned busy_ = 0;             // workers inside the current job, under mu_
  bool ending_ = false;
};

}  // namespace natjoin

#endif  // NATJOIN_UTIL_THREAD_POOL_H_

#include "relational/index_ahead.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <type_traits>
#include <utility>

#include "relational/order.h"
#include "relational/plan.h"
#include "relational/row_filter.h"
#include "util/check.h"
#include "util/cores.h"

namespace natjoin {

// The indexes asked for ahead, each built by the one worker thread in the
// order asked. Once the join starts (close), the worker starts no further
// one: the join joins in the filling of those it has started, and builds
// the others itself, with the worker's help once it is free.
struct index_ahead::state {
  struct entry {
    row_list_view rows;
    std::vector<std::uint32_t> positions;
    std::size_t width = 0;
    bool started = false;
    bool splits = false;  // whether its filling will be shared (a job)
    bool done = false;    // built, or failed (built then empty)
    bool unwanted = false;  // drop it as soon as it is done
    // A large table's filling, which the join joins when it takes the
    // index before it is done; set once the worker has made it.
    std::unique_ptr<index_build> job;
    built_index built;
  };

  explicit state(std::size_t min_rows) : min_rows(min_rows) {}
  ~state() { stop(); }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu);
      closed = true;
      stopping = true;
      wake.notify_all();
    }
    // The worker keeps its failures to itself (see work()): join() has
    // nothing to throw, which matters as stop() runs during unwinding.
    worker.join();
    entries.clear();
    help.clear();
  }

  void request(row_list_view rows, const std::vector<std::uint32_t>& positions,
               std::size_t width) {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return;
    if (find(rows) != nullptr) return;  // a table is indexed ahead once at most
    entries.push_back(std::make_unique<entry>());
    entries.back()->rows = rows;
    entries.back()->positions = positions;
    entries.back()->width = width;
    start_locked();
    wake.notify_all();
  }

  void start() {
    std::lock_guard<std::mutex> lock(mu);
    if (!closed) start_locked();
  }
  // When no thread can be started, entries stay unstarted and the join
  // builds them.
  void start_locked() {
    if (!worker.running() && !worker_failed) worker_failed = !worker.start([this] { work(); });
  }

  void close() {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
    wake.notify_all();
  }

  built_index take(row_list_view rows, const std::vector<std::uint32_t>& positions,
                   std::size_t width) {
    std::unique_lock<std::mutex> lock(mu);
    NJ_CHECK(closed);
    entry* e = find(rows);
    if (e == nullptr) return {};
    if (e->positions != positions) {
      drop(e);
      return {};
    }
    built_index b;
    if (!e->started) {
      e->started = true;
      lock.unlock();
      b = build_helped(rows, positions, width);
      lock.lock();
    } else {
      // Started by the worker: help with its filling if it can take help,
      // then wait for it.
      wake.wait(lock, [e] { return e->done || e->job != nullptr || !e->splits; });
      if (!e->done && e->job != nullptr) {
        index_build* job = e->job.get();
        lock.unlock();
        job->work();
        lock.lock();
      }
      wake.wait(lock, [e] { return e->done; });
      b = std::move(e->built);
    }
    erase(e);
    if (b.index != nullptr) taken.fetch_add(1, std::memory_order_relaxed);
    return b;
  }

  bool started(row_list_view rows, const std::vector<std::uint32_t>& positions) {
    std::lock_guard<std::mutex> lock(mu);
    NJ_CHECK(closed);
    const entry* e = find(rows);
    return e != nullptr && e->started && e->positions == positions;
  }

  built_index build_helped(row_list_view rows, const std::vector<std::uint32_t>& positions,
                           std::size_t width, std::size_t probes = kProbesUnknown,
                           index_use use = index_use::any) {
    bool helper = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      NJ_CHECK(closed);
      helper = worker.running() && !stopping;
    }
    if (!helper || !worth_two_threads(rows.size())) {
      return build_index(rows, positions, width, probes, use);
    }
    // Shared, so that it stays while the worker is still leaving it.
    auto job = std::make_shared<index_build>(rows, positions, width, use, probes);
    {
      std::lock_guard<std::mutex> lock(mu);
      help.push_back(job);
      wake.notify_all();
    }
    job->work();
    return job->result(probes);
  }

  void discard() {
    std::lock_guard<std::mutex> lock(mu);
    for (const std::unique_ptr<entry>& e : entries) e->unwanted = true;
    std::erase_if(entries, [](const std::unique_ptr<entry>& e) { return e->done || !e->started; });
  }

  // The worker. An index it fails to build (out of memory) is left empty
  // for the join to build, which then meets the failure on its own thread
  // if it is real.
  void work() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      if (!help.empty()) {
        std::shared_ptr<index_build> job = std::move(help.front());
        help.pop_front();
        lock.unlock();
        job->work();
        job.reset();
        lock.lock();
        continue;
      }
      if (stopping) return;
      entry* e = nullptr;
      for (const std::unique_ptr<entry>& p : entries) {
        if (closed) break;
        if (!p->started) {
          e = p.get();
          break;
        }
      }
      if (e == nullptr) {
        wake.wait(lock);
        continue;
      }
      e->started = true;
      // The main thread is reading meanwhile: this thread fills the index
      // alone, and the join, should it need the index before it is done,
      // joins in.
      e->splits = worth_two_threads(e->rows.size());
      lock.unlock();
      built_index b;
      try {
        if (e->splits) {
          std::unique_ptr<index_build> job;
          try {
            job = std::make_unique<index_build>(e->rows, e->positions, e->width);
          } catch (...) {
            // No job to join: the join waits for done instead.
            lock.lock();
            e->splits = false;
            wake.notify_all();
            lock.unlock();
            throw;
          }
          index_build* work = job.get();
          lock.lock();
          e->job = std::move(job);
          wake.notify_all();
          lock.unlock();
          work->work();
          b = work->result();
        } else {
          b = build_index(e->rows, e->positions, e->width);
        }
      } catch (...) {
        b = built_index();
      }
      lock.lock();
      e->built = std::move(b);
      e->done = true;
      if (e->unwanted) erase(e);
      wake.notify_all();
    }
  }

  entry* find(row_list_view rows) {
    for (const std::unique_ptr<entry>& e : entries) {
      if (e->rows == rows) return e.get();
    }
    return nullptr;
  }
  void drop(entry* e) {
    if (e->done || !e->started) {
      erase(e);
    } else {
      e->unwanted = true;
    }
  }
  void erase(entry* e) {
    std::erase_if(entries, [e](const std::unique_ptr<entry>& p) { return p.get() == e; });
  }

  const std::size_t min_rows;
  std::mutex mu;
  std::condition_variable wake;
  std::vector<std::unique_ptr<entry>> entries;  // guarded by mu
  bool closed = false;                          // guarded by mu
  bool stopping = false;                        // guarded by mu
  bool worker_failed = false;                   // guarded by mu: no thread to be had
  // Indexes the join builds, which the worker joins once free; guarded by mu.
  std::deque<std::shared_ptr<index_build>> help;
  helper_thread worker;
  std::atomic<std::size_t> taken{0};
};

index_ahead::index_ahead(std::size_t min_rows)
    : state_(std::make_unique<state>(std::max<std::size_t>(min_rows, 1))) {}

index_ahead::~index_ahead() = default;

namespace {

// Whether the join will likely filter a right operand of `bytes` bytes at
// step st, by the rule's own ratio taken over bytes rather than rows: its
// index would then be built over the rows the filter keeps, and one built
// ahead over all rows would be work (and memory) thrown away. The rows of
// the header's table are still to come, within rest_bytes.
bool likely_filtered(const std::vector<const table*>& order, const chain_plan::step& st,
                     const table* header, std::size_t rest_bytes, std::size_t bytes) {
  const std::size_t ratio = filter_rule().source_ratio;
  if (rest_bytes == 0 || ratio == 0) return false;
  std::vector<std::uint32_t> sources;
  for (const value_ref& v : st.probe) {
    if (std::find(sources.begin(), sources.end(), v.table) == sources.end()) {
      sources.push_back(v.table);
    }
  }
  std::size_t source_bytes = 0;
  for (std::uint32_t t : sources) {
    source_bytes += order[t] == header ? rest_bytes : order[t]->rows.byte_size();
  }
  return source_bytes <= bytes / ratio;
}

}  // namespace

// A selection that grows moves its tables: were they copied instead, the
// rows being indexed ahead would go.
static_assert(std::is_nothrow_move_constructible_v<table>);

void index_ahead::expect(const std::vector<table>& read, const table& header,
                         std::size_t rest_bytes) {
  NJ_CHECK(!state_->stopping);
  // Planning takes time quadratic in the tables: a long selection is left
  // to the join.
  constexpr std::size_t kMaxTables = 16;
  if (read.empty() || read.size() >= kMaxTables) return;
  std::vector<const table*> order;
  for (const table& t : read) order.push_back(&t);
  order.push_back(&header);
  sort_tables(order);
  chain_plan plan;
  if (plan_chain(order, &plan)) return;
  for (std::size_t s = 1; s < order.size(); ++s) {
    const table* t = order[s];
    const std::vector<std::uint32_t>& build = plan.steps[s - 1].build;
    if (t == &header || build.empty()) continue;
    if (t->rows.size() < state_->min_rows || t->rows.size() >= kNoRow) continue;
    if (likely_filtered(order, plan.steps[s - 1], &header, rest_bytes, t->rows.byte_size())) {
      continue;
    }
    state_->request(t->rows.view(), build, t->descs.size());
  }
}

void index_ahead::start() {
  NJ_CHECK(!state_->stopping);
  state_->start();
}

void index_ahead::close() { state_->close(); }

bool index_ahead::started(row_list_view rows, const std::vector<std::uint32_t>& positions) {
  return state_->started(rows, positions);
}

built_index index_ahead::take(row_list_view rows, const std::vector<std::uint32_t>& positions,
                              std::size_t width) {
  return state_->take(rows, positions, width);
}

built_index index_ahead::build_helped(row_list_view rows,
                                      const std::vector<std::uint32_t>& positions,
                                      std::size_t width, std::size_t probes,
                                      index_use use) {
  return state_->build_helped(rows, positions, width, probes, use);
}

void index_ahead::discard() { state_->discard(); }

void index_ahead::stop() { state_->stop(); }

std::size_t index_ahead::taken() const { return state_->taken.load(std::memory_order_relaxed); }

}  // namespace natjoin

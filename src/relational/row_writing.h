// Writing a chain's result rows as lines, on every worker of the pool, in
// the result's order: the join's output side. Only the files that write
// result rows include it (result_writer.cc, csv_result_rows.cc).
//
// A format is a value with
//   std::size_t room(const chain_run::walker&, const chain_plan&, std::string_view line_end);
//   char* render(const chain_run::walker&, const chain_plan&, std::string_view line_end, char* p);
// where render writes the current tuple's row with its line end at p and
// returns its end, in at most room() bytes.
//
// Each worker walks units (chain_run.h) into a buffer of its own. A unit's
// lines go to the output only after every earlier unit's lines: the worker
// of the unit whose turn it is writes its lines out as they come and never
// waits; the others fill their buffers up to kAheadBytes and then wait for
// their turn. The pool hands units out in order, so the unit whose turn it
// is always has a running worker: the run always progresses, and memory
// stays one buffer per worker whatever the result's size. The output is
// byte for byte the one-worker output. A worker that fails (out of memory)
// stops the others, and its exception reaches the caller.
#ifndef NATJOIN_RELATIONAL_ROW_WRITING_H_
#define NATJOIN_RELATIONAL_ROW_WRITING_H_

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "relational/chain_run.h"
#include "text/output.h"
#include "util/pod_buffer.h"
#include "util/thread_pool.h"

namespace natjoin::row_writing {

// The bytes of the current tuple's values in the result.
inline std::size_t tuple_bytes(const chain_run::walker& walk, const chain_plan& plan) {
  std::size_t bytes = 0;
  for (value_ref v : plan.layout) bytes += walk.value(v).size();
  return bytes;
}

template <typename Format>
void write_rows(const chain_run& run, thread_pool& pool, output& out, const Format& format) {
  // A worker's lines go out in pieces of this size when it is its turn,
  // and it formats ahead up to kAheadBytes when it is not: with 15 workers
  // that is under 4 MB in all.
  constexpr std::size_t kFlushBytes = 64 << 10;
  constexpr std::size_t kAheadBytes = 192 << 10;
  const std::string_view line_end = out.line_end();
  const chain_plan& plan = run.plan();
  const std::vector<chain_run::unit>& units = run.units();

  struct worker_state {
    explicit worker_state(const chain_run& r) : walk(r) {}
    chain_run::walker walk;
    pod_buffer<char> buf;
  };
  std::vector<std::unique_ptr<worker_state>> states(pool.size());
  std::mutex mu;
  // One per worker, so that a turn wakes only the worker it is for.
  std::vector<std::condition_variable> turn_changed(pool.size());
  // Under mu: the worker waiting for unit `waiting_unit[w]`, per worker w.
  constexpr std::size_t kNotWaiting = static_cast<std::size_t>(-1);
  std::vector<std::size_t> waiting_unit(pool.size(), kNotWaiting);
  auto wake_all = [&] {
    for (std::condition_variable& cv : turn_changed) cv.notify_all();
  };
  // Under mu: wakes the worker waiting for unit u, if one is.
  auto wake_for = [&](std::size_t u) {
    for (std::size_t w = 0; w < waiting_unit.size(); ++w) {
      if (waiting_unit[w] == u) turn_changed[w].notify_one();
    }
  };
  // The unit whose lines may go out: stored under mu, after its lines.
  std::atomic<std::size_t> turn{0};
  // A worker failed: the others stop at their next flush. Stored under mu.
  std::atomic<bool> abandoned{false};

  auto work = [&](std::size_t u, unsigned worker) {
    // The buffer grows to what the worker's units need, up to about
    // kAheadBytes: a small result takes little.
    if (!states[worker]) states[worker] = std::make_unique<worker_state>(run);
    worker_state& st = *states[worker];
    pod_buffer<char>& buf = st.buf;
    buf.clear();
    bool my_turn = false;
    // Writes the buffer out if it is the unit's turn; otherwise waits for
    // the turn when `wait`, or leaves the buffer as it is. False when
    // another worker failed.
    auto flush = [&](bool wait) {
      if (!my_turn) {
        if (turn.load(std::memory_order_acquire) != u) {
          if (!wait) return !abandoned.load(std::memory_order_relaxed);
          std::unique_lock<std::mutex> lock(mu);
          waiting_unit[worker] = u;
          turn_changed[worker].wait(lock, [&] {
            return turn.load(std::memory_order_acquire) == u ||
                   abandoned.load(std::memory_order_relaxed);
          });
          waiting_unit[worker] = kNotWaiting;
          if (abandoned.load(std::memory_order_relaxed)) return false;
        }
        my_turn = true;
      }
      out.write_lines(buf.data(), buf.size());
      buf.clear();
      return true;
    };
    bool going = !abandoned.load(std::memory_order_relaxed);
    if (going) {
      st.walk.run(units[u], [&] {
        char* p = buf.extend(format.room(st.walk, plan, line_end));
        buf.commit(static_cast<std::size_t>(format.render(st.walk, plan, line_end, p) - p));
        if (buf.size() >= kFlushBytes) going = flush(buf.size() >= kAheadBytes);
        return going && !out.failed();
      });
    }
    if (going && !out.failed()) going = flush(true);
    if (!going || out.failed()) {
      // Nothing further goes out: the workers waiting for a turn stop.
      std::lock_guard<std::mutex> lock(mu);
      abandoned.store(true, std::memory_order_relaxed);
      wake_all();
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    turn.store(u + 1, std::memory_order_release);
    wake_for(u + 1);
  };
  pool.run(units.size(), [&](std::size_t u, unsigned worker) {
    try {
      work(u, worker);
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mu);
        abandoned.store(true, std::memory_order_relaxed);
        wake_all();
      }
      throw;
    }
  });
}

}  // namespace natjoin::row_writing

#endif  // NATJOIN_RELATIONAL_ROW_WRITING_H_

// The engine under result_writer.h's row writing, shared by its row
// formats: the walk over the chain, on one core or two, handing each result
// row to a format that says how much room the row may take and renders it.
// Only the files that write result rows include it.
//
// A format is a value with
//   std::size_t room(const Walk&, const chain_plan&, std::string_view line_end);
//   char* render(const Walk&, const chain_plan&, std::string_view line_end, char* p);
// where render writes the current tuple's row with its line end at p and
// returns its end, in at most room() bytes.
//
// Each format instantiates the walk in a file of its own (result_writer.cc,
// csv_result_rows.cc): in one file together, the compiler's inlining budget
// for the file ran out and the text rows' walk lost its inlined decoding,
// a sixth more instructions on cross (bench/RESULTS.md).
#ifndef NATJOIN_RELATIONAL_ROW_WRITING_H_
#define NATJOIN_RELATIONAL_ROW_WRITING_H_

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "model/table.h"
#include "relational/chain_setup.h"
#include "relational/partner_list.h"
#include "relational/partner_walk.h"
#include "relational/walk.h"
#include "text/output.h"
#include "util/check.h"
#include "util/cores.h"
#include "util/pod_buffer.h"

namespace natjoin::row_writing {

// From this many rows in the tables together, and two units of table 0's
// rows, both cores format result rows: a small table 0 may still lead a
// large result, as in a cross product.
constexpr std::size_t kTwoCoreRows = 4096;
// Table 0's rows are cut into units of at least this many rows.
constexpr std::size_t kMinUnitRows = 16;

// The text bytes a result row of the walk's current tuple may take, with
// its line end: an upper bound.
template <typename Walk>
std::size_t row_room(const Walk& walk, const chain_plan& plan, std::string_view line_end) {
  return walk.tuple_bytes() + plan.layout.size() + line_end.size();
}

// Both cores format result rows: the rows of table 0 are cut into units,
// the two workers take units in turn and format each into a buffer of their
// own, and a unit's lines go to the output only when every earlier unit's
// lines have gone, so the output is exactly the one-worker output. The
// worker of the unit whose turn it is writes its lines out as they come and
// never waits; the other formats ahead until its buffer holds kAheadBytes,
// and only then waits for its turn. The two always make progress, and
// memory stays a buffer per worker whatever the result's size. When the
// second thread cannot be started, the first takes every unit in turn. A
// worker that fails (out of memory) stops the other, and its exception
// reaches the caller.
// make_walk() makes a walk (batched_walk.h, partner_walk.h) over table
// 0's rows0 rows, one per worker.
template <typename Rows, typename MakeWalk>
void write_rows_on_two_cores(const chain_plan& plan, std::size_t rows0, output& out, Rows rows,
                             const MakeWalk& make_walk) {
  constexpr std::size_t kFlushBytes = 256 << 10;
  // A buffer takes one 2 MiB page; a unit's lines mostly fit in it.
  constexpr std::size_t kBufferBytes = 2 << 20;
  constexpr std::size_t kAheadBytes = kBufferBytes - kFlushBytes;
  const std::string_view line_end = out.line_end();
  const std::size_t unit = std::max<std::size_t>(kMinUnitRows, rows0 / 256);
  const std::size_t units = (rows0 + unit - 1) / unit;
  std::atomic<std::size_t> next_unit{0};
  std::mutex mu;
  std::condition_variable turn_changed;
  // The unit whose lines may go out: stored under mu, after its lines.
  std::atomic<std::size_t> turn{0};
  // A worker failed: the other stops at its next flush. Stored under mu.
  std::atomic<bool> abandoned{false};

  auto work = [&] {
    auto walk = make_walk();
    pod_buffer<char> buf;
    buf.reserve(kBufferBytes);
    for (;;) {
      const std::size_t u = next_unit.fetch_add(1);
      if (u >= units || abandoned.load(std::memory_order_relaxed)) return;
      bool my_turn = false;
      // Writes the buffer out if it is the unit's turn; otherwise waits for
      // the turn when `wait`, or leaves the buffer as it is. False when the
      // other worker failed.
      auto flush = [&](bool wait) {
        if (!my_turn) {
          if (turn.load(std::memory_order_acquire) != u) {
            if (!wait) return !abandoned.load(std::memory_order_relaxed);
            std::unique_lock<std::mutex> lock(mu);
            turn_changed.wait(lock, [&] {
              return turn.load(std::memory_order_acquire) == u ||
                     abandoned.load(std::memory_order_relaxed);
            });
            if (abandoned.load(std::memory_order_relaxed)) return false;
          }
          my_turn = true;
        }
        out.write_lines(buf.data(), buf.size());
        buf.clear();
        return true;
      };
      bool going = true;
      walk.run(u * unit, std::min(rows0, (u + 1) * unit), [&] {
        char* p = buf.extend(rows.room(walk, plan, line_end));
        buf.commit(static_cast<std::size_t>(rows.render(walk, plan, line_end, p) - p));
        if (buf.size() >= kFlushBytes) going = flush(buf.size() >= kAheadBytes);
        return going && !out.failed();
      });
      if (!going || !flush(true)) return;
      {
        std::lock_guard<std::mutex> lock(mu);
        turn.store(u + 1, std::memory_order_release);
      }
      turn_changed.notify_all();
    }
  };
  auto worker = [&] {
    try {
      work();
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mu);
        abandoned.store(true, std::memory_order_relaxed);
      }
      turn_changed.notify_all();
      throw;
    }
  };
  helper_thread second;
  second.start(worker);
  worker();
  second.join();
}

// Writes the walk's current tuple as a result row straight to the output,
// on one core; false once the output has failed.
template <typename Walk, typename Rows>
bool write_row(const Walk& walk, const chain_plan& plan, output& out, Rows format) {
  const std::string_view line_end = out.line_end();
  char* p = out.reserve(format.room(walk, plan, line_end));
  out.commit_line(format.render(walk, plan, line_end, p));
  return !out.failed();
}

// Whether a chain of `rows` rows in all, led by table 0's rows0, is worth
// both cores' formatting.
inline bool worth_two_writers(std::size_t rows0, std::size_t rows) {
  return rows0 >= 2 * kMinUnitRows && rows >= kTwoCoreRows && has_two_cores();
}

// write_rows() for a join of two tables on a key of one value where a
// partner list pays (partner_list.h) and can be made: false, having
// written nothing, where not. A right operand that the worker has started
// to index ahead is left to that index.
template <typename Rows>
bool write_by_partners(const std::vector<const table*>& tables, const chain_plan& plan,
                       output& out, index_ahead* ahead, Rows format) {
  if (!partner_list::suits(tables, plan)) return false;
  if (ahead != nullptr) {
    ahead->close();
    if (ahead->started(tables[1]->rows.view(), plan.steps[0].build)) return false;
  }
  std::unique_ptr<partner_list> list = partner_list::build_for(tables, plan);
  if (list == nullptr) return false;
  if (ahead != nullptr) ahead->discard();
  const std::size_t lefts = tables[0]->rows.size();
  const auto make_walk = [&] { return partner_walk(*list, tables, plan); };
  if (worth_two_writers(lefts, lefts + tables[1]->rows.size())) {
    write_rows_on_two_cores(plan, lefts, out, format, make_walk);
    return true;
  }
  partner_walk walk = make_walk();
  walk.run(0, lefts, [&] { return write_row(walk, plan, out, format); });
  return true;
}

// write_chain_rows() through the format `format`: on two cores where the
// chain is large enough and the machine has them, else on one.
template <typename Rows>
void write_rows(const std::vector<const table*>& tables, const chain_plan& plan, output& out,
                index_ahead* ahead, const filter_rule& rule, Rows format) {
  if (write_by_partners(tables, plan, out, ahead, format)) return;
  std::size_t rows = 0;
  for (const table* t : tables) rows += t->rows.size();
  if (tables.size() <= kMaxBatchedChain && chain_setup::fits_row_numbers(tables) &&
      worth_two_writers(tables[0]->rows.size(), rows)) {
    chain_setup setup(tables, plan, ahead, rule);
    write_rows_on_two_cores(plan, tables[0]->rows.size(), out, format,
                            [&setup] { return batched_walk(setup); });
    return;
  }
  run_chain(tables, plan, ahead, rule,
            [&](const auto& walk) { return write_row(walk, plan, out, format); });
}

}  // namespace natjoin::row_writing

#endif  // NATJOIN_RELATIONAL_ROW_WRITING_H_

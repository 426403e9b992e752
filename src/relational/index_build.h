// Building the index of one right operand, on one thread or two.
//
// build_index() is the whole job: a large table's index is filled by this
// thread and a helper thread (when two cores and a thread are to be had),
// a small one's by this thread alone; then, where keys repeat, the rows are
// regrouped by key.
//
// index_build is the two-thread fill as an object that several threads can
// join: first the rows are hashed, a block of rows at a time, each block by
// whichever thread takes it; then each half of the slots is filled by one
// thread from those hashes. A thread may join at any point, or never: the
// one that started it then does all the work. Hashing is most of the work,
// so it is split by rows; filling both halves would otherwise mean each
// thread hashing every row.
#ifndef NATJOIN_RELATIONAL_INDEX_BUILD_H_
#define NATJOIN_RELATIONAL_INDEX_BUILD_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "model/table.h"
#include "relational/key_index.h"
#include "util/distinct_sketch.h"
#include "util/page_prefill.h"
#include "util/pod_buffer.h"

namespace natjoin {

// An index and, where its keys repeat, its table's rows regrouped by key
// (the index then refers to those). Empty when not built.
struct built_index {
  std::unique_ptr<key_index> index;
  std::unique_ptr<row_list> grouped;
};

// The probes an index will take: unknown, or about how many.
constexpr std::size_t kProbesUnknown = static_cast<std::size_t>(-1);

// Whether a filled index's rows are worth regrouping by key: each key has
// two rows or more on average, and the probes (when known) are more than
// twice the keys. A probe reads all rows of its key; regrouping reads each
// row once, out of order, and copies it, which pays only where the rows of
// a key are read again and again. With each key probed about once (a table
// of distinct keys probing a table whose keys repeat), regrouping costs
// more time than it saves and doubles the table's memory
// (bench/SHAPES.md, zipf).
bool worth_regrouping(const key_index& index, std::size_t rows, std::size_t probes);

// Whether a filled index's row numbers are worth listing by key
// (key_index::list_rows): its rows lie scattered, four or more to a key
// on average, so that a walk along the links would wait on one link after
// another for most of them (bench/SHAPES.md, zipf).
bool worth_listing(const key_index& index, std::size_t rows);

// A filled index made ready for probing: where worth_regrouping(), every
// probe reads several rows of one key, so the rows are regrouped to lie
// side by side, and a probe costs one trip to memory rather than one per
// row. REQUIRES: index filled over rows.
built_index group_repeated_keys(std::unique_ptr<key_index> index, row_list_view rows,
                                std::size_t probes = kProbesUnknown);

// Whether an index of `rows` rows is worth two threads' work: from
// kTwoThreadRows rows up to kMaxTwoThreadRows (the shared hash array keeps
// 32 bits a row, which pick the slot in a table of up to 2^32 slots), on a
// machine with two cores.
bool worth_two_threads(std::size_t rows);

// What an index is for: the last table of a join, which alone the walk
// reads from a list of its rows by key (key_index::list_rows), or any
// other.
enum class index_use { any, last };

// Builds the index of rows on positions (see key_index), on two threads
// when worth_two_threads(rows.size()), for about `probes` probes. Throws
// std::bad_alloc when memory runs out, on whichever thread it ran out.
built_index build_index(row_list_view rows, const std::vector<std::uint32_t>& positions,
                        std::size_t width, std::size_t probes = kProbesUnknown,
                        index_use use = index_use::any);

class index_build {
 public:
  // The index of the last table, for about `probes` probes, is listed by
  // the build itself where the estimate of its keys says that listing
  // will pay and regrouping will not (key_index::list_by_slot).
  index_build(row_list_view rows, const std::vector<std::uint32_t>& positions,
              std::size_t width, index_use use = index_use::any,
              std::size_t probes = kProbesUnknown);

  // Does the work left, beside any other thread doing the same; returns
  // once the index is complete, or once a thread's part of the work failed
  // (result() then throws its exception). Never throws.
  void work();

  // The complete index, for about `probes` probes. Call once.
  // REQUIRES: work() has returned on this thread.
  built_index result(std::size_t probes = kProbesUnknown);

 private:
  static constexpr std::size_t kBlockRows = 1 << 15;

  void work_or_throw();
  // Whether the work is over, done or failed. Under mu_.
  bool over() const { return index_done_ || error_ != nullptr; }

  const row_list_view rows_;
  const index_use use_;
  const std::size_t probes_;
  std::unique_ptr<key_index> index_;
  pod_buffer<std::uint32_t> hashes_;  // every row's hash's upper half
  std::size_t blocks_ = 0;
  std::atomic<std::size_t> next_block_{0};
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t blocks_done_ = 0;  // guarded by mu_, like the rest
  distinct_sketch keys_seen_;    // of the blocks done
  bool short_row_ = false;  // a row lacks values: handles must be row numbers
  int next_half_ = 0;
  int halves_done_ = 0;
  bool fits_ = true;
  bool by_row_ = false;      // a half met a repeated key with positions for handles
  std::size_t keys_ = 0;
  bool index_done_ = false;  // the last half is in and the index finished
  std::exception_ptr error_;  // the first failure of any thread
  bool taken_ = false;
  // The hashes' pages, then the fill's, asked for ahead of their writers.
  // Last, so that its helpers stop before the memory they ask for goes.
  page_prefill prefill_;
};

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_INDEX_BUILD_H_

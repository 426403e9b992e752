#include "relational/index_build.h"

#include <algorithm>
#include <utility>

#include "util/check.h"
#include "util/cores.h"
#include "util/distinct_sketch.h"

namespace natjoin {

namespace {
// From this many rows on, two threads build a table's index, up to
// kMaxTwoThreadRows. Guarded by BM_IndexFill in bench/index_bench.cc.
constexpr std::size_t kTwoThreadRows = 1 << 16;
constexpr std::size_t kMaxTwoThreadRows = std::size_t{1} << 31;

// The rules of worth_regrouping() and worth_listing(), for a count or an
// estimate of the keys.
bool regrouping_pays(std::size_t keys, std::size_t rows, std::size_t probes) {
  if (keys * 2 > rows) return false;
  return probes == kProbesUnknown || probes > 2 * keys;
}

bool listing_pays(std::size_t keys, std::size_t rows) {
  return rows < key_index::kLastListed && keys * 4 <= rows;
}
}  // namespace

bool worth_regrouping(const key_index& index, std::size_t rows, std::size_t probes) {
  if (index.keys_unique() || index.listed()) return false;
  return regrouping_pays(index.distinct_keys(), rows, probes);
}

bool worth_listing(const key_index& index, std::size_t rows) {
  return index.scattered() && listing_pays(index.distinct_keys(), rows);
}

built_index group_repeated_keys(std::unique_ptr<key_index> index, row_list_view rows,
                                std::size_t probes) {
  built_index b;
  b.index = std::move(index);
  // The memory kept for a listing goes where none will be.
  if (!worth_listing(*b.index, rows.size())) b.index->drop_room();
  if (worth_regrouping(*b.index, rows.size(), probes)) {
    // Regrouped rows are not listed: the room goes before the copy.
    b.index->drop_room();
    b.grouped = std::make_unique<row_list>();
    b.index->regroup(b.grouped.get());
  }
  return b;
}

bool worth_two_threads(std::size_t rows) {
  return rows >= kTwoThreadRows && rows <= kMaxTwoThreadRows && has_two_cores();
}

built_index build_index(row_list_view rows, const std::vector<std::uint32_t>& positions,
                        std::size_t width, std::size_t probes, index_use use) {
  if (worth_two_threads(rows.size())) {
    index_build job(rows, positions, width, use, probes);
    helper_thread helper;
    helper.start([&job] { job.work(); });
    job.work();
    helper.join();
    return job.result(probes);
  }
  auto index = std::make_unique<key_index>(rows, positions, width);
  index->fill();
  return group_repeated_keys(std::move(index), rows, probes);
}

index_build::index_build(row_list_view rows, const std::vector<std::uint32_t>& positions,
                         std::size_t width, index_use use, std::size_t probes)
    : rows_(rows),
      use_(use),
      probes_(probes),
      index_(std::make_unique<key_index>(rows, positions, width)) {
  index_->split_halves();
  hashes_.resize(rows.size());
  blocks_ = (rows.size() + kBlockRows - 1) / kBlockRows;
  // Hashed from the front: asked for from the end.
  prefill_.add(hashes_.data(), hashes_.size() * sizeof(std::uint32_t));
}

void index_build::work() {
  try {
    work_or_throw();
  } catch (...) {
    // The other thread may wait for this one's part: it learns of the
    // failure and returns, and result() throws it.
    std::lock_guard<std::mutex> lock(mu_);
    if (error_ == nullptr) error_ = std::current_exception();
    changed_.notify_all();
  }
}

void index_build::work_or_throw() {
  for (;;) {
    const std::size_t b = next_block_.fetch_add(1);
    if (b >= blocks_) break;
    const std::size_t lo = b * kBlockRows;
    const std::size_t hi = std::min(rows_.size(), (b + 1) * kBlockRows);
    const bool wide = index_->hash_rows(lo, hi, hashes_.data());
    distinct_sketch block;
    for (std::size_t r = lo; r < hi; ++r) block.add(hashes_[r]);
    std::lock_guard<std::mutex> lock(mu_);
    short_row_ = short_row_ || !wide;
    keys_seen_.merge(block);
    if (++blocks_done_ == blocks_) {
      // The last block is in, and no half is filled yet: the slots are
      // sized for twice the keys estimated, and a short row turns the
      // handles into row numbers. Not later: a thread that joins late may
      // find the index complete and already taken. Twice: the estimate
      // errs by a few percent, a half then never runs full even when every
      // key falls in it, and the slots stay at most 3/8 taken, where
      // probes for absent keys stay short (sized for an eighth more than
      // the keys, zipf's walk was about 5% slower).
      const auto keys = static_cast<std::size_t>(keys_seen_.estimate());
      index_->size_for_keys(keys * 2);
      // Where two rows or more share a key on average, positions could
      // not stay handles past the first repeated key.
      const bool repeats = keys * 2 <= rows_.size();
      if ((short_row_ || repeats) && index_->positional()) index_->by_row_numbers();
      if (!short_row_) index_->set_rows_wide();
      // The last table's rows, if they will be listed, are listed from
      // the slots the fill records.
      if (use_ == index_use::last && !index_->positional() &&
          listing_pays(keys, rows_.size()) && !regrouping_pays(keys, rows_.size(), probes_)) {
        index_->record_slots();
      }
      prefill_.drop_pending();
      // The links only where most rows will write theirs.
      index_->for_fill_memory(repeats,
                              [this](void* p, std::size_t bytes) { prefill_.add(p, bytes); });
      changed_.notify_all();
    }
  }
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return blocks_done_ == blocks_ || error_ != nullptr; });
  while (!over()) {
    if (next_half_ >= 2) {
      changed_.wait(lock, [this] { return over() || next_half_ < 2; });
      continue;
    }
    const int half = next_half_++;
    lock.unlock();
    std::size_t keys = 0;
    const key_index::part filled =
        index_->insert_part(half * index_->part_size(), hashes_.data(), &keys);
    lock.lock();
    fits_ = fits_ && filled != key_index::part::full;
    by_row_ = by_row_ || filled == key_index::part::by_row;
    keys_ += keys;
    if (++halves_done_ < 2) continue;
    if (by_row_) {
      // A key repeats: both halves again, with row numbers, in slots
      // mapped afresh.
      prefill_.drop_pending();
      index_->by_row_numbers();
      by_row_ = false;
      fits_ = true;
      keys_ = 0;
      halves_done_ = 0;
      next_half_ = 0;
      changed_.notify_all();
      continue;
    }
    // The last half is in: the index is complete, or filled again as one
    // if a half ran full.
    lock.unlock();
    // What is left to ask for is written already, or goes with a refill.
    prefill_.drop_pending();
    if (fits_) {
      index_->finish(keys_);
    } else {
      index_->refill(hashes_.data());
    }
    // The hashes' pages, touched already, serve a listing of the rows
    // (result() drops what was kept where none will be).
    if (index_->slots_recorded()) {
      index_->keep_room(std::move(hashes_));
      index_->list_by_slot(true);
    } else if (worth_listing(*index_, rows_.size())) {
      index_->keep_room(std::move(hashes_));
    }
    hashes_ = pod_buffer<std::uint32_t>();
    lock.lock();
    index_done_ = true;
    changed_.notify_all();
  }
}

built_index index_build::result(std::size_t probes) {
  std::unique_lock<std::mutex> lock(mu_);
  NJ_CHECK(over() && !taken_);
  taken_ = true;
  if (error_ != nullptr) std::rethrow_exception(error_);
  lock.unlock();
  return group_repeated_keys(std::move(index_), rows_, probes);
}

}  // namespace natjoin

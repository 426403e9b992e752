#include "relational/read_sieve.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "relational/order.h"
#include "relational/plan.h"
#include "relational/row_filter.h"
#include "util/check.h"
#include "util/cores.h"
#include "util/pod_buffer.h"

namespace natjoin {

bool strictly_ascending(const std::vector<rec_desc>& descs) {
  for (std::size_t i = 1; i < descs.size(); ++i) {
    if (!(descs[i - 1].name < descs[i].name)) return false;
  }
  return true;
}

namespace {

// Sifts each batch on a helper thread while the reader stores the next
// one, or in sift() itself when no helper thread could be started.
class match_sieve : public row_sieve {
 public:
  match_sieve(std::vector<row_list_view> sources, chain_plan::step step, row_list* rows,
              std::size_t start_rows, double max_kept)
      : sources_(std::move(sources)),
        step_(std::move(step)),
        rows_(rows),
        start_rows_(start_rows),
        max_kept_(max_kept) {
    if (has_two_cores()) {
      threaded_ = helper_.start([this] { work(); });
    }
  }

  // After finish(), or while the reader unwinds from an exception of its
  // own: the helper ends after its batch, and helper_, which goes first,
  // joins it (dropping anything it threw).
  ~match_sieve() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    changed_.notify_all();
  }

  bool sift(row_list* batch) override {
    if (!threaded_) {
      take(*batch);
      batch->clear();
      return !stopped_;
    }
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return !busy_ || failed_; });
    if (failed_) {
      lock.unlock();
      stop();  // throws what the helper threw
    }
    std::swap(pending_, *batch);  // the batch the helper is done with comes back
    batch->clear();
    busy_ = true;
    const bool go_on = !stopped_;
    lock.unlock();
    changed_.notify_all();
    return go_on;
  }

  std::size_t finish() override {
    stop();
    return dropped_;
  }

 private:
  // Waits for the helper to finish its batch and end, and throws what it
  // threw, if it did.
  void stop() {
    if (!threaded_) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    changed_.notify_all();
    threaded_ = false;
    helper_.join();
  }

  void work() {
    try {
      for (;;) {
        std::unique_lock<std::mutex> lock(mu_);
        changed_.wait(lock, [this] { return busy_ || quit_; });
        if (!busy_) return;  // quit, nothing pending
        lock.unlock();
        take(pending_);
        lock.lock();
        busy_ = false;
        lock.unlock();
        changed_.notify_all();
      }
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        failed_ = true;
        busy_ = false;
      }
      changed_.notify_all();
      throw;
    }
  }

  // Appends the rows of b that can match to rows_ (all of them before
  // sifting starts and once it has stopped).
  void take(const row_list& b) {
    const std::size_t n = b.size();
    if (n == 0) return;
    if (!stopped_ && !sets_ && seen_ + n >= start_rows_) {
      sets_ = std::make_unique<key_sets>(sources_, step_);
    }
    if (stopped_ || !sets_) {
      rows_->append(b.view());
      seen_ += n;
      return;
    }
    kept_.clear();
    std::size_t lo = 0;
    if (seen_ == 0) {
      kept_.push_back(0);  // the first row stays, for the warnings that quote it
      lo = 1;
    }
    sets_->keep(b.view(), lo, n, 0, &kept_);
    seen_ += n;
    if (first_) {
      first_ = false;
      if (static_cast<double>(kept_.size()) > max_kept_ * static_cast<double>(n)) {
        stopped_ = true;
        rows_->append(b.view());
        return;
      }
    }
    for (std::size_t i = 0; i < kept_.size(); ++i) rows_->push_back(b[kept_[i]]);
    dropped_ += n - kept_.size();
  }

  std::vector<row_list_view> sources_;
  chain_plan::step step_;
  row_list* rows_;
  std::size_t start_rows_;
  double max_kept_;
  // Touched by whoever runs take(): the helper, or sift() without one.
  std::unique_ptr<key_sets> sets_;  // filled when sifting starts
  pod_buffer<std::uint32_t> kept_;
  std::size_t seen_ = 0;
  std::size_t dropped_ = 0;
  bool first_ = true;
  bool stopped_ = false;  // read by sift() under mu_, once the helper is idle

  bool threaded_ = false;
  std::mutex mu_;
  std::condition_variable changed_;
  row_list pending_;  // the batch the helper sifts
  bool busy_ = false;
  bool quit_ = false;
  bool failed_ = false;
  helper_thread helper_;  // last: it goes first, before what the helper uses
};

}  // namespace

std::unique_ptr<row_sieve> sieve_for(const std::vector<table>& read, const table& header,
                                     row_list* rows, std::size_t rest_bytes,
                                     const filter_rule& rule,
                                     const std::vector<const table*>& later) {
  if (!rule.enabled || !strictly_ascending(header.descs)) return nullptr;
  std::vector<const table*> vouching;
  for (const table& a : read) {
    if (strictly_ascending(a.descs) && compare_desc(a.descs, header.descs) < 0) {
      vouching.push_back(&a);
    }
  }
  for (const table* a : later) {
    if (strictly_ascending(a->descs)) vouching.push_back(a);
  }
  // For each of the header's names, the smallest table that vouches for it:
  // its index in `vouching` and the name's position there.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> source(header.descs.size(), kNone);
  std::vector<std::uint32_t> source_pos(header.descs.size(), 0);
  for (std::size_t t = 0; t < vouching.size(); ++t) {
    const table& a = *vouching[t];
    std::size_t i = 0, j = 0;
    while (i < a.descs.size() && j < header.descs.size()) {
      if (a.descs[i].name < header.descs[j].name) {
        ++i;
      } else if (header.descs[j].name < a.descs[i].name) {
        ++j;
      } else {
        if (source[j] == kNone || a.rows.size() < vouching[source[j]]->rows.size()) {
          source[j] = t;
          source_pos[j] = static_cast<std::uint32_t>(i);
        }
        ++i;
        ++j;
      }
    }
  }
  // The sets are keyed as a join step's: the checked positions of the
  // header ascending, each with the source value it must meet.
  std::vector<row_list_view> sources;
  std::vector<std::size_t> source_of;  // index in `vouching` of each of sources
  chain_plan::step step;
  std::size_t source_rows = 0, source_bytes = 0;
  for (std::size_t j = 0; j < header.descs.size(); ++j) {
    if (source[j] == kNone) continue;
    std::size_t s = 0;
    while (s < source_of.size() && source_of[s] != source[j]) ++s;
    if (s == source_of.size()) {
      source_of.push_back(source[j]);
      sources.push_back(vouching[source[j]]->rows.view());
      source_rows += vouching[source[j]]->rows.size();
      source_bytes += vouching[source[j]]->rows.byte_size();
    }
    step.probe.push_back({static_cast<std::uint32_t>(s), source_pos[j]});
    step.build.push_back(static_cast<std::uint32_t>(j));
  }
  if (step.build.empty()) return nullptr;
  const std::size_t ratio = rule.source_ratio;
  // Where the rest of the input is too short for the table to reach the
  // start, the sieve would only copy its rows: there is none.
  if (ratio > 0 && rest_bytes != 0 && source_bytes > rest_bytes / ratio) return nullptr;
  const std::size_t start_rows = source_rows > kNone / (ratio + 1) ? kNone : source_rows * ratio;
  return std::make_unique<match_sieve>(std::move(sources), std::move(step), rows, start_rows,
                                       rule.max_kept);
}

}  // namespace natjoin

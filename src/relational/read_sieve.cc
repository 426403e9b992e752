#include "relational/read_sieve.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <mutex>
#include <utility>

#include "relational/order.h"
#include "relational/plan.h"
#include "relational/row_filter.h"
#include "text/plain_lines.h"
#include "text/reader.h"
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

// Sifts each batch on a helper thread while the reader reads the next
// ones, or in sift() itself when no helper thread could be started. Up to
// kQueued batches wait for the helper, so that the reader, and the output
// that echoes what it reads, seldom wait for a batch that takes the helper
// longer than most: on two cores the three share the cores (bench/SHAPES.md,
// "Plain lines sifted as text").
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
  // own: the helper ends after the batch it is on, leaving those queued,
  // and helper_, which goes first, joins it (dropping anything it threw).
  ~match_sieve() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
      abandon_ = true;
    }
    changed_.notify_all();
  }

  bool takes_lines() const override { return true; }

  bool sift(sieve_batch* batch) override {
    if (!threaded_) {
      take(*batch);
      batch->clear();
      return !stopped_;
    }
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return queue_.size() < kQueued || failed_; });
    if (failed_) {
      lock.unlock();
      stop();  // throws what the helper threw
    }
    queue_.push_back(std::move(*batch));
    // A batch the helper is done with comes back, its room kept.
    if (spare_.empty()) {
      *batch = sieve_batch();
    } else {
      *batch = std::move(spare_.back());
      spare_.pop_back();
    }
    const bool go_on = !stopped_seen_;
    lock.unlock();
    changed_.notify_all();
    return go_on;
  }

  std::size_t finish() override {
    stop();
    return dropped_;
  }

  width_tally text_widths() const override { return widths_; }

 private:
  // Waits for the helper to finish the batches handed over and end, and
  // throws what it threw, if it did.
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
        changed_.wait(lock, [this] { return !queue_.empty() || quit_; });
        if (queue_.empty() || abandon_) return;  // quit, nothing pending, or unwinding
        sieve_batch b = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        take(b);
        // A batch of the rows read before the sieve came (read_block's late
        // sieves) may hold a large room, which goes now rather than wait
        // with the spares.
        if (b.rows.byte_size() > kKeptRoom) b.rows = row_list();
        b.clear();
        lock.lock();
        spare_.push_back(std::move(b));
        stopped_seen_ = stopped_;
        lock.unlock();
        changed_.notify_all();
      }
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        failed_ = true;
      }
      changed_.notify_all();
      throw;
    }
  }

  // Appends the rows of b that can match to rows_ (all of them before
  // sifting starts and once it has stopped), part by part.
  void take(const sieve_batch& b) {
    std::size_t row = 0;
    const char* text = b.text.data();
    for (const sieve_batch::part& p : b.parts) {
      if (p.lines) {
        take_lines(std::string_view(text, p.bytes), p.count, p.first_line, b);
        text += p.bytes;
      } else {
        take_rows(b.rows.view(), row, row + p.count);
        row += p.count;
      }
    }
  }

  // Whether the sets are to be used for the next n rows: they are filled
  // once start_rows_ rows have come.
  bool sifting(std::size_t n) {
    if (!stopped_ && !sets_ && seen_ + n >= start_rows_) {
      sets_ = std::make_unique<key_sets>(sources_, step_);
    }
    return !stopped_ && sets_ != nullptr;
  }

  // Whether sifting stops after a part of n rows, of which kept_ holds
  // those kept: it does when the first kSampleRows rows sifted, or the
  // first part that holds as many, keep more than max_kept_ of them. A
  // part may be as short as one line, too few to judge by.
  bool stops_after(std::size_t n) {
    if (!judging_) return false;
    sample_rows_ += n;
    sample_kept_ += kept_.size();
    if (sample_rows_ < kSampleRows) return false;
    judging_ = false;
    stopped_ = static_cast<double>(sample_kept_) > max_kept_ * static_cast<double>(sample_rows_);
    return stopped_;
  }

  void take_rows(row_list_view rows, std::size_t lo, std::size_t hi) {
    const std::size_t n = hi - lo;
    if (n == 0) return;
    if (!sifting(n)) {
      append(rows, lo, hi);
      seen_ += n;
      return;
    }
    kept_.clear();
    std::size_t from = lo;
    if (seen_ == 0) {
      kept_.push_back(0);  // the first row stays, for the warnings that quote it
      ++from;
    }
    sets_->keep(rows, from, hi, lo, &kept_);
    seen_ += n;
    if (stops_after(n)) {
      append(rows, lo, hi);
      return;
    }
    for (std::size_t i = 0; i < kept_.size(); ++i) rows_->push_back(rows[lo + kept_[i]]);
    dropped_ += n - kept_.size();
  }

  void append(row_list_view rows, std::size_t lo, std::size_t hi) {
    if (lo == 0 && hi == rows.size()) {
      rows_->append(rows);
      return;
    }
    for (std::size_t i = lo; i < hi; ++i) rows_->push_back(rows[i]);
  }

  void take_lines(std::string_view text, std::size_t n, std::uint64_t first_line,
                  const sieve_batch& b) {
    width_tally* tally = b.tally ? &widths_ : nullptr;
    if (!sifting(n)) {
      if (tally != nullptr) tally_widths(text, first_line, b.expected, tally);
      store_lines(text);
      seen_ += n;
      return;
    }
    kept_.clear();
    sets_->keep_lines(text, first_line, b.expected, tally, &kept_);
    if (seen_ == 0 && (kept_.empty() || kept_[0] != 0)) {
      kept_.push_back(0);  // the first row stays, for the warnings that quote it
      std::rotate(kept_.data(), kept_.data() + kept_.size() - 1, kept_.data() + kept_.size());
    }
    seen_ += n;
    if (stops_after(n)) {
      store_lines(text);
      return;
    }
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      const std::size_t at = kept_[i];
      store_lines(text.substr(at, text.find('\n', at) + 1 - at));
    }
    dropped_ += n - kept_.size();
  }

  // Stores plain lines as rows, as the reader stores them.
  void store_lines(std::string_view text) {
    while (!text.empty()) {
      text.remove_prefix(rows_->push_lines(text, ',', '\''));
      if (text.empty()) break;
      // A value of 128 bytes or more: the line is split on its own.
      const std::size_t end = text.find('\n');
      split_row(text.substr(0, end), rows_);
      text.remove_prefix(end + 1);
    }
  }

  static void tally_widths(std::string_view text, std::uint64_t first_line, std::size_t expected,
                           width_tally* tally) {
    std::uint64_t line = first_line;
    split_plain_lines(
        text.data(), text.size(), ',', [](std::size_t, std::string_view) {},
        [&](std::size_t, std::size_t values) {
          if (values != expected) tally->note(line, values, expected, 1);
          ++line;
        });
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
  width_tally widths_;  // of the lines taken as text
  static constexpr std::size_t kSampleRows = 1024;
  bool judging_ = true;  // until the sample is in
  std::size_t sample_rows_ = 0, sample_kept_ = 0;
  bool stopped_ = false;  // the helper's; sift() reads stopped_seen_

  bool threaded_ = false;
  std::mutex mu_;
  std::condition_variable changed_;
  static constexpr std::size_t kQueued = 2;
  static constexpr std::size_t kKeptRoom = std::size_t{4} << 20;
  std::deque<sieve_batch> queue_;   // handed over, for the helper, oldest first
  std::vector<sieve_batch> spare_;  // sifted and emptied, for the reader
  bool stopped_seen_ = false;       // stopped_ as of the last batch sifted
  bool quit_ = false;
  bool abandon_ = false;  // the reader unwinds: what is queued goes unsifted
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
    for_each_shared_name(a.descs, header.descs, [&](std::size_t i, std::size_t j) {
      if (source[j] == kNone || a.rows.size() < vouching[source[j]]->rows.size()) {
        source[j] = t;
        source_pos[j] = static_cast<std::uint32_t>(i);
      }
    });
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

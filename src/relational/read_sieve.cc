#include "relational/read_sieve.h"

#include <cstdint>

#include "relational/order.h"
#include "relational/plan.h"
#include "relational/row_filter.h"
#include "util/check.h"
#include "util/pod_buffer.h"

namespace natjoin {

namespace {

bool strictly_ascending(const std::vector<rec_desc>& descs) {
  for (std::size_t i = 1; i < descs.size(); ++i) {
    if (!(descs[i - 1].name < descs[i].name)) return false;
  }
  return true;
}

class match_sieve : public row_sieve {
 public:
  match_sieve(std::vector<row_list_view> sources, chain_plan::step step, std::size_t start_rows,
              double max_kept)
      : sources_(std::move(sources)),
        step_(std::move(step)),
        start_rows_(start_rows),
        max_kept_(max_kept) {}

  std::size_t sift(row_list* rows) override {
    const std::size_t n = rows->size();
    if (stopped_ || n == next_) return 0;
    if (!sets_) {
      if (n < start_rows_) return 0;
      sets_ = std::make_unique<key_sets>(sources_, step_);
    }
    const std::size_t from = next_;
    kept_.clear();
    std::size_t lo = from;
    if (from == 0) {
      kept_.push_back(0);  // the first row stays, for the warnings that quote it
      lo = 1;
    }
    sets_->keep(rows->view(), lo, n, from, &kept_);
    if (first_) {
      first_ = false;
      if (static_cast<double>(kept_.size()) > max_kept_ * static_cast<double>(n - from)) {
        stopped_ = true;
        return 0;
      }
    }
    rows->keep_rows(from, kept_.data(), kept_.size());
    next_ = from + kept_.size();
    return (n - from) - kept_.size();
  }

 private:
  std::vector<row_list_view> sources_;
  chain_plan::step step_;
  std::size_t start_rows_;
  double max_kept_;
  std::unique_ptr<key_sets> sets_;  // filled at the first sift
  pod_buffer<std::uint32_t> kept_;
  std::size_t next_ = 0;  // rows before it have been sifted
  bool first_ = true;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<row_sieve> sieve_for(const std::vector<table>& read, const table& header,
                                     const sieve_rule& rule) {
  if (!rule.enabled || !strictly_ascending(header.descs)) return nullptr;
  // For each of the header's names, the smallest table that vouches for it:
  // its index in `read` and the name's position there.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> source(header.descs.size(), kNone);
  std::vector<std::uint32_t> source_pos(header.descs.size(), 0);
  for (std::size_t t = 0; t < read.size(); ++t) {
    const table& a = read[t];
    if (!strictly_ascending(a.descs) || compare_desc(a.descs, header.descs) >= 0) continue;
    std::size_t i = 0, j = 0;
    while (i < a.descs.size() && j < header.descs.size()) {
      if (a.descs[i].name < header.descs[j].name) {
        ++i;
      } else if (header.descs[j].name < a.descs[i].name) {
        ++j;
      } else {
        if (source[j] == kNone || a.rows.size() < read[source[j]].rows.size()) {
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
  std::vector<std::size_t> source_of;  // index in `read` of each of sources
  chain_plan::step step;
  std::size_t source_rows = 0;
  for (std::size_t j = 0; j < header.descs.size(); ++j) {
    if (source[j] == kNone) continue;
    std::size_t s = 0;
    while (s < source_of.size() && source_of[s] != source[j]) ++s;
    if (s == source_of.size()) {
      source_of.push_back(source[j]);
      sources.push_back(read[source[j]].rows.view());
      source_rows += read[source[j]].rows.size();
    }
    step.probe.push_back({static_cast<std::uint32_t>(s), source_pos[j]});
    step.build.push_back(static_cast<std::uint32_t>(j));
  }
  if (step.build.empty()) return nullptr;
  const std::size_t start_rows =
      source_rows > kNone / (rule.source_ratio + 1) ? kNone : source_rows * rule.source_ratio;
  return std::make_unique<match_sieve>(std::move(sources), std::move(step), start_rows,
                                       rule.max_kept);
}

}  // namespace natjoin

#include "driver/early_tables.h"

#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "driver/query.h"
#include "relational/order.h"
#include "relational/read_sieve.h"
#include "text/block_map.h"
#include "text/output.h"
#include "text/reader.h"

namespace natjoin {

namespace {

bool shares_a_name(const std::vector<rec_desc>& a, const std::vector<rec_desc>& b) {
  bool shared = false;
  for_each_shared_name(a, b, [&](std::size_t, std::size_t) { shared = true; });
  return shared;
}

// Takes the echo of a table read ahead: the input pass echoes it at its turn.
class no_sink : public byte_sink {
 public:
  bool write(const char*, std::size_t) override { return true; }
};

// The table of the block at span, read as the input pass reads it; null
// when a read fails.
std::unique_ptr<table> read_span(byte_source& src, const block_span& span) {
  std::string bytes(static_cast<std::size_t>(span.end - span.begin), '\0');
  if (!read_fully_at(src, span.begin, bytes.data(), bytes.size())) return nullptr;
  auto t = std::make_unique<table>();
  line_reader in(bytes);
  no_sink sink;
  output out(&sink);
  read_block(in, out, t.get());
  out.finish();
  return t;
}

}  // namespace

early_tables::early_tables(byte_source* src, const std::string& query_line,
                           const filter_rule& rule, const settings& at) {
  if (src == nullptr || !rule.enabled || !src->positional() || src->size_hint() < at.input_from ||
      src->size_hint() > at.input_to) {
    return;
  }
  wait_from_ = at.wait_from;
  auto work = [this, src, query_line, rule, at] {
    // Reading ahead is a saving, never needed: without memory for it, or a
    // thread for a table's echo, nothing is read ahead.
    try {
      prepare(src, query_line, rule, at);
    } catch (const std::bad_alloc&) {
      drop_all();
    } catch (const std::system_error&) {
      drop_all();
    }
    ready_.store(true, std::memory_order_release);
  };
  if (at.wait || !has_two_cores() || !helper_.start(work)) work();
}

early_tables::~early_tables() {
  stop_.store(true, std::memory_order_relaxed);
  wait_for_helper();
}

void early_tables::wait_for_helper() {
  if (!helper_.running()) return;
  try {
    helper_.join();  // the helper ends once the map is ready
  } catch (...) {    // prepare() keeps what it throws; nothing is left here
  }
}

void early_tables::drop_all() {
  selected_.clear();
  read_ahead_ = 0;
}

void early_tables::give_up() {
  if (ready()) return;
  stop_.store(true, std::memory_order_relaxed);
  abandoned_ = true;
}

std::size_t early_tables::read_ahead() const { return ready() ? read_ahead_ : 0; }

void early_tables::prepare(byte_source* src, const std::string& query_line,
                           const filter_rule& rule, const settings& at) {
  std::vector<block_span> blocks;
  if (!map_blocks(*src, src->size_hint(), &blocks, std::size_t{1} << 20, &stop_)) return;
  joinstr_index query(query_line);
  std::vector<const block_span*> spans;
  for (const block_span& b : blocks) {
    table header;
    parse_header(b.header, &header);
    if (!query.named(header.name)) continue;
    selected s;
    s.header = std::move(header);
    selected_.push_back(std::move(s));
    spans.push_back(&b);
  }
  const std::size_t n = selected_.size();
  // The first two tables of the join order, where each is strictly below
  // every table after it: then any sort puts them there.
  auto below_all_but = [&](std::size_t a, std::size_t skip) {
    for (std::size_t x = 0; x < n; ++x) {
      if (x != a && x != skip &&
          compare_desc(selected_[a].header.descs, selected_[x].header.descs) >= 0) {
        return false;
      }
    }
    return true;
  };
  std::size_t first = n, second = n;
  for (std::size_t b = 0; b < n && first == n; ++b) {
    if (below_all_but(b, n)) first = b;
  }
  for (std::size_t a = 0; first < n && a < n && second == n; ++a) {
    if (a != first && below_all_but(a, first)) second = a;
  }
  std::vector<bool> needed(n, false);
  for (std::size_t b = 0; b < n; ++b) {
    const std::uint64_t bytes = spans[b]->end - spans[b]->begin;
    const std::vector<rec_desc>& bd = selected_[b].header.descs;
    if (bytes < at.block_from || !strictly_ascending(bd)) continue;
    for (std::size_t a = b + 1; a < n; ++a) {
      const std::uint64_t a_bytes = spans[a]->end - spans[a]->begin;
      const std::vector<rec_desc>& ad = selected_[a].header.descs;
      if (rule.source_ratio > 0 && a_bytes > bytes / rule.source_ratio) continue;
      if (!strictly_ascending(ad) || !shares_a_name(ad, bd)) continue;
      if (compare_desc(ad, bd) >= 0 && !(b == first && a == second)) continue;
      selected_[b].vouch.push_back(a);
      selected_[a].last_use = b;
      needed[a] = true;
    }
  }
  for (std::size_t a = 0; a < n; ++a) {
    if (!needed[a]) continue;
    if (!stop_.load(std::memory_order_relaxed)) selected_[a].early = read_span(*src, *spans[a]);
    if (!selected_[a].early) {  // stopped, or a read failed: nothing is read ahead
      drop_all();
      return;
    }
    ++read_ahead_;
  }
}

bool early_tables::vouchers_of(std::size_t k, const table& header,
                               std::vector<const table*>* out) {
  out->clear();
  if (abandoned_ || k >= selected_.size()) return false;
  const table& mapped = selected_[k].header;
  if (mapped.name != header.name || mapped.descs != header.descs) {
    abandoned_ = true;  // the file is not what was mapped
    selected_.clear();
    return false;
  }
  for (std::size_t a : selected_[k].vouch) out->push_back(selected_[a].early.get());
  return !out->empty();
}

std::vector<const table*> early_tables::vouching(const table& header) {
  std::vector<const table*> out;
  const std::size_t k = next_++;
  pending_ = false;
  if (!ready()) {
    pending_ = true;
    pending_header_.name = header.name;
    pending_header_.descs = header.descs;
    return out;
  }
  // Tables read ahead that vouch for no table from k on go.
  for (std::size_t a = k; a < selected_.size(); ++a) {
    if (selected_[a].early && selected_[a].last_use < k) selected_[a].early.reset();
  }
  vouchers_of(k, header, &out);
  return out;
}

bool early_tables::late_vouching(std::uint64_t held, std::vector<const table*>* out) {
  if (pending_ && held >= wait_from_ && !ready()) wait_for_helper();
  return late_vouching(out);
}

bool early_tables::late_vouching(std::vector<const table*>* out) {
  if (!pending_ || !ready()) return false;
  pending_ = false;
  return vouchers_of(next_ - 1, pending_header_, out);
}

}  // namespace natjoin

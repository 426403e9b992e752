#include "relational/chain_run.h"

#include <algorithm>
#include <new>
#include <optional>

#include "relational/key.h"

namespace natjoin {

namespace {

// A unit is given at least this much work (rows of table 0 plus their
// matches in table 1), so that a small join is not cut finer than its
// hand-out is worth.
constexpr std::size_t kMinUnitWork = 4096;
// And about at most this many bytes of result rows, as estimated from the
// tables' average row sizes, so that a unit's rows fit in the buffer a
// worker fills while it waits for its turn (row_writing.h): then every
// worker formats rows all the time, and only the copy into the output
// waits for the turn.
constexpr std::size_t kUnitBytes = 256 << 10;

// The source's positions of a step's matched values, in the order of the
// right table's matched positions.
std::vector<std::uint32_t> probe_positions(const chain_plan::step& step) {
  std::vector<std::uint32_t> positions;
  for (value_ref v : step.probe) positions.push_back(v.pos);
  return positions;
}

// out[i] = f(in[i]) for every i, on the pool.
template <typename F>
void spread(const pod_buffer<std::uint32_t>& in, thread_pool& pool,
            pod_buffer<chain_run::row_stretch>* out, const F& f) {
  const std::size_t n = in.size();
  out->resize(n);
  const std::size_t slices = pool.units_for(n, 16384);
  const std::size_t slice = slices == 0 ? 0 : (n + slices - 1) / slices;
  pool.run(slices, [&](std::size_t u, unsigned) {
    const std::size_t end = std::min(n, (u + 1) * slice);
    for (std::size_t i = u * slice; i < end; ++i) (*out)[i] = f(in[i]);
  });
}

// The group in index of every row of rows, on the pool.
void look_up(const key_index& index, row_list_view rows, const key_reader& key, thread_pool& pool,
             pod_buffer<std::uint32_t>* groups) {
  const std::size_t n = rows.size();
  groups->resize(n);
  const std::size_t slices = pool.units_for(n, 4096);
  const std::size_t slice = slices == 0 ? 0 : (n + slices - 1) / slices;
  pool.run(slices, [&](std::size_t u, unsigned) {
    const std::size_t begin = u * slice;
    index.find_rows(rows, key, begin, std::min(n, begin + slice), groups->data() + begin);
  });
}

}  // namespace

chain_run::chain_run(const std::vector<const table*>& tables, const chain_plan& plan,
                     const physical_plan& phys, thread_pool& pool)
    : tables_(tables), plan_(plan), phys_(phys) {
  const std::size_t n = tables.size();
  NJ_CHECK(n >= 2 && plan.steps.size() + 1 == n && phys.steps.size() + 1 == n);
  for (const table* t : tables) {
    if (t->rows.size() >= UINT32_MAX) throw std::bad_alloc();
    rows_.push_back(t->rows.view());
  }
  values_read_.assign(n, 0);
  auto reads = [&](value_ref v) {
    values_read_[v.table] = std::max<std::size_t>(values_read_[v.table], v.pos + 1);
  };
  for (value_ref v : plan.layout) reads(v);
  for (const chain_plan::step& st : plan.steps) {
    for (value_ref v : st.probe) reads(v);
    probe_width_ = std::max(probe_width_, st.probe.size());
  }
  for (std::size_t t = 0; t < n; ++t) {
    value_base_.push_back(values_);
    values_ += values_read_[t];
  }

  steps_.resize(n - 1);
  for (std::size_t s = 1; s < n; ++s) {
    const chain_plan::step& st = plan.steps[s - 1];
    step_data& d = steps_[s - 1];
    d.side = phys.steps[s - 1].side;
    if (d.side == build_side::none) continue;
    const std::optional<std::uint32_t> source = single_source(st);
    d.single = source.has_value();
    if (d.single) d.source = *source;
    if (d.side == build_side::right) {
      d.index = std::make_unique<key_index>(rows_[s], key_reader(st.build), pool);
      if (!d.single) continue;
      // Each source row's group in the right table's index, then its rows.
      pod_buffer<std::uint32_t> groups;
      look_up(*d.index, rows_[d.source], key_reader(probe_positions(st)), pool, &groups);
      const key_index& index = *d.index;
      d.ids = index.members_data();
      spread(groups, pool, &d.spans, [&](std::uint32_t g) {
        if (g == key_index::kNone) return row_stretch{};
        const row_span span = index.members(g);
        return row_stretch{static_cast<std::uint32_t>(span.begin - d.ids),
                           static_cast<std::uint32_t>(span.size())};
      });
      continue;
    }
    NJ_CHECK(d.single && d.source == phys.steps[s - 1].source);
    d.index = std::make_unique<key_index>(rows_[d.source], key_reader(probe_positions(st)), pool);
    {
      // Each right row's group among the source's, or none.
      pod_buffer<std::uint32_t> group_of;
      look_up(*d.index, rows_[s], key_reader(st.build), pool, &group_of);
      sort_by_key(
          rows_[s].size(), d.index->groups(), [&](std::size_t r) { return group_of[r]; }, pool,
          &d.layout);
    }
    d.ids = d.layout.order.data();
    const pod_buffer<std::uint32_t> groups = d.index->group_of_rows(pool);
    const std::uint32_t* starts = d.layout.starts.data();
    spread(groups, pool, &d.spans,
           [&](std::uint32_t g) { return row_stretch{starts[g], starts[g + 1] - starts[g]}; });
    // The source's index has done its work: the spans stand for it.
    d.index.reset();
  }
  make_units(pool);
}

chain_run::~chain_run() = default;

std::size_t chain_run::memory_bytes() const {
  std::size_t bytes = units_.size() * sizeof(unit);
  for (const step_data& d : steps_) {
    if (d.index) bytes += d.index->memory_bytes();
    bytes += d.spans.size() * sizeof(row_stretch) + d.layout.order.size() * 4 +
             d.layout.starts.size() * 4;
  }
  return bytes;
}

void chain_run::first_matches(std::uint32_t i, const std::uint32_t** ids,
                              std::uint32_t* count) const {
  const step_data& d = steps_[0];
  if (d.side == build_side::none) {
    *ids = nullptr;
    *count = static_cast<std::uint32_t>(rows_[1].size());
    return;
  }
  const row_stretch r = d.spans[i];
  *ids = d.ids + r.begin;
  *count = r.count;
}

void chain_run::make_units(thread_pool& pool) {
  const std::size_t rows0 = rows_[0].size();
  const std::size_t slices = pool.units_for(rows0, 256, 64);
  const std::size_t slice = slices == 0 ? 0 : (rows0 + slices - 1) / slices;
  std::vector<std::uint64_t> work(slices, 0);
  pool.run(slices, [&](std::size_t u, unsigned) {
    const std::uint32_t begin = static_cast<std::uint32_t>(u * slice);
    const std::uint32_t end = static_cast<std::uint32_t>(std::min(rows0, (u + 1) * slice));
    std::uint64_t w = 0;
    for (std::uint32_t i = begin; i < end; ++i) {
      const std::uint32_t* ids = nullptr;
      std::uint32_t count = 0;
      first_matches(i, &ids, &count);
      w += count;
    }
    work[u] = w + (end - begin);
  });

  std::uint64_t total = 0;
  for (std::uint64_t w : work) total += w;
  double row_bytes = static_cast<double>(plan_.layout.size()) + 1;
  for (const row_list_view& rows : rows_) {
    if (!rows.empty()) row_bytes += static_cast<double>(rows.byte_size()) / static_cast<double>(rows.size());
  }
  const std::uint64_t by_bytes = static_cast<std::uint64_t>(static_cast<double>(kUnitBytes) / row_bytes);
  const std::uint64_t target = std::max<std::uint64_t>(
      {1, std::min<std::uint64_t>(kMinUnitWork, total),
       std::min(by_bytes, total / std::max<std::size_t>(1, phys_.threads * phys_.units_per_thread))});
  unit cur;
  std::uint64_t acc = 0;
  auto close = [&](std::uint32_t end) {
    if (end > cur.row_begin) {
      cur.row_end = end;
      units_.push_back(cur);
    }
    cur = unit{end, end, false, 0, 0};
    acc = 0;
  };
  for (std::size_t u = 0; u < slices; ++u) {
    const std::uint32_t begin = static_cast<std::uint32_t>(u * slice);
    const std::uint32_t end = static_cast<std::uint32_t>(std::min(rows0, (u + 1) * slice));
    if (work[u] <= target) {
      acc += work[u];
      if (acc >= target) close(end);
      continue;
    }
    for (std::uint32_t i = begin; i < end; ++i) {
      const std::uint32_t* ids = nullptr;
      std::uint32_t count = 0;
      first_matches(i, &ids, &count);
      if (count + 1 > target) {
        // One row whose matches alone are more than a unit: its matches
        // are cut into units.
        close(i);
        for (std::uint64_t from = 0; from < count; from += target) {
          units_.push_back({i, i + 1, true, static_cast<std::uint32_t>(from),
                            static_cast<std::uint32_t>(std::min<std::uint64_t>(count, from + target))});
        }
        cur = unit{i + 1, i + 1, false, 0, 0};
        continue;
      }
      acc += count + 1;
      if (acc >= target) close(i + 1);
    }
  }
  close(static_cast<std::uint32_t>(rows0));
}

chain_run::walker::walker(const chain_run& run)
    : run_(run),
      rows_(run.tables_.size(), 0),
      values_(run.values_),
      key_(run.probe_width_),
      scratch_(run.probe_width_),
      levels_(run.tables_.size()) {}

void chain_run::walker::open(std::size_t s) {
  const step_data& d = run_.steps_[s - 1];
  level& l = levels_[s];
  l.k = 0;
  if (d.side == build_side::none) {
    l.ids = nullptr;
    l.end = static_cast<std::uint32_t>(run_.rows_[s].size());
    return;
  }
  if (d.single) {
    const row_stretch r = d.spans[rows_[d.source]];
    l.ids = d.ids + r.begin;
    l.end = r.count;
    return;
  }
  const std::vector<value_ref>& probe = run_.plan_.steps[s - 1].probe;
  const std::size_t nk = probe.size();
  for (std::size_t k = 0; k < nk; ++k) key_[k] = value(probe[k]);
  const std::uint32_t g = d.index->find(key_.data(), hash_key(key_.data(), nk), scratch_.data());
  if (g == key_index::kNone) {
    l.ids = nullptr;
    l.end = 0;
    return;
  }
  const row_span span = d.index->members(g);
  l.ids = span.begin;
  l.end = static_cast<std::uint32_t>(span.size());
}

void chain_run::walker::prefetch_first(std::uint32_t i, std::uint32_t end) const {
  constexpr std::uint32_t kAhead = 8;
  const step_data& d = run_.steps_[0];
  if (d.side == build_side::none) return;
  const row_list_view& right = run_.rows_[1];
  if (i + 3 * kAhead < end) __builtin_prefetch(&d.spans[i + 3 * kAhead]);
  if (i + 2 * kAhead < end) {
    const row_stretch r = d.spans[i + 2 * kAhead];
    if (r.count != 0) __builtin_prefetch(d.ids + r.begin);
  }
  if (i + kAhead < end) {
    const row_stretch r = d.spans[i + kAhead];
    if (r.count != 0) right.prefetch_offset(d.ids[r.begin]);
  }
  if (i + 1 < end) {
    const row_stretch r = d.spans[i + 1];
    if (r.count != 0) right.prefetch_row(d.ids[r.begin]);
  }
  run_.rows_[0].prefetch_row(i + kAhead < end ? i + kAhead : i);
}

}  // namespace natjoin

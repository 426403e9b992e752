#include "relational/chain_run.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <optional>

#include "relational/key.h"

namespace natjoin {

namespace {

// The source's positions of a step's matched values, in the order of the
// right table's matched positions.
std::vector<std::uint32_t> probe_positions(const chain_plan::step& step) {
  std::vector<std::uint32_t> positions;
  for (value_ref v : step.probe) positions.push_back(v.pos);
  return positions;
}

// found(i, group in index) for every row i of rows, or with `only` for
// the rows whose bit is set in it, on the pool.
template <typename Found>
void look_up(const key_index& index, row_list_view rows, const key_reader& key, thread_pool& pool,
             const Found& found, const std::uint64_t* only = nullptr) {
  const std::size_t n = rows.size();
  const std::size_t slices = pool.units_for(n, 4096);
  const std::size_t slice = slices == 0 ? 0 : (n + slices - 1) / slices;
  pool.run(slices, [&](std::size_t u, unsigned) {
    const std::size_t begin = u * slice;
    index.find_rows(rows, key, begin, std::min(n, begin + slice), found, only);
  });
}

// The bits of the rows ids[0, n) among rows [0, rows).
pod_buffer<std::uint64_t> row_bits(const pod_buffer<std::uint32_t>& ids, std::size_t rows) {
  pod_buffer<std::uint64_t> bits;
  bits.resize((rows + 63) / 64);
  std::fill(bits.data(), bits.data() + bits.size(), 0);
  for (std::size_t k = 0; k < ids.size(); ++k)
    bits[ids[k] / 64] |= std::uint64_t{1} << (ids[k] % 64);
  return bits;
}

// out[i] = f(in[i]) for every i, on the pool.
template <typename Out, typename F>
void map_rows(const pod_buffer<std::uint32_t>& in, thread_pool& pool, Out* out, const F& f) {
  const std::size_t n = in.size();
  out->resize(n);
  const std::size_t slices = pool.units_for(n, 16384);
  const std::size_t slice = slices == 0 ? 0 : (n + slices - 1) / slices;
  pool.run(slices, [&](std::size_t u, unsigned) {
    const std::size_t end = std::min(n, (u + 1) * slice);
    for (std::size_t i = u * slice; i < end; ++i) (*out)[i] = f(in[i]);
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
  // A table without rows makes the result empty: nothing to build or walk,
  // however large the tables before it are.
  for (const row_list_view& rows : rows_) {
    if (rows.empty()) return;
  }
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
      // Each source row's group in the right table's index, then its rows;
      // the index then stands in its members alone. Where an earlier step
      // laid the source out, only the rows it kept are looked up: the walk
      // reaches no other.
      const key_index& index = *d.index;
      d.stretches.resize(rows_[d.source].size());
      // Looked up in row order, which reads the rows front to back: a bit
      // per row says which.
      pod_buffer<std::uint64_t> kept;
      if (d.source >= 1 && steps_[d.source - 1].side == build_side::left) {
        kept = row_bits(steps_[d.source - 1].layout.order, rows_[d.source].size());
        d.kept_only = true;
      }
      // Whether any source row matches more than one row: a stretch of one
      // row holds it, and only longer ones read the index's members.
      std::atomic<bool> several{false};
      look_up(
          index, rows_[d.source], key_reader(probe_positions(st)), pool,
          [&](std::size_t i, std::uint32_t g) {
            if (g == key_index::kNone) {
              d.stretches[i] = stretch{};
              return;
            }
            const std::uint32_t count = index.group_size(g);
            if (count == 1) {
              d.stretches[i] = stretch{index.first_row(g), 1};
              return;
            }
            d.stretches[i] = stretch{index.members_at(g), count};
            if (!several.load(std::memory_order_relaxed)) {
              several.store(true, std::memory_order_relaxed);
            }
          },
          kept.empty() ? nullptr : kept.data());
      // A join of unique keys on the right keeps no members: 4 bytes per
      // row of its table less at the walk's peak.
      if (several.load(std::memory_order_relaxed)) {
        d.members = d.index->release_members();
        d.ids = d.members.data();
      }
      d.index.reset();
      continue;
    }
    NJ_CHECK(d.single && d.source == phys.steps[s - 1].source);
    // Each right row's group among the source's, or none, and each source
    // row's group; the index goes before the layout is made, which is the
    // step's peak of memory.
    pod_buffer<std::uint32_t> groups, group_of;
    std::uint32_t group_bound = 0;
    {
      const key_index index(rows_[d.source], key_reader(probe_positions(st)), pool);
      group_of.resize(rows_[s].size());
      look_up(index, rows_[s], key_reader(st.build), pool,
              [&](std::size_t r, std::uint32_t g) { group_of[r] = g; });
      groups = index.group_of_rows(pool);
      group_bound = index.group_bound();
    }
    sort_by_key(
        rows_[s].size(), group_bound, [&](std::size_t r) { return group_of[r]; }, pool, &d.layout);
    group_of = pod_buffer<std::uint32_t>();
    d.ids = d.layout.order.data();
    const std::uint32_t* starts = d.layout.starts.data();
    map_rows(groups, pool, &d.stretches, [&](std::uint32_t g) {
      const std::uint32_t count = starts[g + 1] - starts[g];
      return count == 1 ? stretch{d.ids[starts[g]], 1} : stretch{starts[g], count};
    });
  }
  make_units(pool);
}

chain_run::~chain_run() = default;

std::size_t chain_run::memory_bytes() const {
  std::size_t bytes = units_.size() * sizeof(unit);
  for (const step_data& d : steps_) {
    if (d.index) bytes += d.index->memory_bytes();
    bytes += d.members.size() * 4 + d.stretches.size() * sizeof(stretch) +
             d.layout.order.size() * 4 + d.layout.starts.size() * 4;
  }
  return bytes;
}

std::uint32_t chain_run::first_count(std::uint32_t i) const {
  const step_data& d = steps_[0];
  if (d.side == build_side::none) return static_cast<std::uint32_t>(rows_[1].size());
  return d.stretches[i].count;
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
    for (std::uint32_t i = begin; i < end; ++i) w += first_count(i);
    work[u] = w + (end - begin);
  });

  std::uint64_t total = 0;
  for (std::uint64_t w : work) total += w;
  double row_bytes = static_cast<double>(plan_.layout.size()) + 1;
  for (const row_list_view& rows : rows_) {
    if (!rows.empty())
      row_bytes += static_cast<double>(rows.byte_size()) / static_cast<double>(rows.size());
  }
  const std::uint64_t by_bytes =
      static_cast<std::uint64_t>(static_cast<double>(phys_.unit_bytes) / row_bytes);
  const std::uint64_t target = std::max<std::uint64_t>(
      {1, std::min<std::uint64_t>(phys_.min_unit_work, total),
       std::min(by_bytes,
                total / std::max<std::size_t>(1, phys_.threads * phys_.units_per_thread))});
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
      const std::uint32_t count = first_count(i);
      if (count + 1 > target) {
        // One row whose matches alone are more than a unit: its matches
        // are cut into units.
        close(i);
        for (std::uint64_t from = 0; from < count; from += target) {
          units_.push_back(
              {i, i + 1, true, static_cast<std::uint32_t>(from),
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
      batches_(run.tables_.size()),
      frames_(run.tables_.size()),
      carried_(run.tables_.size(), kNoTable),
      decoded_(run.tables_.size(), UINT32_MAX),
      values_(run.values_),
      key_(run.probe_width_),
      scratch_(run.probe_width_) {
  for (std::size_t s = 1; s + 1 < run.tables_.size(); ++s) {
    const step_data& next = run.steps_[s];
    if (next.single && next.source < s) carried_[s] = next.source;
  }
  // A batch's room for a level that holds many tuples; a long chain of
  // small tables leaves the rest small.
  const std::size_t reserved = std::min<std::size_t>(batches_.size(), 64);
  for (std::size_t s = 0; s < reserved; ++s) {
    batches_[s].row.reserve(kBatch);
    batches_[s].parent.reserve(kBatch);
  }
}

void chain_run::walker::enter_tuple(std::size_t s, std::size_t i) {
  for (std::size_t t = s + 1; t-- > 0;) {
    const std::uint32_t row = batches_[t].row[i];
    if (decoded_[t] != row) {
      decoded_[t] = row;
      decode(run_.rows_[t][row], run_.values_read_[t], values_.data() + run_.value_base_[t]);
    }
    if (t > 0) i = batches_[t].parent[i];
  }
}

chain_run::level chain_run::walker::matches(std::size_t s, std::size_t p) {
  const step_data& d = run_.steps_[s - 1];
  level l;
  if (d.side == build_side::none) {
    l.end = static_cast<std::uint32_t>(run_.rows_[s].size());
    return l;
  }
  if (d.single) {
    set_level(d, d.stretches[row_of(s - 1, p, d.source)], &l);
    return l;
  }
  // Matched values from several tables: the tuple's values, then a lookup.
  enter_tuple(s - 1, p);
  const std::vector<value_ref>& probe = run_.plan_.steps[s - 1].probe;
  const std::size_t nk = probe.size();
  for (std::size_t k = 0; k < nk; ++k) key_[k] = value(probe[k]);
  const std::uint32_t g = d.index->find(key_.data(), key_word(key_.data(), nk), scratch_.data());
  if (g != key_index::kNone) {
    const row_span span = d.index->members(g);
    l.ids = span.begin;
    l.end = static_cast<std::uint32_t>(span.size());
  }
  return l;
}

void chain_run::walker::prefetch_matches(std::size_t s, std::size_t p) const {
  const step_data& d = run_.steps_[s - 1];
  if (!d.single) return;
  __builtin_prefetch(&d.stretches[row_of(s - 1, p, d.source)]);
}

}  // namespace natjoin

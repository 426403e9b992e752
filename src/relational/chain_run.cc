#include "relational/chain_run.h"

#include <algorithm>
#include <new>

#include "relational/key.h"

namespace natjoin {

namespace {

// A unit is given at least this much work (rows of table 0 plus their
// matches in table 1), so that a small join is not cut finer than its
// hand-out is worth.
constexpr std::size_t kMinUnitWork = 4096;

// The source's positions of a step's matched values, in the order of the
// right table's matched positions.
std::vector<std::uint32_t> probe_positions(const chain_plan::step& step) {
  std::vector<std::uint32_t> positions;
  for (value_ref v : step.probe) positions.push_back(v.pos);
  return positions;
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
    d.source = phys.steps[s - 1].source;
    if (d.side == build_side::none) continue;
    if (d.side == build_side::right) {
      d.index = std::make_unique<key_index>(rows_[s], key_reader(st.build), pool);
      continue;
    }
    NJ_CHECK(single_source(st) == d.source);
    d.index = std::make_unique<key_index>(rows_[d.source], key_reader(probe_positions(st)), pool);
    d.groups = d.index->group_of_rows(pool);
    // Each right row's group among the source's, or none.
    const row_list_view right = rows_[s];
    const std::size_t rn = right.size();
    pod_buffer<std::uint32_t> group_of;
    group_of.resize(rn);
    const key_reader right_key(st.build);
    const std::size_t nk = st.build.size();
    const std::size_t slices = pool.units_for(rn, 4096);
    const std::size_t slice = slices == 0 ? 0 : (rn + slices - 1) / slices;
    const key_index& index = *d.index;
    pool.run(slices, [&](std::size_t u, unsigned) {
      std::vector<std::string_view> key(nk), scratch(nk);
      const std::size_t end = std::min(rn, (u + 1) * slice);
      for (std::size_t r = u * slice; r < end; ++r) {
        right_key.read(right[r], key.data());
        group_of[r] = index.find(key.data(), hash_key(key.data(), nk), scratch.data());
      }
    });
    sort_by_key(
        rn, index.groups(), [&](std::size_t r) { return group_of[r]; }, pool, &d.layout);
  }
  make_units(pool);
}

chain_run::~chain_run() = default;

std::size_t chain_run::memory_bytes() const {
  std::size_t bytes = first_groups_.size() * 4 + units_.size() * sizeof(unit);
  for (const step_data& d : steps_) {
    if (d.index) bytes += d.index->memory_bytes();
    bytes += d.groups.size() * 4 + d.layout.order.size() * 4 + d.layout.starts.size() * 4;
  }
  return bytes;
}

void chain_run::first_matches(std::uint32_t i, const std::uint32_t** ids,
                              std::uint32_t* count) const {
  const step_data& d = steps_[0];
  switch (d.side) {
    case build_side::none:
      *ids = nullptr;
      *count = static_cast<std::uint32_t>(rows_[1].size());
      return;
    case build_side::right: {
      const std::uint32_t g = first_groups_[i];
      if (g == key_index::kNone) {
        *ids = nullptr;
        *count = 0;
        return;
      }
      const row_span span = d.index->members(g);
      *ids = span.begin;
      *count = static_cast<std::uint32_t>(span.size());
      return;
    }
    case build_side::left: {
      const std::uint32_t g = d.groups[i];
      *ids = d.layout.order.data() + d.layout.starts[g];
      *count = d.layout.starts[g + 1] - d.layout.starts[g];
      return;
    }
  }
}

void chain_run::make_units(thread_pool& pool) {
  const std::size_t rows0 = rows_[0].size();
  const std::size_t slices = pool.units_for(rows0, 256, 64);
  const std::size_t slice = slices == 0 ? 0 : (rows0 + slices - 1) / slices;
  std::vector<std::uint64_t> work(slices, 0);
  const step_data& d = steps_[0];
  if (d.side == build_side::right) first_groups_.resize(rows0);
  const chain_plan::step& st = plan_.steps[0];
  const key_reader first_key(probe_positions(st));
  const std::size_t nk = st.probe.size();
  pool.run(slices, [&](std::size_t u, unsigned) {
    const std::uint32_t begin = static_cast<std::uint32_t>(u * slice);
    const std::uint32_t end = static_cast<std::uint32_t>(std::min(rows0, (u + 1) * slice));
    std::uint64_t w = 0;
    if (d.side == build_side::right) {
      std::vector<std::string_view> key(nk), scratch(nk);
      for (std::uint32_t i = begin; i < end; ++i) {
        first_key.read(rows_[0][i], key.data());
        const std::uint32_t g = d.index->find(key.data(), hash_key(key.data(), nk), scratch.data());
        first_groups_[i] = g;
        if (g != key_index::kNone) w += d.index->members(g).size();
      }
    } else {
      for (std::uint32_t i = begin; i < end; ++i) {
        const std::uint32_t* ids = nullptr;
        std::uint32_t count = 0;
        first_matches(i, &ids, &count);
        w += count;
      }
    }
    work[u] = w + (end - begin);
  });

  std::uint64_t total = 0;
  for (std::uint64_t w : work) total += w;
  const std::uint64_t target = std::max<std::uint64_t>(
      kMinUnitWork, total / std::max<std::size_t>(1, phys_.threads * phys_.units_per_thread));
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
  switch (d.side) {
    case build_side::none:
      l.ids = nullptr;
      l.end = static_cast<std::uint32_t>(run_.rows_[s].size());
      return;
    case build_side::right: {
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
      return;
    }
    case build_side::left: {
      const std::uint32_t g = d.groups[rows_[d.source]];
      l.ids = d.layout.order.data() + d.layout.starts[g];
      l.end = d.layout.starts[g + 1] - d.layout.starts[g];
      return;
    }
  }
}

}  // namespace natjoin

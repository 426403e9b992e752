#include "relational/chain_setup.h"

#include <algorithm>
#include <utility>

#include "util/check.h"

namespace natjoin {

chain_setup::chain_setup(const std::vector<const table*>& tables, const chain_plan& plan,
                         index_ahead* ahead, const filter_rule& rule)
    : tables(tables), plan(plan), n(tables.size()) {
  NJ_CHECK(n >= 2 && plan.steps.size() + 1 == n);
  values_read = values_read_of(plan, n);
  index.resize(n);
  kept.resize(n);
  grouped.resize(n);
  for (const table* t : tables) rows.push_back(&t->rows);
  if (ahead != nullptr) ahead->close();
  // The indexes the worker has started come first: this thread joins in
  // their filling (or waits for a small one). The worker, closed, then
  // starts no other, and the rest are built on two threads that have the
  // cores to themselves.
  std::vector<std::size_t> rest;
  for (std::size_t s = 1; s < n; ++s) {
    const chain_plan::step& st = plan.steps[s - 1];
    if (st.build.empty() || tables[s]->rows.size() >= kNoRow) continue;
    built_index b;
    if (ahead != nullptr && ahead->started(tables[s]->rows.view(), st.build)) {
      b = ahead->take(tables[s]->rows.view(), st.build, tables[s]->descs.size());
    }
    if (b.index != nullptr) {
      adopt(s, std::move(b));
    } else {
      rest.push_back(s);
    }
  }
  // In chain order, so that the rows of the tables before s that the
  // filter of s reads are those their own filters kept. An index built
  // ahead over all of s's rows is exact too, only larger; one not yet
  // started is built here over the kept rows instead, and goes at discard().
  std::vector<row_list_view> sources;
  for (std::size_t s : rest) {
    const chain_plan::step& st = plan.steps[s - 1];
    sources.clear();
    for (std::size_t t = 0; t < s; ++t) sources.push_back(rows[t]->view());
    kept[s] = matchable_rows(sources, st, tables[s]->rows.view(), rule);
    if (kept[s] != nullptr) rows[s] = kept[s].get();
    const row_list_view view = rows[s]->view();
    const std::size_t width = tables[s]->descs.size();
    // The first step's probes are table 0's rows, one each; a later step's
    // are the tuples the steps before it give, unknown here.
    const std::size_t probes = s == 1 ? rows[0]->size() : kProbesUnknown;
    const index_use use = s == n - 1 ? index_use::last : index_use::any;
    built_index b;
    if (ahead != nullptr) {
      if (kept[s] == nullptr) b = ahead->take(view, st.build, width);
      if (b.index == nullptr) b = ahead->build_helped(view, st.build, width, probes, use);
    } else {
      b = build_index(view, st.build, width, probes, use);
    }
    adopt(s, std::move(b));
  }
  if (ahead != nullptr) ahead->discard();
  // The last table's rows are read by the walk that writes the result,
  // one key's rows after another: where they lie scattered, their row
  // numbers are listed by key. Only the last: the walk reads a listed
  // index's rows from the list there alone.
  key_index* last = index[n - 1].get();
  if (last != nullptr && worth_listing(*last, rows[n - 1]->size())) {
    last->list_rows(worth_two_threads(rows[n - 1]->size()));
  }
  for (const std::unique_ptr<key_index>& i : index) {
    if (i != nullptr) i->drop_room();
  }
  for (const row_list* r : rows) views.push_back(r->view());
}

void chain_setup::adopt(std::size_t s, built_index b) {
  NJ_CHECK(b.index != nullptr);
  index[s] = std::move(b.index);
  probe_width = std::max(probe_width, index[s]->key_width());
  if (b.grouped != nullptr) {
    grouped[s] = std::move(b.grouped);
    rows[s] = grouped[s].get();
  }
}

std::vector<std::size_t> chain_setup::values_read_of(const chain_plan& plan, std::size_t n) {
  std::vector<std::size_t> read(n, 0);
  auto reads = [&read](value_ref v) {
    read[v.table] = std::max<std::size_t>(read[v.table], v.pos + 1);
  };
  for (const value_ref& v : plan.layout) reads(v);
  for (const chain_plan::step& st : plan.steps) {
    for (const value_ref& v : st.probe) reads(v);
  }
  return read;
}

bool chain_setup::fits_row_numbers(const std::vector<const table*>& tables) {
  for (const table* t : tables) {
    if (t->rows.size() >= kNoRow) return false;
  }
  return true;
}

}  // namespace natjoin

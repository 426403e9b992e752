// The index of a right operand: filling it on one thread and on two,
// regrouping the rows of a table whose keys repeat, and listing them. Tables as in the
// end-to-end workloads (bench_util.h): pair's keys are distinct, fanout's
// repeat ten times. The choices these guard are named in key_index.cc and
// index_build.cc.
#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "relational/index_build.h"
#include "relational/key_index.h"

namespace natjoin::bench {
namespace {

// The key is the table's first attribute (position 0).
const std::vector<std::uint32_t> kKeyPositions = {0};

table right_table(std::size_t n, std::size_t repeats) {
  return keyed_table("S", "b", "c", n, std::max<std::size_t>(n / repeats, 1), 2);
}

// One thread fills the index; no regrouping.
void BM_IndexFill(benchmark::State& state) {
  const std::size_t repeats = static_cast<std::size_t>(state.range(1));
  const table t = right_table(static_cast<std::size_t>(state.range(0)), repeats);
  for (auto _ : state) {
    key_index index(t.rows.view(), kKeyPositions, t.descs.size());
    index.fill();
    benchmark::DoNotOptimize(index.distinct_keys());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IndexFill)
    ->Args({100000, 1})
    ->Args({2000000, 1})
    ->Args({2000000, 10})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// The whole build as the join runs it: two threads from 2^16 rows on (when
// the machine has two cores), and the rows regrouped where keys repeat.
void BM_BuildIndex(benchmark::State& state) {
  const std::size_t repeats = static_cast<std::size_t>(state.range(1));
  const table t = right_table(static_cast<std::size_t>(state.range(0)), repeats);
  for (auto _ : state) {
    built_index b = build_index(t.rows.view(), kKeyPositions, t.descs.size());
    benchmark::DoNotOptimize(b.index->distinct_keys());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildIndex)
    ->Args({2000000, 1})
    ->Args({2000000, 10})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Regrouping alone: a filled index of rows whose keys repeat, copied into
// key order. The fill is outside the timed part.
void BM_Regroup(benchmark::State& state) {
  const std::size_t repeats = static_cast<std::size_t>(state.range(1));
  const table t = right_table(static_cast<std::size_t>(state.range(0)), repeats);
  for (auto _ : state) {
    state.PauseTiming();
    key_index index(t.rows.view(), kKeyPositions, t.descs.size());
    index.fill();
    row_list grouped;
    state.ResumeTiming();
    index.regroup(&grouped);
    benchmark::DoNotOptimize(grouped.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Regroup)
    ->Args({2000000, 10})
    ->Args({2000000, 2})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// The build of a join's last table whose keys repeat, probed about once
// per key, through its listing: listed from the links after the fill
// (list_rows, on two threads), or from the slots the fill records
// (index_use::last, list_by_slot).
void BM_BuildListed(benchmark::State& state) {
  const std::size_t rows = static_cast<std::size_t>(state.range(0));
  const std::size_t repeats = static_cast<std::size_t>(state.range(1));
  const bool from_slots = state.range(2) != 0;
  const table t = right_table(rows, repeats);
  const std::size_t probes = rows / repeats;
  for (auto _ : state) {
    built_index b = build_index(t.rows.view(), kKeyPositions, t.descs.size(), probes,
                                from_slots ? index_use::last : index_use::any);
    if (!b.index->listed()) b.index->list_rows(worth_two_threads(rows));
    benchmark::DoNotOptimize(b.index->listed());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildListed)
    ->Args({1000000, 8, 0})
    ->Args({1000000, 8, 1})
    ->Args({2000000, 8, 0})
    ->Args({2000000, 8, 1})
    ->Args({4000000, 8, 0})
    ->Args({4000000, 8, 1})
    ->Args({10000000, 8, 0})
    ->Args({10000000, 8, 1})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace natjoin::bench

BENCHMARK_MAIN();

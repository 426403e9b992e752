// The pieces the join builds before it walks: the key index of a table
// (relational/key_index.h), its lookups, and the counting sort that lays
// rows out by key (relational/sort_by_key.h), each on 1, 2 and every
// usable thread (the last argument, 0 for every core). Tables as in the
// end-to-end workloads (bench_util.h): pair's keys are distinct, fanout's
// repeat ten times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "bench_util.h"
#include "relational/key.h"
#include "relational/key_index.h"
#include "relational/sort_by_key.h"

namespace natjoin::bench {
namespace {

// The key is the table's first attribute (position 0).
table right_table(std::size_t n, std::size_t repeats) {
  return keyed_table("S", "b", "c", n, std::max<std::size_t>(n / repeats, 1), 2);
}

// The whole build: hashing, placing by part, grouping by exact key.
// Arguments: rows, uses of each key, threads.
void BM_KeyIndexBuild(benchmark::State& state) {
  const table t = right_table(static_cast<std::size_t>(state.range(0)),
                              static_cast<std::size_t>(state.range(1)));
  thread_pool& pool = bench_pool(static_cast<unsigned>(state.range(2)));
  for (auto _ : state) {
    const key_index index(t.rows.view(), key_reader({0}), pool);
    benchmark::DoNotOptimize(index.group_bound());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_KeyIndexBuild)
    ->ArgsProduct({{100000, 2000000}, {1, 10}, kThreadCounts})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Every row's group (group_of_rows), as the left side of a step takes it
// from its source's index. The build is outside the timed part.
void BM_GroupOfRows(benchmark::State& state) {
  const table t = right_table(static_cast<std::size_t>(state.range(0)), 10);
  thread_pool& pool = bench_pool(static_cast<unsigned>(state.range(1)));
  const key_index index(t.rows.view(), key_reader({0}), pool);
  for (auto _ : state) {
    const pod_buffer<std::uint32_t> groups = index.group_of_rows(pool);
    benchmark::DoNotOptimize(groups.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GroupOfRows)
    ->ArgsProduct({{2000000}, kThreadCounts})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Lookups of a probe table's keys, half of them absent, a stretch of rows
// per unit of the pool as the executor hands them out (find_rows).
// Arguments: index rows, threads.
void BM_KeyIndexFindRows(benchmark::State& state) {
  // 2M probes, of keys 0 .. 2m - 1 over an index of 0 .. m - 1: a large
  // index, where probes wait for memory, and a small one, cached, where
  // they wait for nothing.
  constexpr std::size_t n = 2000000;
  const std::size_t m = static_cast<std::size_t>(state.range(0));
  const table t = right_table(m, 1);
  const table probe = keyed_table("P", "b", "a", n, 2 * m, 5);
  thread_pool& pool = bench_pool(static_cast<unsigned>(state.range(1)));
  const key_index index(t.rows.view(), key_reader({0}), pool);
  const key_reader probe_key({0});
  const std::size_t units = pool.units_for(n, 4096);
  const std::size_t per = (n + units - 1) / units;
  std::vector<std::uint32_t> found(n);
  for (auto _ : state) {
    pool.run(units, [&](std::size_t u, unsigned) {
      index.find_rows(probe.rows.view(), probe_key, u * per, std::min(n, (u + 1) * per),
                      [&](std::size_t i, std::uint32_t g) { found[i] = g; });
    });
    benchmark::DoNotOptimize(found.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_KeyIndexFindRows)
    ->ArgsProduct({{1000, 2000000}, kThreadCounts})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The counting sort of n numbers by random keys, one in eight dropped:
// keys within the one-pass limit (1,000) and beyond it (the groups of a
// table of n distinct keys). Arguments: numbers, keys, threads.
void BM_SortByKey(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::uint32_t keys = static_cast<std::uint32_t>(state.range(1));
  std::mt19937_64 rng(9);
  std::vector<std::uint32_t> key(n);
  for (std::uint32_t& k : key) {
    k = rng() % 8 == 0 ? sorted_by_key::kDropped : static_cast<std::uint32_t>(rng() % keys);
  }
  thread_pool& pool = bench_pool(static_cast<unsigned>(state.range(2)));
  sorted_by_key sorted;
  for (auto _ : state) {
    sort_by_key(
        n, keys, [&](std::size_t i) { return key[i]; }, pool, &sorted);
    benchmark::DoNotOptimize(sorted.order.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortByKey)
    ->ArgsProduct({{10000000}, {1000, 2000000}, kThreadCounts})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace natjoin::bench

BENCHMARK_MAIN();

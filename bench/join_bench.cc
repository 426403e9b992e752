// The join: plan_chain and write_chain_rows over generated tables, the
// result written into an output whose sink drops the bytes, and join_table
// building the result in memory; each on 1, 2 and every usable thread (the
// last argument, 0 for every core). Shapes as in the end-to-end workloads:
//   pair    R(a,b), S(b,c), each b once per table: N result rows
//   fanout  R(a,b), S(b,c), N/10 keys used 10 times per table: 10N rows
//   cross   R(a), S(b), nothing shared: N*N rows
//   small-right  R(a,b) of N distinct keys, S(b,c) of 2,000 of them: 2,000
//                rows, nearly every probe a miss into an index in the caches
//   many-per-key R(a,b) of N distinct whole numbers, S(b,c) of 5N rows whose
//                keys are R's, skewed (a few keys take most rows): 5N rows.
//                R is the smaller by far, so the plan builds on the left:
//                R is indexed and S's rows are laid out by R's keys.
// The indexes and layouts are built inside each measured run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "relational/join.h"

namespace natjoin::bench {
namespace {

struct operands {
  table left, right;
};

operands make_operands(const std::string& shape, std::size_t n) {
  if (shape == "cross") return {text_table("R", "a", n, 1), text_table("S", "b", n, 2)};
  if (shape == "small-right") {
    constexpr std::size_t kSmall = 2000;
    return {keyed_table("R", "b", "a", n, n, 1), keyed_table("S", "b", "c", kSmall, kSmall, 2)};
  }
  std::size_t keys = shape == "fanout" ? std::max<std::size_t>(n / 10, 1) : n;
  return {keyed_table("R", "b", "a", n, keys, 1), keyed_table("S", "b", "c", n, keys, 2)};
}

operands many_per_key(std::size_t n) {
  std::mt19937_64 rng(3);
  std::vector<std::uint64_t> numbers(n);
  for (std::size_t i = 0; i < n; ++i) numbers[i] = i;
  std::shuffle(numbers.begin(), numbers.end(), rng);
  operands ops;
  // assign(): a one-letter literal assigned sets off a false -Wrestrict
  // in GCC 12.
  ops.left.name.assign(1, 'R');
  ops.left.descs = {{"a", "text"}, {"b", "int"}};
  for (std::uint64_t k : numbers) ops.left.rows.push_back({text_value(rng), std::to_string(k)});
  ops.right.name.assign(1, 'S');
  ops.right.descs = {{"b", "int"}, {"c", "text"}};
  std::uniform_real_distribution<double> unit(0, 1);
  for (std::size_t r = 0; r < 5 * n; ++r) {
    // The cube of a uniform draw: a few keys take most rows.
    const double u = unit(rng);
    const std::size_t pick = std::min(n - 1, static_cast<std::size_t>(u * u * u * n));
    ops.right.rows.push_back({std::to_string(numbers[pick]), text_value(rng)});
  }
  return ops;
}

join_options on_threads(const benchmark::State& state, int arg) {
  join_options options;
  options.pool = &bench_pool(static_cast<unsigned>(state.range(arg)));
  return options;
}

void write_chain(benchmark::State& state, const std::string& shape) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const operands ops = shape == "many-per-key" ? many_per_key(n) : make_operands(shape, n);
  const std::vector<const table*> tables = {&ops.left, &ops.right};
  const std::size_t bytes = write_chain_loop(state, tables, row_format{}, on_threads(state, 1));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_WriteChainRows_Pair(benchmark::State& state) { write_chain(state, "pair"); }
void BM_WriteChainRows_Fanout(benchmark::State& state) { write_chain(state, "fanout"); }
void BM_WriteChainRows_Cross(benchmark::State& state) { write_chain(state, "cross"); }
void BM_WriteChainRows_SmallRight(benchmark::State& state) { write_chain(state, "small-right"); }
void BM_WriteChainRows_ManyPerKey(benchmark::State& state) { write_chain(state, "many-per-key"); }

BENCHMARK(BM_WriteChainRows_Pair)
    ->ArgsProduct({{100000, 1000000}, kThreadCounts})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteChainRows_Fanout)
    ->ArgsProduct({{100000}, kThreadCounts})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteChainRows_Cross)
    ->ArgsProduct({{1000, 3000}, kThreadCounts})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteChainRows_SmallRight)
    ->ArgsProduct({{1000000}, kThreadCounts})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteChainRows_ManyPerKey)
    ->ArgsProduct({{200000, 2000000}, kThreadCounts})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The two-table join with the result stored as a table.
void BM_JoinTable_Pair(benchmark::State& state) {
  const operands ops = make_operands("pair", static_cast<std::size_t>(state.range(0)));
  const join_options options = on_threads(state, 1);
  for (auto _ : state) {
    join_result r = join_table(ops.left, ops.right, options);
    benchmark::DoNotOptimize(r.result.rows.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_JoinTable_Pair)
    ->ArgsProduct({{100000, 1000000}, kThreadCounts})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace natjoin::bench

BENCHMARK_MAIN();

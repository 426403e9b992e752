// The join: plan_chain and write_chain_rows over generated tables, the
// result written into an output whose sink drops the bytes, and join_table
// building the result in memory. Shapes as in the end-to-end workloads:
//   pair    R(a,b), S(b,c), each b once per table: N result rows
//   fanout  R(a,b), S(b,c), N/10 keys used 10 times per table: 10N rows
//   cross   R(a), S(b), nothing shared: N*N rows
//   small-right  R(a,b) of N distinct keys, S(b,c) of 2,000 of them: 2,000
//                rows, nearly every probe a miss into an index in the caches
//   many-per-key R(a,b) of N distinct whole numbers, S(b,c) of 5N rows whose
//                keys are R's, skewed: 5N rows. Dense: R's numbers are
//                0 .. N-1, and the join takes the partner list
//                (relational/partner_list.h); spread: they are seven apart,
//                too far for it, and the join indexes S.
// The index build of the right table is part of each measured run.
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

operands many_per_key(std::size_t n, std::uint64_t apart) {
  std::mt19937_64 rng(3);
  std::vector<std::uint64_t> numbers(n);
  for (std::size_t i = 0; i < n; ++i) numbers[i] = i * apart;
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

void write_chain(benchmark::State& state, const std::string& shape) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const operands ops = shape == "dense"    ? many_per_key(n, 1)
                       : shape == "spread" ? many_per_key(n, 7)
                                           : make_operands(shape, n);
  const std::vector<const table*> tables = {&ops.left, &ops.right};
  const std::size_t bytes = write_chain_loop(state, tables);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_WriteChainRows_Pair(benchmark::State& state) { write_chain(state, "pair"); }
void BM_WriteChainRows_Fanout(benchmark::State& state) { write_chain(state, "fanout"); }
void BM_WriteChainRows_Cross(benchmark::State& state) { write_chain(state, "cross"); }
void BM_WriteChainRows_SmallRight(benchmark::State& state) { write_chain(state, "small-right"); }

void BM_WriteChainRows_ManyPerKey_Dense(benchmark::State& state) { write_chain(state, "dense"); }
void BM_WriteChainRows_ManyPerKey_Spread(benchmark::State& state) { write_chain(state, "spread"); }

BENCHMARK(BM_WriteChainRows_Pair)->Arg(100000)->Arg(1000000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteChainRows_Fanout)->Arg(100000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteChainRows_Cross)->Arg(1000)->Arg(3000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteChainRows_SmallRight)->Arg(1000000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteChainRows_ManyPerKey_Dense)->Arg(200000)->Arg(2000000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteChainRows_ManyPerKey_Spread)->Arg(200000)->Arg(2000000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The two-table join with the result stored as a table.
void BM_JoinTable_Pair(benchmark::State& state) {
  const operands ops = make_operands("pair", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    join_result r = join_table(ops.left, ops.right);
    benchmark::DoNotOptimize(r.result.rows.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_JoinTable_Pair)->Arg(100000)->Arg(1000000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace natjoin::bench

BENCHMARK_MAIN();

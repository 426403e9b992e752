// The join: plan_chain and write_chain_rows over generated tables, the
// result written into an output whose sink drops the bytes, and join_table
// building the result in memory. Shapes as in the end-to-end workloads:
//   pair    R(a,b), S(b,c), each b once per table: N result rows
//   fanout  R(a,b), S(b,c), N/10 keys used 10 times per table: 10N rows
//   cross   R(a), S(b), nothing shared: N*N rows
//   small-right  R(a,b) of N distinct keys, S(b,c) of 2,000 of them: 2,000
//                rows, nearly every probe a miss into an index in the caches
// The index build of the right table is part of each measured run.
#include <benchmark/benchmark.h>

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

void write_chain(benchmark::State& state, const std::string& shape) {
  const operands ops = make_operands(shape, static_cast<std::size_t>(state.range(0)));
  const std::vector<const table*> tables = {&ops.left, &ops.right};
  const std::size_t bytes = write_chain_loop(state, tables);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_WriteChainRows_Pair(benchmark::State& state) { write_chain(state, "pair"); }
void BM_WriteChainRows_Fanout(benchmark::State& state) { write_chain(state, "fanout"); }
void BM_WriteChainRows_Cross(benchmark::State& state) { write_chain(state, "cross"); }
void BM_WriteChainRows_SmallRight(benchmark::State& state) { write_chain(state, "small-right"); }

BENCHMARK(BM_WriteChainRows_Pair)->Arg(100000)->Arg(1000000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteChainRows_Fanout)->Arg(100000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteChainRows_Cross)->Arg(1000)->Arg(3000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteChainRows_SmallRight)->Arg(1000000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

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

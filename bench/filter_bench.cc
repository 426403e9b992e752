// Where the filter of a right operand's rows (relational/row_filter.h) pays:
// a pair L(a,k), R(k,v) joined as the tool joins it (write_chain_rows, the
// result dropped), with R's rows filtered by L's keys before its index is
// built (filter_rule::always) and without (filter_rule::never), for a range
// of L's sizes and of the fraction of R's rows whose key occurs in L. The
// filter_rule thresholds (1/source_ratio of the right rows for L, max_kept
// for the fraction) lie where the two lines cross; bench/SHAPES.md has the
// figures.
//
// R has 1M rows (kRightRows); its matched rows take L's keys evenly, the
// other rows keys of their own, each used by 1 or 10 rows. Arguments: L's
// rows, per mille of R's rows matched, uses of each unmatched key, and 1
// for the filter, 0 without.
#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "relational/result_writer.h"
#include "relational/row_filter.h"

namespace natjoin::bench {
namespace {

constexpr std::size_t kRightRows = 1000000;

struct operands {
  table left, right;
};

table empty_table(const std::string& name, const std::string& first, const std::string& second) {
  table t;
  t.name = name;
  t.descs = {{first, first == "k" ? "int" : "text"}, {second, second == "k" ? "int" : "text"}};
  return t;
}

operands make_operands(std::size_t left_rows, std::size_t matched_per_mille,
                       std::size_t repeats) {
  std::mt19937_64 rng(7);
  operands ops{empty_table("L", "a", "k"), empty_table("R", "k", "v")};
  for (std::size_t i = 0; i < left_rows; ++i) {
    const std::string text = text_value(rng), key = key_value(i);
    ops.left.rows.push_back({text, key});
  }
  const std::size_t matched = kRightRows * matched_per_mille / 1000;
  std::vector<std::uint64_t> keys(kRightRows);
  for (std::size_t i = 0; i < kRightRows; ++i) {
    // Matched rows take L's keys in turn; the others keys beyond them,
    // each `repeats` times.
    keys[i] = i < matched ? i % left_rows : left_rows + i / repeats;
  }
  std::shuffle(keys.begin(), keys.end(), rng);
  for (std::uint64_t k : keys) {
    const std::string key = key_value(k), text = text_value(rng);
    ops.right.rows.push_back({key, text});
  }
  return ops;
}

void BM_FilterSweep(benchmark::State& state) {
  const operands ops = make_operands(static_cast<std::size_t>(state.range(0)),
                                     static_cast<std::size_t>(state.range(1)),
                                     static_cast<std::size_t>(state.range(2)));
  const filter_rule rule = state.range(3) != 0 ? filter_rule::always() : filter_rule::never();
  const std::vector<const table*> tables = {&ops.left, &ops.right};
  benchmark::DoNotOptimize(write_chain_loop(state, tables, row_format{}, rule));
}
BENCHMARK(BM_FilterSweep)
    ->ArgsProduct({{kRightRows / 256, kRightRows / 64, kRightRows / 16, kRightRows / 4},
                   {10, 100, 250, 500},
                   {1, 10},
                   {0, 1}})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace natjoin::bench

BENCHMARK_MAIN();

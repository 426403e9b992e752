// The table writer: write_table of a stored table of N rows of three
// eight-byte values into an output whose sink drops the bytes. Measures the
// decoding of stored rows and the formatting of lines.
#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "text/writer.h"

namespace natjoin::bench {
namespace {

void BM_WriteTable(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(3);
  table t;
  t.name = "result";
  t.descs = {{"a", "text"}, {"b", "int"}, {"c", "text"}};
  for (std::uint64_t k : shuffled_keys(n, n, rng)) {
    t.rows.push_back({text_value(rng), key_value(k), text_value(rng)});
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    discard_sink sink;
    {
      output out(&sink);
      write_table(t, out);
      out.finish();
    }
    bytes = sink.bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_WriteTable)
    ->Arg(10000)
    ->Arg(1000000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace natjoin::bench

BENCHMARK_MAIN();

// The block reader: read_block over an in-memory block of N row lines
// (`00000042,Xy3kP0aZ`, as in the end-to-end workloads), echoed into an
// output whose sink drops the bytes. The line splitting, the value splitting
// and the echo are what is measured; the input is already in memory.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_util.h"
#include "text/line_reader.h"
#include "text/reader.h"

namespace natjoin::bench {
namespace {

std::string block_text(std::size_t n) {
  std::mt19937_64 rng(1);
  std::string text = "R(a int,b text)\n";
  for (std::uint64_t k : shuffled_keys(n, n, rng)) {
    text += key_value(k);
    text += ',';
    text += text_value(rng);
    text += '\n';
  }
  return text;
}

void run(benchmark::State& state, bool keep_rows) {
  const std::string text = block_text(static_cast<std::size_t>(state.range(0)));
  const keep_filter keep = [keep_rows](const table&) { return keep_rows; };
  for (auto _ : state) {
    discard_sink sink;
    line_reader in(text);
    table t;
    {
      output out(&sink);
      read_block(in, out, &t, keep);
      out.finish();
    }
    benchmark::DoNotOptimize(t.rows.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A selected table: every row is split and stored, and echoed.
void BM_ReadBlock_Kept(benchmark::State& state) { run(state, true); }
// A table the query does not name: rows are echoed only.
void BM_ReadBlock_EchoOnly(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_ReadBlock_Kept)->Arg(10000)->Arg(1000000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBlock_EchoOnly)->Arg(10000)->Arg(1000000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace natjoin::bench

BENCHMARK_MAIN();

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

// Notes as the tool takes them: the lines are counted and every row's
// width checked; the block has no row to tell of.
struct quiet_notes : read_notes {
  void header(std::uint64_t, std::string_view, const table&, bool) override {}
  void header_departs(std::uint64_t, const header_issue&) override {}
  void row_width(std::uint64_t, std::size_t, std::size_t, std::uint64_t) override {}
  void unclosed_quote(std::uint64_t, std::uint64_t) override {}
  void byte_after_quote(std::uint64_t, char, std::uint64_t) override {}
};

void run(benchmark::State& state, bool keep_rows, bool noted = false, bool in_blocks = false) {
  const std::string text = block_text(static_cast<std::size_t>(state.range(0)));
  const keep_filter keep = [keep_rows](const table&) { return keep_rows; };
  for (auto _ : state) {
    discard_sink sink;
    memory_source source(text);
    line_reader in = in_blocks ? line_reader(&source) : line_reader(text);
    table t;
    quiet_notes notes;
    {
      output out(&sink);
      read_block(in, out, &t, keep, nullptr, noted ? &notes : nullptr);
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
// Both as the tool reads them, with notes for its warnings: the lines
// counted and each row's number of values checked.
void BM_ReadBlock_KeptNoted(benchmark::State& state) { run(state, true, true); }
void BM_ReadBlock_EchoOnlyNoted(benchmark::State& state) { run(state, false, true); }
// A table of about 100 MB, read a block at a time as from a file: the
// fresh memory its rows take is part of the cost.
void BM_ReadBlock_KeptLarge(benchmark::State& state) { run(state, true, true, true); }

BENCHMARK(BM_ReadBlock_Kept)
    ->Arg(10000)
    ->Arg(1000000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBlock_EchoOnly)
    ->Arg(10000)
    ->Arg(1000000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBlock_KeptNoted)
    ->Arg(10000)
    ->Arg(1000000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBlock_KeptLarge)->Arg(6000000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBlock_EchoOnlyNoted)
    ->Arg(10000)
    ->Arg(1000000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace natjoin::bench

BENCHMARK_MAIN();

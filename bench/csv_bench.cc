// Reading CSV into a table: natjoin's reader (text/csv_reader.h) beside
// libcsv (Debian's libcsv-dev), each storing every field of every record
// into a row_list as the join reads it. The input is in memory; what is
// measured is the parsing and the storing.
//
// Shapes, as the end-to-end workloads' CSV files: pair (2 columns,
// `00000042,Xy3kP0aZ`) and wide (8 columns of 8 bytes). Variants: `sorted`,
// a header in name order (the reader's one-pass path); `unsorted`, the same
// columns in another order (every record is split, then stored in name
// order); `quoted`, every field in quotes (every record is split).
#include <benchmark/benchmark.h>
#include <csv.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "text/csv_reader.h"

namespace natjoin::bench {
namespace {

enum class variant { sorted, unsorted, quoted };

std::string csv_text(std::size_t columns, std::size_t rows, variant v) {
  std::mt19937_64 rng(1);
  std::string text;
  for (std::size_t c = 0; c < columns; ++c) {
    if (c > 0) text += ',';
    // unsorted: the names descend.
    text += static_cast<char>(v == variant::unsorted ? 'a' + columns - 1 - c : 'a' + c);
  }
  text += '\n';
  for (std::uint64_t k : shuffled_keys(rows, rows, rng)) {
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) text += ',';
      const std::string value = c == 0 ? key_value(k) : text_value(rng);
      if (v == variant::quoted) {
        text += '"' + value + '"';
      } else {
        text += value;
      }
    }
    text += '\n';
  }
  return text;
}

std::size_t columns_of(const benchmark::State& state) { return state.range(0) == 0 ? 2 : 8; }
std::size_t rows_of(const benchmark::State& state) {
  return state.range(0) == 0 ? 1000000 : 250000;
}

void own(benchmark::State& state, variant v) {
  const std::string text = csv_text(columns_of(state), rows_of(state), v);
  for (auto _ : state) {
    memory_source source(text);
    csv_table_reader reader(&source, ',');
    table t;
    if (!reader.read_header(&t) || !reader.read_rows(&t)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(t.rows.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// libcsv hands each field to a callback and each record's end to another.
// Spaces are not trimmed (as natjoin does not trim), the header goes to
// the descriptors, and the fields of the other records are stored as they
// come (the header is in name order but for `unsorted`, where the fields
// are put in order as natjoin's reader puts them).
struct libcsv_sink {
  table* t;
  std::vector<std::string> fields;
  std::vector<std::uint32_t> order;
  bool header_done = false;
  bool in_order = true;
};

int no_space(unsigned char) { return 0; }

void on_field(void* data, std::size_t n, void* ctx) {
  auto* s = static_cast<libcsv_sink*>(ctx);
  if (!s->header_done || !s->in_order) {
    s->fields.emplace_back(static_cast<const char*>(data), n);
    return;
  }
  if (s->fields.empty()) {
    s->t->rows.begin_row();
    s->fields.emplace_back();  // marks the record as begun
  }
  s->t->rows.add_value(std::string_view(static_cast<const char*>(data), n));
}

void on_record(int, void* ctx) {
  auto* s = static_cast<libcsv_sink*>(ctx);
  if (!s->header_done) {
    s->header_done = true;
    s->order.resize(s->fields.size());
    for (std::uint32_t i = 0; i < s->order.size(); ++i) s->order[i] = i;
    std::sort(s->order.begin(), s->order.end(),
              [s](std::uint32_t a, std::uint32_t b) { return s->fields[a] < s->fields[b]; });
    for (std::size_t k = 0; k < s->order.size(); ++k) {
      if (s->order[k] != k) s->in_order = false;
      s->t->descs.push_back({s->fields[s->order[k]], ""});
    }
  } else if (!s->in_order) {
    s->t->rows.begin_row();
    for (std::uint32_t at : s->order) {
      s->t->rows.add_value(at < s->fields.size() ? s->fields[at] : std::string());
    }
  }
  s->fields.clear();
}

void libcsv(benchmark::State& state, variant v) {
  const std::string text = csv_text(columns_of(state), rows_of(state), v);
  for (auto _ : state) {
    table t;
    libcsv_sink sink{&t, {}, {}, false, true};
    csv_parser p;
    csv_init(&p, CSV_STRICT | CSV_STRICT_FINI);
    csv_set_space_func(&p, no_space);
    // In blocks of 1 MiB, as natjoin reads.
    for (std::size_t at = 0; at < text.size(); at += 1 << 20) {
      const std::size_t n = std::min<std::size_t>(1 << 20, text.size() - at);
      if (csv_parse(&p, text.data() + at, n, on_field, on_record, &sink) != n) {
        state.SkipWithError("libcsv: parse error");
      }
    }
    csv_fini(&p, on_field, on_record, &sink);
    csv_free(&p);
    benchmark::DoNotOptimize(t.rows.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Own_Sorted(benchmark::State& state) { own(state, variant::sorted); }
void BM_Own_Unsorted(benchmark::State& state) { own(state, variant::unsorted); }
void BM_Own_Quoted(benchmark::State& state) { own(state, variant::quoted); }
void BM_Libcsv_Sorted(benchmark::State& state) { libcsv(state, variant::sorted); }
void BM_Libcsv_Unsorted(benchmark::State& state) { libcsv(state, variant::unsorted); }
void BM_Libcsv_Quoted(benchmark::State& state) { libcsv(state, variant::quoted); }

// Argument 0: pair, 1: wide.
#define NATJOIN_CSV_BENCH(f)                                                    \
  BENCHMARK(f)->ArgName("wide")->Arg(0)->Arg(1)->MeasureProcessCPUTime()->Unit( \
      benchmark::kMillisecond)
NATJOIN_CSV_BENCH(BM_Own_Sorted);
NATJOIN_CSV_BENCH(BM_Libcsv_Sorted);
NATJOIN_CSV_BENCH(BM_Own_Unsorted);
NATJOIN_CSV_BENCH(BM_Libcsv_Unsorted);
NATJOIN_CSV_BENCH(BM_Own_Quoted);
NATJOIN_CSV_BENCH(BM_Libcsv_Quoted);

}  // namespace
}  // namespace natjoin::bench

BENCHMARK_MAIN();

// Shared pieces of the micro-benchmarks: a sink that drops every byte, a
// source that hands out a string as a file would, generated tables in the shapes of the end-to-end
// workloads (eight-byte values, zero-padded decimal keys, random letters and digits elsewhere), and
// the measured loop of a join written as the tool writes it.
//
// Every benchmark measures the CPU time of the whole process, so that the
// output's writer thread counts, and so that programs running beside it on
// a shared machine disturb the figures less than they disturb wall time;
// the rates (bytes_per_second, items_per_second) are per CPU second. The
// exceptions are the engine's benchmarks at 1, 2 and every usable thread
// (join_bench.cc, index_bench.cc), which report wall time beside the CPU
// time: what more threads buy shows in wall time only.
#ifndef NATJOIN_BENCH_BENCH_UTIL_H_
#define NATJOIN_BENCH_BENCH_UTIL_H_

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "model/table.h"
#include "relational/plan.h"
#include "relational/result_writer.h"
#include "text/line_reader.h"
#include "text/output.h"
#include "util/thread_pool.h"

namespace natjoin::bench {

// Counts the bytes written and keeps none: the cost measured is the
// producer's, not the file system's.
class discard_sink : public byte_sink {
 public:
  bool write(const char*, std::size_t n) override {
    bytes += n;
    return true;
  }
  std::size_t bytes = 0;
};

// Hands out the bytes of a string, its size known in advance, as a file
// is read. The string must outlive the source.
class memory_source : public byte_source {
 public:
  // positional: read_at() works too, as for a regular file.
  explicit memory_source(const std::string& bytes, bool positional = false)
      : bytes_(bytes), positional_(positional) {}
  long read(char* buf, std::size_t n) override {
    n = std::min(n, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }
  std::size_t size_hint() const override { return bytes_.size(); }
  bool positional() const override { return positional_; }
  long read_at(std::uint64_t offset, char* buf, std::size_t n) override {
    if (!positional_) return -1;
    if (offset >= bytes_.size()) return 0;
    n = std::min(n, bytes_.size() - static_cast<std::size_t>(offset));
    std::memcpy(buf, bytes_.data() + offset, n);
    return static_cast<long>(n);
  }

 private:
  const std::string& bytes_;
  bool positional_;
  std::size_t pos_ = 0;
};

// An eight-digit key.
inline std::string key_value(std::uint64_t k) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08llu", static_cast<unsigned long long>(k % 100000000));
  return buf;
}

// Eight random letters and digits.
inline std::string text_value(std::mt19937_64& rng) {
  static const char alnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string v(8, ' ');
  for (char& c : v) c = alnum[rng() % (sizeof alnum - 1)];
  return v;
}

// n key numbers in [0, distinct), each used n / distinct times, shuffled.
inline std::vector<std::uint64_t> shuffled_keys(std::size_t n, std::size_t distinct,
                                                std::mt19937_64& rng) {
  std::vector<std::uint64_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = i % distinct;
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

// A two-attribute table: `key_name` holds n keys from `distinct` values
// (shuffled), `text_name` random text. Descriptors ascend by name.
inline table keyed_table(const std::string& name, const std::string& key_name,
                         const std::string& text_name, std::size_t n, std::size_t distinct,
                         std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  table t;
  t.name = name;
  bool key_first = key_name < text_name;
  t.descs = key_first ? std::vector<rec_desc>{{key_name, "int"}, {text_name, "text"}}
                      : std::vector<rec_desc>{{text_name, "text"}, {key_name, "int"}};
  for (std::uint64_t k : shuffled_keys(n, distinct, rng)) {
    std::string key = key_value(k), text = text_value(rng);
    if (key_first) {
      t.rows.push_back({key, text});
    } else {
      t.rows.push_back({text, key});
    }
  }
  return t;
}

// A one-attribute table of n random text values.
inline table text_table(const std::string& name, const std::string& attr, std::size_t n,
                        std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  table t;
  t.name = name;
  t.descs = {{attr, "text"}};
  for (std::size_t i = 0; i < n; ++i) t.rows.push_back({text_value(rng)});
  return t;
}

// A pool of `threads` workers, 0 standing for one per usable core, made
// on first use and kept: a benchmark's iterations do not pay for starting
// threads, as the tool's one run does not either.
inline thread_pool& bench_pool(unsigned threads) {
  static std::map<unsigned, std::unique_ptr<thread_pool>> pools;
  std::unique_ptr<thread_pool>& pool = pools[threads];
  if (!pool) pool = std::make_unique<thread_pool>(threads == 0 ? usable_cores() : threads);
  return *pool;
}

// The thread counts the engine's benchmarks take as their last argument:
// one, two, and every usable core (0).
inline const std::vector<std::int64_t> kThreadCounts = {1, 2, 0};

// The benchmark's measured loop for the join of `tables` as the tool runs
// it: each iteration plans the chain and writes its result rows
// (write_chain_rows, in `format`, with `options`) into an output whose
// sink drops them. Returns the bytes one iteration writes, for the
// caller's rates; skips the benchmark with an error, and returns 0, when
// the plan finds a type conflict.
inline std::size_t write_chain_loop(benchmark::State& state,
                                    const std::vector<const table*>& tables, row_format format = {},
                                    const join_options& options = {}) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    chain_plan plan;
    if (plan_chain(tables, &plan)) {
      state.SkipWithError("type conflict");
      break;
    }
    discard_sink sink;
    {
      output out(&sink);
      write_chain_rows(tables, plan, out, format, options);
      out.finish();
    }
    bytes = sink.bytes;
  }
  return bytes;
}

}  // namespace natjoin::bench

#endif  // NATJOIN_BENCH_BENCH_UTIL_H_

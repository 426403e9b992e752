/*
 * Takes a planned chain of joins to its output: picks the physical plan, builds a chain_run from
 * it, then writes the rows as CSV or as text. For text, room() sizes a row and render() fills it,
 * so the two must change together. Building and writing are timed apart for an optional report.
 */
#include "relational/result_writer.h"

#include <chrono>
#include <cstring>
#include <string_view>

#include "relational/chain_run.h"
#include "relational/csv_result_rows.h"
#include "relational/row_writing.h"
#include "util/check.h"
#include "util/short_bytes.h"

namespace natjoin {

namespace {

// The text format: values between commas, then the line end.
struct text_rows {
  std::size_t room(const chain_run::walker& walk, const chain_plan& plan,
                   std::string_view line_end) const {
    // One byte per layout value covers the commas, one more than render() writes: 3 values take 2.
    return row_writing::tuple_bytes(walk, plan) + plan.layout.size() + line_end.size();
  }
  char* render(const chain_run::walker& walk, const chain_plan& plan, std::string_view line_end,
               char* p) const {
    bool first = true;
    for (value_ref v : plan.layout) {
      // An empty value still gets its comma, so a, nothing and b give a,,b.
      if (!first) *p++ = ',';
      first = false;
      const std::string_view value = walk.value(v);
      copy_bytes(value, p);
      p += value.size();
    }
    std::memcpy(p, line_end.data(), line_end.size());
    return p + line_end.size();
  }
};

double seconds_between(std::chrono::steady_clock::time_point a,
                       std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

void write_chain_rows(const std::vector<const table*>& tables, const chain_plan& plan, output& out,
                      row_format format, const join_options& options) {
  NJ_CHECK(tables.size() >= 2 && plan.steps.size() + 1 == tables.size());
  thread_pool& pool = options.pool != nullptr ? *options.pool : thread_pool::shared();
  const physical_plan phys = choose_plan(tables, plan, pool.size(), options.settings);
  // The clock starts after choose_plan, so build_seconds leaves planning out.
  const auto start = std::chrono::steady_clock::now();
  const chain_run run(tables, plan, phys, pool);
  // Runs before the build time is taken, so the callback's own time counts in build_seconds.
  if (options.built) options.built(run, pool);
  const auto built = std::chrono::steady_clock::now();
  if (format.csv) {
    write_csv_rows(run, pool, out, format.delimiter, format.plain_values);
  } else {
    row_writing::write_rows(run, pool, out, text_rows{});
  }
  if (options.report != nullptr) {
    options.report->plan = describe_plan(tables, phys);
    options.report->build_seconds = seconds_between(start, built);
    options.report->write_seconds = seconds_between(built, std::chrono::steady_clock::now());
    options.report->build_bytes = run.memory_bytes();
  }
}

}  // namespace natjoin

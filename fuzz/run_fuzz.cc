// The whole run on arbitrary bytes: input file bytes to output file bytes,
// in memory.
//
// The first byte chooses how the input is handed over (the line reader's
// block size and the size of the pieces a read returns); the rest is the
// file. Checked: the output starts with the query line and a line end, then
// the echo that the input pass writes alone; it is the same whether the input
// is read from memory or piece by piece; with "\r\n" as the line end it is the
// same text with every "\n" so replaced; on success it ends with a line end.
// And the result section, or the type conflict, is what the plain nested-loop
// join of the selected tables in join order gives. The runs join on a
// shared pool of three threads; the selected tables are also joined on a
// pool of two to four with the sides and units the first byte picks, which
// must give the reference's rows too.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/passes.h"
#include "fuzz_util.h"
#include "reference_join.h"
#include "relational/order.h"
#include "relational/physical_plan.h"
#include "relational/plan.h"
#include "relational/result_writer.h"
#include "text/line_reader.h"
#include "text/output.h"
#include "text/writer.h"
#include "util/thread_pool.h"

namespace natjoin::fuzz {
namespace {

// Result rows beyond this would make one run slow; such inputs are only
// read.
constexpr double kMaxResultRows = 1 << 14;

std::string plain_text(const testing::plain_table& t) {
  table head;
  head.name = t.name;
  head.descs = t.descs;
  std::string text = header_line(head) + "\n";
  for (const testing::plain_row& row : t.rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) text += ',';
      text += row[i];
    }
    text += '\n';
  }
  return text;
}

// Pools of 2, 3 and 4 threads, made once for the whole run.
thread_pool& pool_of(unsigned threads) {
  static std::unique_ptr<thread_pool> pools[3];
  std::unique_ptr<thread_pool>& p = pools[threads - 2];
  if (!p) p = std::make_unique<thread_pool>(threads);
  return *p;
}

// The engine's choices the first byte picks, beside the reading's: the
// pool, the sides and the units.
join_options options_of(std::uint8_t b) {
  join_options options;
  options.pool = &pool_of(2 + b % 3);
  if (b / 3 % 3 == 0) options.settings.side = build_side::right;
  if (b / 3 % 3 == 1) options.settings.side = build_side::left;
  options.settings.units_per_thread = b / 9 % 2 == 0 ? 1 : std::size_t{1} << 20;
  return options;
}

std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace
}  // namespace natjoin::fuzz

// The runs' own pool has several threads whatever the machine has.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  natjoin::thread_pool::configure(3);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace natjoin;
  using namespace natjoin::fuzz;
  if (size < 1) return 0;
  const std::size_t block_size = 16 + (bytes[0] & 0x0f);
  const std::vector<std::size_t> pieces{1u + (bytes[0] >> 4), 7};
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const std::vector<std::string> lines = plain_lines(data);

  // The input pass alone: the echo and the selected tables.
  string_sink echo_sink;
  std::vector<table> selected;
  {
    line_reader in(data);
    output out(&echo_sink);
    selected = input_pass(in, out);
    FUZZ_CHECK(out.finish());
  }
  const std::string& echo = echo_sink.text;
  const std::string query = lines.empty() ? std::string() : lines[0];
  FUZZ_CHECK(echo.compare(0, query.size() + 1, query + "\n") == 0);

  double result_rows = 1;
  for (const table& t : selected) result_rows *= static_cast<double>(t.rows.size());
  if (selected.size() >= 2 && result_rows > kMaxResultRows) return 0;

  string_sink sink;
  run_outcome outcome;
  {
    line_reader in(data);
    output out(&sink);
    outcome = process(in, out);
    FUZZ_CHECK(out.finish());
  }
  const std::string& text = sink.text;

  string_sink chunked_sink;
  run_outcome chunked_outcome;
  {
    chunked_source src(data, pieces);
    line_reader in(&src, block_size);
    output out(&chunked_sink, "\r\n");
    chunked_outcome = process(in, out);
    FUZZ_CHECK(out.finish());
  }
  FUZZ_CHECK(chunked_outcome.status == outcome.status);
  FUZZ_CHECK(chunked_sink.text == crlf(text));

  FUZZ_CHECK(text.compare(0, echo.size(), echo) == 0);
  FUZZ_CHECK(outcome.status == run_status::ok || outcome.status == run_status::type_conflict);

  // What the plain join of the selected tables, in join order, gives.
  sort_tables(selected);
  std::vector<testing::plain_table> plain;
  for (const table& t : selected) plain.push_back(testing::to_plain(t));
  testing::reference_result want = testing::reference_join_all(plain);
  if (want.conflict) {
    FUZZ_CHECK(outcome.status == run_status::type_conflict);
    FUZZ_CHECK(outcome.conflict.left == want.left && outcome.conflict.right == want.right);
    FUZZ_CHECK(text == echo);
    FUZZ_CHECK(conflict_report(outcome.conflict).rfind("Hiba a bemeneti adatokban!\n", 0) == 0);
  } else {
    FUZZ_CHECK(outcome.status == run_status::ok);
    FUZZ_CHECK(text.back() == '\n');
    FUZZ_CHECK(text == echo + "\n" + plain_text(want.result));
    if (selected.size() >= 2) {
      std::vector<const table*> chain;
      for (const table& t : selected) chain.push_back(&t);
      chain_plan plan;
      FUZZ_CHECK(!plan_chain(chain, &plan).has_value());
      string_sink rows;
      {
        output out(&rows);
        write_chain_rows(chain, plan, out, row_format{}, options_of(bytes[0]));
        FUZZ_CHECK(out.finish());
      }
      const std::string result = plain_text(want.result);
      FUZZ_CHECK(rows.text == result.substr(result.find('\n') + 1));
    }
  }
  return 0;
}

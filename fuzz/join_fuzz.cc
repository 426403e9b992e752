// Differential: random tables built from the fuzz bytes; the engine, on a
// pool of two to four threads and with the plan's sides and units drawn
// from the bytes, must give exactly what the plain nested-loop join gives.
//
// The tables draw attribute names from a few letters (so that names match and
// descriptor lists come in and out of order), types mostly fixed per name
// (so that conflicts are rare but reachable), rows shorter and longer than the
// descriptor list, and values from a small set (so that keys repeat and the
// index holds long groups). One table may then get thousands of copies of
// one of its rows: a key of thousands of rows, whose matches for one row are
// cut into several units, or a first table whose rows are cut into several,
// all written by the workers in turn. Checked: join_all against the left
// fold of the reference join, table for table and conflict for conflict;
// plan_chain's conflict; chain_rows, count_chain_rows and write_chain_rows
// (text with "\n", CSV with "\r\n") against the reference rows.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "reference_join.h"
#include "relational/join.h"
#include "relational/physical_plan.h"
#include "relational/result_writer.h"
#include "text/output.h"
#include "util/thread_pool.h"

namespace natjoin::fuzz {
namespace {

const char* const kNames[] = {"a", "b", "c", "d", "", "ab", "B", "\xe9"};
const char* const kTypes[] = {"int", "", "char(10)"};
const char* const kValues[] = {"", "0", "1", "2", "x,y", "'q'", "1 ", "\xff", "\"", "a\r\nb"};

// The copies of a row one input may add, against the product of the
// other tables' rows: the reference fold and the result stay some tens of
// thousands of rows, so that an input runs in milliseconds, while one key
// can still hold more rows than the executor puts in one unit.
constexpr std::size_t kCopyBudget = 24000;
constexpr std::size_t kMaxCopies = 6000;

// Pools of 2, 3 and 4 threads, made once for the whole run.
thread_pool& pool_of(unsigned threads) {
  static std::unique_ptr<thread_pool> pools[3];
  std::unique_ptr<thread_pool>& p = pools[threads - 2];
  if (!p) p = std::make_unique<thread_pool>(threads);
  return *p;
}

std::string pick_type(FuzzedDataProvider& fdp, std::size_t name) {
  // Usually the name's own type; now and then any type, which may conflict.
  if (fdp.ConsumeIntegralInRange<int>(0, 15) == 0) return fdp.PickValueInArray(kTypes);
  return kTypes[name % 3];
}

std::string pick_value(FuzzedDataProvider& fdp) {
  if (fdp.ConsumeIntegralInRange<int>(0, 15) == 0) return fdp.ConsumeRandomLengthString(6);
  return fdp.PickValueInArray(kValues);
}

testing::plain_table make_table(FuzzedDataProvider& fdp, std::size_t max_rows) {
  testing::plain_table t;
  t.name = fdp.ConsumeBool() ? "R" : "S";
  std::size_t ndescs = fdp.ConsumeIntegralInRange<std::size_t>(0, 4);
  for (std::size_t k = 0; k < ndescs; ++k) {
    std::size_t name = fdp.ConsumeIntegralInRange<std::size_t>(0, std::size(kNames) - 1);
    t.descs.push_back({kNames[name], pick_type(fdp, name)});
  }
  std::size_t nrows = fdp.ConsumeIntegralInRange<std::size_t>(0, max_rows);
  for (std::size_t r = 0; r < nrows; ++r) {
    // Mostly as wide as the descriptor list, sometimes shorter or longer.
    int width = static_cast<int>(ndescs);
    if (fdp.ConsumeIntegralInRange<int>(0, 7) == 0) width += fdp.ConsumeIntegralInRange<int>(-3, 2);
    testing::plain_row row;
    for (int v = 0; v < width; ++v) row.push_back(pick_value(fdp));
    t.rows.push_back(std::move(row));
  }
  return t;
}

// Copies of one row of one table, as many as the budget allows.
void add_copies(FuzzedDataProvider& fdp, std::vector<testing::plain_table>* plain) {
  if (fdp.ConsumeIntegralInRange<int>(0, 7) != 0) return;
  testing::plain_table& t = (*plain)[fdp.ConsumeIntegralInRange<std::size_t>(0, plain->size() - 1)];
  if (t.rows.empty()) return;
  const testing::plain_row row =
      t.rows[fdp.ConsumeIntegralInRange<std::size_t>(0, t.rows.size() - 1)];
  std::size_t others = 1;
  for (const testing::plain_table& o : *plain) {
    if (&o != &t) others *= std::max<std::size_t>(o.rows.size(), 1);
  }
  const std::size_t most = std::min(kMaxCopies, kCopyBudget / std::min(others, kCopyBudget));
  const std::size_t copies = fdp.ConsumeIntegralInRange<std::size_t>(0, most);
  t.rows.insert(t.rows.begin() + static_cast<std::ptrdiff_t>(t.rows.size() / 2), copies, row);
}

std::string rows_text(const std::vector<testing::plain_row>& rows) {
  std::string text;
  for (const testing::plain_row& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) text += ',';
      text += row[i];
    }
    text += '\n';
  }
  return text;
}

// The rows as CSV records ending in CR LF, written plainly from RFC 4180:
// a field quoted when it holds a comma, a double quote, CR or LF; a
// record of one empty field as "".
std::string csv_text(const std::vector<testing::plain_row>& rows) {
  std::string text;
  for (const testing::plain_row& row : rows) {
    if (row.size() == 1 && row[0].empty()) text += "\"\"";
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) text += ',';
      const std::string& v = row[i];
      if (v.find_first_of(",\"\r\n") == std::string::npos) {
        text += v;
        continue;
      }
      text += '"';
      for (char c : v) {
        if (c == '"') text += '"';
        text += c;
      }
      text += '"';
    }
    text += "\r\n";
  }
  return text;
}

}  // namespace
}  // namespace natjoin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace natjoin;
  using namespace natjoin::fuzz;
  FuzzedDataProvider fdp(bytes, size);
  join_options options;
  options.pool = &pool_of(fdp.ConsumeIntegralInRange<unsigned>(2, 4));
  switch (fdp.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      options.settings.side = build_side::right;
      break;
    case 1:
      options.settings.side = build_side::left;
      break;
    default:
      break;  // the plan's own
  }
  options.settings.units_per_thread =
      fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<std::size_t>(1, 16) : std::size_t{1} << 20;

  // Two tables may be large enough for long groups; longer lists stay small
  // so that their product stays small.
  const std::size_t ntables = fdp.ConsumeIntegralInRange<std::size_t>(1, 5);
  const std::size_t max_rows = ntables <= 2 ? 48 : 6;
  std::vector<testing::plain_table> plain;
  for (std::size_t i = 0; i < ntables; ++i) plain.push_back(make_table(fdp, max_rows));
  add_copies(fdp, &plain);
  std::vector<table> tables;
  for (const testing::plain_table& p : plain) tables.push_back(testing::from_plain(p));

  testing::reference_result want = testing::reference_join_all(plain);
  for (const join_options& o : {join_options{}, options}) {
    join_result got = join_all(tables, o);
    FUZZ_CHECK(got.conflict.has_value() == want.conflict);
    if (want.conflict) {
      FUZZ_CHECK(got.conflict->left == want.left && got.conflict->right == want.right);
    } else {
      testing::plain_table result = testing::to_plain(got.result);
      FUZZ_CHECK(result.name == want.result.name);
      FUZZ_CHECK(result.descs == want.result.descs);
      FUZZ_CHECK(result.rows == want.result.rows);
    }
  }

  std::vector<const table*> chain;
  for (const table& t : tables) chain.push_back(&t);
  chain_plan plan;
  std::optional<type_conflict> conflict = plan_chain(chain, &plan);
  FUZZ_CHECK(conflict.has_value() == want.conflict);
  if (conflict) {
    FUZZ_CHECK(conflict->left == want.left && conflict->right == want.right);
    return 0;
  }
  FUZZ_CHECK(plan.descs == want.result.descs);
  if (ntables == 1) return 0;  // a single table is not joined, only copied
  const std::vector<testing::plain_row>& rows = want.result.rows;

  row_list stored;
  chain_rows(chain, plan, &stored, options);
  table as_table;
  as_table.rows = stored;
  FUZZ_CHECK(testing::to_plain(as_table).rows == rows);

  std::vector<std::string> first;
  const chain_count counted = count_chain_rows(chain, plan, &first, options);
  FUZZ_CHECK(counted.rows == rows.size());
  FUZZ_CHECK(first == (rows.empty() ? std::vector<std::string>() : rows[0]));

  string_sink text;
  {
    output out(&text);
    write_chain_rows(chain, plan, out, row_format{}, options);
    FUZZ_CHECK(out.finish());
  }
  FUZZ_CHECK(text.text == rows_text(rows));
  string_sink csv;
  {
    output out(&csv, "\r\n");
    write_chain_rows(chain, plan, out, row_format{true, ',', false}, options);
    FUZZ_CHECK(out.finish());
  }
  FUZZ_CHECK(csv.text == csv_text(rows));
  return 0;
}

// Differential: random small tables built from the fuzz bytes; the hash join
// must give exactly what the plain nested-loop join gives.
//
// The tables draw attribute names from a few letters (so that names match and
// descriptor lists come in and out of order), types mostly fixed per name
// (so that conflicts are rare but reachable), rows shorter and longer than the
// descriptor list, and values from a small set (so that keys repeat and the
// index holds chains). Checked: join_all against the left fold of the
// reference join, table for table and conflict for conflict; plan_chain's
// conflict; chain_rows, write_chain_rows and, where it can be made, the
// partner list's walk against the reference rows.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "reference_join.h"
#include "relational/join.h"
#include "relational/partner_list.h"
#include "relational/partner_walk.h"
#include "relational/result_writer.h"
#include "text/output.h"

namespace natjoin::fuzz {
namespace {

const char* const kNames[] = {"a", "b", "c", "d", "", "ab", "B", "\xe9"};
const char* const kTypes[] = {"int", "", "char(10)"};
const char* const kValues[] = {"", "0", "1", "2", "x,y", "'q'", "1 ", "\xff"};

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

}  // namespace
}  // namespace natjoin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace natjoin;
  using namespace natjoin::fuzz;
  FuzzedDataProvider fdp(bytes, size);
  // Two tables may be large enough for long chains; longer lists stay small
  // so that their product stays small.
  const std::size_t ntables = fdp.ConsumeIntegralInRange<std::size_t>(1, 5);
  const std::size_t max_rows = ntables <= 2 ? 48 : 6;
  std::vector<testing::plain_table> plain;
  std::vector<table> tables;
  for (std::size_t i = 0; i < ntables; ++i) {
    plain.push_back(make_table(fdp, max_rows));
    tables.push_back(testing::from_plain(plain.back()));
  }

  testing::reference_result want = testing::reference_join_all(plain);
  join_result got = join_all(tables);
  FUZZ_CHECK(got.conflict.has_value() == want.conflict);
  if (want.conflict) {
    FUZZ_CHECK(got.conflict->left == want.left && got.conflict->right == want.right);
  } else {
    testing::plain_table result = testing::to_plain(got.result);
    FUZZ_CHECK(result.name == want.result.name);
    FUZZ_CHECK(result.descs == want.result.descs);
    FUZZ_CHECK(result.rows == want.result.rows);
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

  row_list rows;
  chain_rows(chain, plan, &rows);
  table as_table;
  as_table.rows = rows;
  FUZZ_CHECK(testing::to_plain(as_table).rows == want.result.rows);

  string_sink sink;
  {
    output out(&sink);
    write_chain_rows(chain, plan, out);
    FUZZ_CHECK(out.finish());
  }
  FUZZ_CHECK(sink.text == rows_text(want.result.rows));

  // The partner list, where the left keys let it be made, at any size.
  if (ntables == 2 && plan.steps[0].build.size() == 1) {
    const std::unique_ptr<partner_list> partners = partner_list::build(
        tables[0].rows.view(), plan.steps[0].probe[0].pos, tables[1].rows.view(),
        plan.steps[0].build[0], tables[1].descs.size(), fdp.ConsumeBool());
    if (partners != nullptr) {
      partner_walk walk(*partners, chain, plan);
      std::vector<testing::plain_row> walked;
      walk.run(0, tables[0].rows.size(), [&] {
        testing::plain_row row;
        for (value_ref v : plan.layout) row.emplace_back(walk.value(v));
        walked.push_back(std::move(row));
        return true;
      });
      FUZZ_CHECK(walked == want.result.rows);
    }
  }
  return 0;
}

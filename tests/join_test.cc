#include "relational/join.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "reference_join.h"
#include "relational/key.h"
#include "relational/key_index.h"
#include "relational/physical_plan.h"
#include "relational/result_writer.h"
#include "relational/sort_by_key.h"
#include "test_util.h"
#include "util/pod_buffer.h"
#include "util/thread_pool.h"

namespace natjoin::testing {
namespace {

struct join_case {
  std::string label;
  plain_table left, right;
  plain_table result;  // when there is no conflict
  std::optional<std::pair<rec_desc, rec_desc>> conflict;
};

const std::vector<join_case>& join_cases() {
  static const std::vector<join_case> cases = {
      {"the worked example",
       {"R", {{"a", "int"}, {"b", "int"}}, {{"1", "2"}, {"3", "4"}}},
       {"S", {{"b", "int"}, {"c", "char(10)"}}, {{"2", "'x,y'"}, {"4", "z"}, {"5", "w"}}},
       {"result",
        {{"a", "int"}, {"b", "int"}, {"c", "char(10)"}},
        {{"1", "2", "'x,y'"}, {"3", "4", "z"}}},
       {}},
      {"no shared name: Cartesian product, left-row-major",
       {"R", {{"a", "int"}}, {{"1"}, {"2"}}},
       {"S", {{"b", "int"}}, {{"x"}, {"y"}}},
       {"result", {{"a", "int"}, {"b", "int"}}, {{"1", "x"}, {"1", "y"}, {"2", "x"}, {"2", "y"}}},
       {}},
      {"both without descriptors: one empty row per pair",
       {"R", {}, {{}, {"ignored"}}},
       {"S", {}, {{}, {}, {"also", "ignored"}}},
       {"result", {}, {{}, {}, {}, {}, {}, {}}},
       {}},
      {"a right attribute between two left ones",
       {"R", {{"a", "int"}, {"c", "int"}}, {{"a1", "c1"}, {"a2", "c2"}}},
       {"S", {{"b", "int"}}, {{"b1"}}},
       {"result",
        {{"a", "int"}, {"b", "int"}, {"c", "int"}},
        {{"a1", "b1", "c1"}, {"a2", "b1", "c2"}}},
       {}},
      {"descriptor lists that are not ascending are merged as they stand",
       {"R", {{"b", "t"}, {"a", "t"}}, {{"b1", "a1"}}},
       {"S", {{"a", "t"}}, {{"a1"}, {"a2"}}},
       {"result", {{"a", "t"}, {"b", "t"}, {"a", "t"}}, {{"a1", "b1", "a1"}, {"a2", "b1", "a1"}}},
       {}},
      {"a repeated name on the left",
       {"R", {{"a", "t"}, {"a", "t"}}, {{"x", "x"}, {"x", "y"}, {"y", "x"}}},
       {"S", {{"a", "t"}}, {{"x"}, {"y"}}},
       {"result", {{"a", "t"}, {"a", "t"}}, {{"x", "x"}, {"x", "y"}, {"y", "x"}}},
       {}},
      {"a repeated name on the right",
       {"R", {{"a", "t"}}, {{"x"}}},
       {"S", {{"a", "t"}, {"a", "t"}}, {{"x", "z"}, {"y", "x"}, {"x", "x"}}},
       {"result", {{"a", "t"}, {"a", "t"}}, {{"x", "z"}, {"x", "x"}}},
       {}},
      {"the right operand has no rows",
       {"R", {{"a", "int"}, {"b", "int"}}, {{"1", "2"}}},
       {"S", {{"b", "int"}, {"c", "int"}}, {}},
       {"result", {{"a", "int"}, {"b", "int"}, {"c", "int"}}, {}},
       {}},
      {"the left operand has no rows",
       {"R", {{"a", "int"}}, {}},
       {"S", {{"b", "int"}}, {{"1"}}},
       {"result", {{"a", "int"}, {"b", "int"}}, {}},
       {}},
      {"two empty tables", {}, {}, {"result", {}, {}}, {}},
      {"identical name lists: every pair of equal rows, duplicates kept",
       {"R", {{"a", "t"}, {"b", "t"}}, {{"1", "1"}, {"1", "2"}, {"1", "1"}}},
       {"S", {{"a", "t"}, {"b", "t"}}, {{"1", "1"}, {"1", "1"}, {"2", "1"}}},
       {"result", {{"a", "t"}, {"b", "t"}}, {{"1", "1"}, {"1", "1"}, {"1", "1"}, {"1", "1"}}},
       {}},
      {"every matched attribute must agree",
       {"R", {{"a", "t"}, {"b", "t"}, {"c", "t"}}, {{"1", "2", "3"}, {"1", "2", "4"}}},
       {"S",
        {{"b", "t"}, {"c", "t"}, {"d", "t"}},
        {{"2", "3", "x"}, {"2", "4", "y"}, {"9", "3", "z"}}},
       {"result",
        {{"a", "t"}, {"b", "t"}, {"c", "t"}, {"d", "t"}},
        {{"1", "2", "3", "x"}, {"1", "2", "4", "y"}}},
       {}},
      {"a quoted value never equals the same text unquoted",
       {"R", {{"a", "t"}}, {{"'x'"}, {"x"}}},
       {"S", {{"a", "t"}}, {{"x"}, {"'x'"}}},
       {"result", {{"a", "t"}}, {{"'x'"}, {"x"}}},
       {}},
      {"empty values match each other",
       {"R", {{"a", "t"}, {"b", "t"}}, {{"", "1"}}},
       {"S", {{"a", "t"}}, {{""}, {" "}}},
       {"result", {{"a", "t"}, {"b", "t"}}, {{"", "1"}}},
       {}},
      {"a name that only begins another is not shared",
       {"R", {{"a", "t"}}, {{"1"}}},
       {"S", {{"ab", "t"}}, {{"2"}}},
       {"result", {{"a", "t"}, {"ab", "t"}}, {{"1", "2"}}},
       {}},
      {"names are merged in unsigned byte order",
       {"R", {{"\xff", "t"}}, {{"high"}}},
       {"S", {{"a", "t"}}, {{"low"}}},
       {"result", {{"a", "t"}, {"\xff", "t"}}, {{"low", "high"}}},
       {}},
      // Rows shorter than their descriptor lists: a missing value reads as
      // empty, when matching and in the result row.
      {"a short left row matches an empty right value",
       {"R", {{"a", "t"}, {"b", "t"}}, {{"1"}, {"2", "q"}}},
       {"S", {{"b", "t"}, {"c", "t"}}, {{"", "z"}, {"q", "w"}}},
       {"result", {{"a", "t"}, {"b", "t"}, {"c", "t"}}, {{"1", "", "z"}, {"2", "q", "w"}}},
       {}},
      {"short rows fill the result with empty values",
       {"R", {{"a", "t"}, {"b", "t"}}, {{"1"}, {}}},
       {"S", {{"c", "t"}, {"d", "t"}}, {{"2"}}},
       {"result",
        {{"a", "t"}, {"b", "t"}, {"c", "t"}, {"d", "t"}},
        {{"1", "", "2", ""}, {"", "", "2", ""}}},
       {}},
      {"a short right row",
       {"R", {{"a", "t"}}, {{""}, {"x"}}},
       {"S", {{"a", "t"}, {"b", "t"}}, {{}}},
       {"result", {{"a", "t"}, {"b", "t"}}, {{"", ""}}},
       {}},
      {"values past the descriptor count are never read",
       {"R", {{"a", "t"}}, {{"1", "extra"}, {"2", "more", "x"}}},
       {"S", {{"a", "t"}}, {{"1", "other"}, {"2"}}},
       {"result", {{"a", "t"}}, {{"1"}, {"2"}}},
       {}},
      // Type conflicts: the first conflicting pair in merge order, with the
      // left and the right descriptor exactly.
      {"a conflict with no rows at all",
       {"R", {{"b", "int"}}, {}},
       {"S", {{"b", "char"}}, {}},
       {},
       {{{"b", "int"}, {"b", "char"}}}},
      {"a conflict reports the left and the right descriptor",
       {"R", {{"a", "x"}, {"b", "int"}}, {{"1", "2"}}},
       {"S", {{"b", "char(10)"}, {"c", "y"}}, {{"2", "3"}}},
       {},
       {{{"b", "int"}, {"b", "char(10)"}}}},
      {"the first conflict in merge order",
       {"R", {{"a", "int"}, {"b", "int"}}, {}},
       {"S", {{"a", "char"}, {"b", "char"}}, {}},
       {},
       {{{"a", "int"}, {"a", "char"}}}},
      {"types are compared exactly",
       {"R", {{"a", "int"}}, {}},
       {"S", {{"a", "int "}}, {}},
       {},
       {{{"a", "int"}, {"a", "int "}}}},
      {"an empty type differs from a type",
       {"R", {{"a", ""}}, {}},
       {"S", {{"a", "INT"}}, {}},
       {},
       {{{"a", ""}, {"a", "INT"}}}},
  };
  return cases;
}

void expect_same(const reference_result& got, const join_case& c, const std::string& what) {
  if (c.conflict) {
    EXPECT_TRUE(got.conflict) << what;
    EXPECT_EQ(got.left, c.conflict->first) << what;
    EXPECT_EQ(got.right, c.conflict->second) << what;
  } else {
    EXPECT_FALSE(got.conflict) << what;
    EXPECT_EQ(describe(got.result), describe(c.result)) << what;
  }
}

reference_result as_reference(const join_result& r) {
  reference_result out;
  if (r.conflict) {
    out.conflict = true;
    out.left = r.conflict->left;
    out.right = r.conflict->right;
  } else {
    out.result = to_plain(r.result);
  }
  return out;
}

TEST(JoinTable, MatchesSharedNamesAndKeepsLeftRowMajorOrder) {
  for (const join_case& c : join_cases()) {
    SCOPED_TRACE(c.label);
    const table left = from_plain(c.left), right = from_plain(c.right);
    join_result r = join_table(left, right);
    expect_same(as_reference(r), c, "join_table");
    if (r.conflict) {
      EXPECT_EQ(r.result, table()) << "no table comes with a conflict";
    }
    // The operands are left as they were.
    EXPECT_EQ(left, from_plain(c.left));
    EXPECT_EQ(right, from_plain(c.right));
    // The reference nested loop agrees with the expectation too.
    expect_same(reference_join(c.left, c.right), c, "reference_join");
  }
}

struct chain_case {
  std::string label;
  std::vector<plain_table> list;
};

TEST(JoinAll, AgreesWithTheReferenceFold) {
  const std::vector<chain_case> cases = {
      {"no table", {}},
      {"one table is copied under its own name, rows as they stand",
       {{"R", {{"a", "int"}}, {{"1"}, {"1", "2", "3"}, {}}}}},
      {"three tables",
       {{"AB", {{"a", "int"}, {"b", "int"}}, {{"1", "2"}, {"3", "4"}, {"5", "2"}}},
        {"BC", {{"b", "int"}, {"c", "int"}}, {{"2", "x"}, {"4", "y"}, {"2", "z"}}},
        {"CD", {{"c", "int"}, {"d", "int"}}, {{"x", "d1"}, {"z", "d2"}, {"z", "d3"}}}}},
      {"a conflict in the second join after a first join with rows",
       {{"A", {{"a", "int"}}, {{"1"}}},
        {"AB", {{"a", "int"}, {"b", "int"}}, {{"1", "2"}}},
        {"B", {{"b", "char"}}, {{"2"}}}}},
      {"a conflict between the first and the third table",
       {{"A", {{"a", "int"}}, {{"1"}}},
        {"B", {{"b", "int"}}, {{"2"}}},
        {"A2", {{"a", "text"}}, {{"1"}}}}},
      {"an empty table in the middle",
       {{"A", {{"a", "int"}}, {{"1"}, {"2"}}}, {"E", {}, {}}, {"B", {{"b", "int"}}, {{"3"}}}}},
      {"a table without descriptors but with rows",
       {{"A", {{"a", "int"}}, {{"1"}, {"2"}}},
        {"E", {}, {{}, {}}},
        {"B", {{"b", "int"}}, {{"3"}}}}},
  };
  for (const chain_case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<table> list;
    for (const plain_table& p : c.list) list.push_back(from_plain(p));
    const std::vector<table> before = list;
    reference_result expected = reference_join_all(c.list);
    reference_result got = as_reference(join_all(list));
    EXPECT_EQ(got.conflict, expected.conflict);
    EXPECT_EQ(got.left, expected.left);
    EXPECT_EQ(got.right, expected.right);
    EXPECT_EQ(describe(got.result), describe(expected.result));
    EXPECT_EQ(list, before);
  }
}

TEST(JoinAll, ConflictInTheSecondJoin) {
  std::vector<table> list = {make_table("A", {{"a", "int"}}, {{"1"}}),
                             make_table("AB", {{"a", "int"}, {"b", "int"}}, {{"1", "2"}}),
                             make_table("B", {{"b", "char"}}, {{"2"}})};
  join_result r = join_all(list);
  ASSERT_TRUE(r.conflict.has_value());
  EXPECT_EQ(r.conflict->left, (rec_desc{"b", "int"}));
  EXPECT_EQ(r.conflict->right, (rec_desc{"b", "char"}));
}

// Random tables for the differential test: names from a small alphabet so
// that they are shared, types mostly fixed per name, values from a tiny
// alphabet (empty included) so that matches and duplicates are frequent.
class table_maker {
 public:
  explicit table_maker(std::uint32_t seed) : rng_(seed) {}

  plain_table make(int index) {
    static const std::vector<std::string> names = {"a", "b", "c", "d", "ab", ""};
    static const std::vector<std::string> values = {"", "0", "1", "'0'", "0,1"};
    plain_table t;
    t.name = "T";
    t.name += std::to_string(index);
    std::size_t n = pick(5);  // 0..4 descriptors
    std::vector<std::string> chosen;
    for (std::size_t i = 0; i < n; ++i) chosen.push_back(names[pick(names.size())]);
    std::uint32_t shape = pick(10);
    if (shape < 7) {
      // Ascending without repeats, as the format intends.
      std::sort(chosen.begin(), chosen.end());
      chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    } else if (shape < 9) {
      std::sort(chosen.begin(), chosen.end());  // ascending, repeats kept
    }                                           // else: as drawn, often not ascending
    for (const std::string& name : chosen) {
      std::string type = pick(25) == 0 ? "char" : "int";
      t.descs.push_back({name, type});
    }
    std::size_t rows = pick(8) == 0 ? 0 : pick(7);
    for (std::size_t r = 0; r < rows; ++r) {
      std::size_t width = t.descs.size();
      std::uint32_t w = pick(8);
      if (w == 0 && width > 0) width = pick(static_cast<std::uint32_t>(width));  // short
      if (w == 1) width += 1 + pick(2);                                          // long
      plain_row row;
      for (std::size_t k = 0; k < width; ++k) row.push_back(values[pick(values.size())]);
      t.rows.push_back(row);
    }
    return t;
  }

  std::uint32_t pick(std::size_t n) { return static_cast<std::uint32_t>(rng_() % n); }

 private:
  std::mt19937 rng_;
};

std::string describe_list(const std::vector<plain_table>& list) {
  std::string out;
  for (const plain_table& t : list) out += "  " + describe(t) + "\n";
  return out;
}

// The chain's result as the tool writes it (write_chain_rows, the shared
// pool, the plan's own choices) and as chain_rows stores it: both must be
// the reference fold's, in order; and so, when asked, under every engine
// setting.
void expect_chain_result(const std::vector<plain_table>& list, bool every_setting = true) {
  const reference_result expected = reference_join_all(list);
  ASSERT_FALSE(expected.conflict);
  std::vector<table> tables;
  for (const plain_table& p : list) tables.push_back(from_plain(p));
  std::vector<const table*> chain;
  for (const table& t : tables) chain.push_back(&t);
  chain_plan plan;
  ASSERT_FALSE(plan_chain(chain, &plan).has_value());
  EXPECT_EQ(output_text([&](output& out) { write_chain_rows(chain, plan, out); }),
            rows_text(expected.result.rows));
  row_list rows;
  chain_rows(chain, plan, &rows);
  table streamed;
  streamed.rows = rows;
  EXPECT_EQ(rows_of(streamed), expected.result.rows);
  if (every_setting) expect_engine_agrees(list);
}

TEST(JoinDifferential, RandomChainsAgreeWithTheReference) {
  int conflicts = 0, rows_seen = 0;
  for (std::uint32_t seed = 1; seed <= 4000; ++seed) {
    table_maker maker(seed);
    std::size_t n = 2 + maker.pick(4);  // 2..5 tables
    std::vector<plain_table> plain;
    std::vector<table> list;
    for (std::size_t i = 0; i < n; ++i) {
      plain.push_back(maker.make(static_cast<int>(i)));
      list.push_back(from_plain(plain.back()));
    }
    SCOPED_TRACE("seed " + std::to_string(seed) + ", tables:\n" + describe_list(plain));
    reference_result expected = reference_join_all(plain);
    if (expected.conflict) ++conflicts;
    rows_seen += static_cast<int>(expected.result.rows.size());

    // The fold of join_table.
    reference_result all = as_reference(join_all(list));
    ASSERT_EQ(all.conflict, expected.conflict);
    if (expected.conflict) {
      ASSERT_EQ(all.left, expected.left);
      ASSERT_EQ(all.right, expected.right);
    } else {
      ASSERT_EQ(describe(all.result), describe(expected.result));
    }

    // One join_table on the first two.
    reference_result one = as_reference(join_table(list[0], list[1]));
    reference_result one_expected = reference_join(plain[0], plain[1]);
    ASSERT_EQ(one.conflict, one_expected.conflict);
    ASSERT_EQ(one.left, one_expected.left);
    ASSERT_EQ(one.right, one_expected.right);
    ASSERT_EQ(describe(one.result), describe(one_expected.result));

    // The streaming chain.
    std::vector<const table*> chain;
    for (const table& t : list) chain.push_back(&t);
    chain_plan plan;
    std::optional<type_conflict> c = plan_chain(chain, &plan);
    ASSERT_EQ(c.has_value(), expected.conflict);
    if (c) {
      ASSERT_EQ(c->left, expected.left);
      ASSERT_EQ(c->right, expected.right);
      continue;
    }
    ASSERT_EQ(plan.descs, expected.result.descs);
    row_list rows;
    chain_rows(chain, plan, &rows);
    table streamed;
    streamed.rows = rows;
    ASSERT_EQ(rows_of(streamed), expected.result.rows);
    std::string text = output_text([&](output& out) { write_chain_rows(chain, plan, out); });
    ASSERT_EQ(text, rows_text(expected.result.rows));
  }
  // The generator must reach both paths often.
  EXPECT_GT(conflicts, 100);
  EXPECT_GT(rows_seen, 4000);
}

// Chains whose merged list runs to thousands of names, so that the merge's
// blocks fill, split and are skipped: each step's matched places and the
// final descriptors against the reference's merge, with lists in and out
// of ascending order (as they stand, the merge of unsorted lists is what it
// is), and the first conflict with the step that meets it.
TEST(PlanChain, LongMergedListsAgreeWithTheReference) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    const std::size_t n = 2 + rng() % 40;
    const bool unsorted = seed % 4 == 0;
    std::vector<plain_table> plain;
    for (std::size_t i = 0; i < n; ++i) {
      std::set<std::string> names;
      const std::size_t len = rng() % 300;
      for (std::size_t k = 0; k < len; ++k) names.insert("n" + std::to_string(rng() % 3000));
      plain_table p{"T" + std::to_string(i), {}, {}};
      for (const std::string& name : names) p.descs.push_back({name, "t"});
      if (unsorted && rng() % 2 == 0) std::shuffle(p.descs.begin(), p.descs.end(), rng);
      // A type of its own now and then, late in the chain: a conflict.
      if (seed % 3 == 0 && i + 3 > n && !p.descs.empty())
        p.descs[rng() % p.descs.size()].type = "u";
      plain.push_back(std::move(p));
    }
    std::vector<table> tables;
    for (const plain_table& p : plain) tables.push_back(from_plain(p));
    std::vector<const table*> chain;
    for (const table& t : tables) chain.push_back(&t);
    chain_plan plan;
    const std::optional<type_conflict> c = plan_chain(chain, &plan);
    // The reference, step by step: the accumulated descriptors, and each
    // step's matched names in merge order.
    plain_table acc = plain[0];
    std::size_t s = 1;
    for (; s < n; ++s) {
      const reference_result step = reference_join(acc, plain[s]);
      if (step.conflict) {
        ASSERT_TRUE(c.has_value()) << "seed " << seed;
        EXPECT_EQ(c->left, step.left) << "seed " << seed;
        EXPECT_EQ(c->right, step.right) << "seed " << seed;
        EXPECT_EQ(c->step, s) << "seed " << seed;
        break;
      }
      if (!c) {
        std::vector<std::string> matched, want;
        for (value_ref v : plan.steps[s - 1].probe)
          matched.push_back(chain[v.table]->descs[v.pos].name);
        for (std::uint32_t b : plan.steps[s - 1].build) want.push_back(plain[s].descs[b].name);
        EXPECT_EQ(matched, want) << "seed " << seed << " step " << s;
        const std::size_t shared =
            acc.descs.size() + plain[s].descs.size() - step.result.descs.size();
        EXPECT_EQ(matched.size(), shared) << "seed " << seed << " step " << s;
      }
      acc.descs = step.result.descs;
    }
    if (s == n) {
      ASSERT_FALSE(c.has_value()) << "seed " << seed;
      EXPECT_EQ(plan.descs, acc.descs) << "seed " << seed;
      ASSERT_EQ(plan.layout.size(), acc.descs.size());
      for (std::size_t k = 0; k < plan.layout.size(); ++k) {
        EXPECT_EQ(chain[plan.layout[k].table]->descs[plan.layout[k].pos], acc.descs[k]);
      }
    }
  }
}

// One walk counts every prefix: against a count of each prefix on its
// own, under every setting (sliced units split a row's matches between
// workers), on chains that mix matched steps, products and repeated keys.
TEST(CountPrefixRows, EachPrefixAsCountedAlone) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    const std::size_t n = 2 + rng() % 4;
    std::vector<table> tables;
    for (std::size_t i = 0; i < n; ++i) {
      // Names from {a, b, c, d}: some steps share none.
      std::vector<rec_desc> descs;
      for (const char* name : {"a", "b", "c", "d"}) {
        if (rng() % 3 == 0) descs.push_back({name, "t"});
      }
      std::vector<plain_row> rows(1 + rng() % 30);
      for (plain_row& r : rows) {
        for (std::size_t k = 0; k < descs.size(); ++k) r.push_back(std::to_string(rng() % 3));
      }
      tables.push_back(make_table("T" + std::to_string(i), descs, rows));
    }
    std::vector<const table*> chain;
    for (const table& t : tables) chain.push_back(&t);
    chain_plan plan;
    ASSERT_FALSE(plan_chain(chain, &plan).has_value());
    for (const engine_setting& setting : engine_settings()) {
      SCOPED_TRACE(setting.label);
      const std::vector<std::uint64_t> rows = count_prefix_rows(chain, plan, setting.options);
      ASSERT_EQ(rows.size(), n);
      EXPECT_EQ(rows[0], tables[0].rows.size()) << "seed " << seed;
      for (std::size_t k = 2; k <= n; ++k) {
        std::vector<const table*> prefix(chain.begin(), chain.begin() + static_cast<long>(k));
        chain_plan prefix_plan;
        ASSERT_FALSE(plan_chain(prefix, &prefix_plan).has_value());
        EXPECT_EQ(rows[k - 1], count_chain_rows(prefix, prefix_plan, nullptr, setting.options).rows)
            << "seed " << seed << ", the first " << k << " tables";
      }
    }
  }
}

TEST(JoinDifferential, LargerRandomTablesAgreeWithTheReference) {
  // Fewer, larger tables: long chains of equal keys in the index.
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    std::vector<plain_table> plain;
    std::size_t n = 2 + rng() % 2;
    for (std::size_t i = 0; i < n; ++i) {
      plain_table t;
      t.name = "T";
      t.name += std::to_string(i);
      std::vector<std::string> names = {"a", "b", "c", "d"};
      for (const std::string& name : names) {
        if (rng() % 2) t.descs.push_back({name, "int"});
      }
      std::size_t rows = rng() % 50;
      for (std::size_t r = 0; r < rows; ++r) {
        plain_row row;
        std::size_t width = rng() % 10 == 0 ? rng() % (t.descs.size() + 1) : t.descs.size();
        for (std::size_t k = 0; k < width; ++k) row.push_back(std::to_string(rng() % 3));
        t.rows.push_back(row);
      }
      plain.push_back(t);
    }
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<table> list;
    for (const plain_table& p : plain) list.push_back(from_plain(p));
    reference_result expected = reference_join_all(plain);
    ASSERT_FALSE(expected.conflict);
    reference_result all = as_reference(join_all(list));
    ASSERT_FALSE(all.conflict);
    ASSERT_EQ(describe(all.result), describe(expected.result));
    expect_chain_result(plain, seed % 3 == 0);
  }
}

// Wide tuples: a chain of ten tables of a hundred attributes each, whose
// tuples carry so many values that a result row is kilobytes long; some
// keys match twice and some not at all, so the walk goes back up the
// chain from every depth.
TEST(JoinDifferential, WideChainsAgreeWithTheReference) {
  constexpr std::size_t kTables = 10;
  constexpr std::size_t kPrivate = 98;
  // prefix, then i zero-padded to `width` digits.
  auto name = [](const char* prefix, std::size_t i, std::size_t width) {
    std::string digits = std::to_string(i);
    std::string s = prefix;
    s.append(width - digits.size(), '0');
    s.append(digits);
    return s;
  };
  std::mt19937 rng(11);
  std::vector<plain_table> plain;
  for (std::size_t t = 0; t < kTables; ++t) {
    // Table t shares k<t> with table t - 1 and k<t+1> with table t + 1.
    plain_table table{
        name("T", t, 2), {{name("k", t, 2), "int"}, {name("k", t + 1, 2), "int"}}, {}};
    for (std::size_t j = 0; j < kPrivate; ++j) {
      table.descs.push_back({name("p", t, 2).append(name("_", j, 3)), "text"});
    }
    const bool doubled = t % 3 == 1;  // each left key twice: two matches
    const std::size_t rows = t == 0 ? 40 : 30;
    for (std::size_t r = 0; r < rows; ++r) {
      const std::size_t left = doubled ? r / 2 : r;
      plain_row row{std::to_string(left), std::to_string(rng() % 20)};
      for (std::size_t j = 0; j < kPrivate; ++j) row.push_back(std::to_string(rng() % 1000));
      table.rows.push_back(row);
    }
    plain.push_back(table);
  }
  reference_result expected = reference_join_all(plain);
  ASSERT_FALSE(expected.conflict);
  ASSERT_GT(expected.result.rows.size(), 40u);
  expect_chain_result(plain);
}

// A key of 300 values: lookups go in batches of a few keys (a batch holds
// about 1,024 values), and the batches must cover every row in order.
TEST(JoinDifferential, KeysOfManyValuesAgreeUnderEverySetting) {
  constexpr std::size_t kShared = 300;
  std::mt19937 rng(29);
  plain_table left{"L", {{"a", "int"}}, {}}, right{"R", {}, {}};
  for (std::size_t j = 0; j < kShared; ++j) {
    const std::string n = "k" + std::to_string(1000 + j);
    left.descs.push_back({n, "int"});
    right.descs.push_back({n, "int"});
  }
  right.descs.push_back({"z", "int"});
  // Five keys, each value of key v being v or, for one value of each
  // row, v + 1 now and then: near keys that differ in one value only.
  auto key = [&](std::size_t v) {
    plain_row row;
    for (std::size_t j = 0; j < kShared; ++j) {
      row.push_back(std::to_string(j == v * 7 && rng() % 3 == 0 ? v + 1 : v));
    }
    return row;
  };
  for (std::size_t r = 0; r < 60; ++r) {
    plain_row row{std::to_string(r)};
    const plain_row k = key(rng() % 5);
    row.insert(row.end(), k.begin(), k.end());
    left.rows.push_back(row);
  }
  for (std::size_t r = 0; r < 45; ++r) {
    plain_row row = key(rng() % 5);
    row.push_back(std::to_string(r));
    right.rows.push_back(row);
  }
  ASSERT_GT(reference_join(left, right).result.rows.size(), 100u);
  expect_engine_agrees({left, right});
}

// Table 0's rows are walked a unit at a time, and a worker's walk goes on
// from one unit to the next: a match at the same place in a later unit is
// a different row, whose own values must come out.
TEST(JoinDifferential, MatchesAtTheSamePlaceInSuccessiveUnits) {
  plain_table left{"L", {{"a", "int"}, {"b", "int"}}, {}};
  plain_table right{"R", {{"b", "int"}, {"c", "int"}}, {}};
  for (std::size_t r = 0; r < 20000; ++r) {
    const bool matched = r % 256 == 5;
    const std::string n = std::to_string(r);
    left.rows.push_back({n, matched ? n + "m" : "none"});
    if (matched) right.rows.push_back({n + "m", n + "c"});
  }
  ASSERT_EQ(reference_join(left, right).result.rows.size(), 79u);
  expect_chain_result({left, right});
}

// The pools the index and the sort are built on: the caller alone, and
// two, three and eight threads.
constexpr unsigned kPoolSizes[] = {1, 2, 3, 8};

// A table's keys, each with its rows in ascending order, as a plain map.
using key_rows = std::map<std::vector<std::string>, std::vector<std::uint32_t>>;

std::vector<std::string> key_of(const plain_row& row, const std::vector<std::uint32_t>& positions) {
  std::vector<std::string> key;
  for (std::uint32_t p : positions) key.push_back(p < row.size() ? row[p] : std::string());
  return key;
}

// A key's word stands for a short value exactly: values that differ, even
// only by leading zeros, length or a byte outside ASCII, get different
// exact words, and a value too long for a word, or a key of two values,
// gets an inexact one (which the index then checks against a row).
TEST(KeyWord, StandsForShortValuesExactly) {
  using namespace std::string_literals;
  struct case_t {
    std::string value;
    bool exact;
  };
  const std::vector<case_t> cases = {
      {"", true},
      {"0", true},
      {"00", true},
      {"7", true},
      {"07", true},
      {"7 ", true},
      {" 7", true},
      {"1234567", true},
      {"12345678", true},
      {"02345678", true},
      {"12345670", true},
      {"123456789", true},
      {"1234567890", true},
      {"99999999999999", true},  // 14 digits: the most a word holds
      {"00000000000000", true},
      {"99999999999990", true},
      {"09999999999999", true},
      {"999999999999999", false},  // 15 digits
      {"1234567:", true},          // ASCII, not digits: ':' follows '9'
      {"12345678:", false},
      {"1234567:8", false},
      {"1234567/", true},  // ASCII, not digits: '/' comes before '0'
      {"12345678/", false},
      {"/12345678", false},
      {"abcdefg", true},   // 7 bytes
      {"abcdefgh", true},  // 8 ASCII bytes
      {"abcdefgi", true},
      {"bbcdefgh", true},
      {"abcdefg\x7f", true},
      {"1234567a", true},
      {"abcdefg\x80", false},  // 8 bytes, one not ASCII
      {"abcdefghi", false},    // 9 bytes, not all digits
      {"\0"s, true},
      {"\0\0"s, true},
      {"\x80\xff", true},
      {"-1", true},
      {"1e5", true},
  };
  std::map<std::uint64_t, std::string> seen;
  for (const case_t& c : cases) {
    SCOPED_TRACE(escape(c.value));
    const std::string_view v = c.value;
    const std::uint64_t w = key_word(&v, 1);
    EXPECT_EQ(word_is_exact(w), c.exact);
    const std::string copy = c.value;  // equal bytes elsewhere: the same word
    const std::string_view cv = copy;
    EXPECT_EQ(key_word(&cv, 1), w);
    if (c.exact) {
      const auto [at, fresh] = seen.emplace(w, c.value);
      EXPECT_TRUE(fresh) << "same word as " << escape(at->second);
    }
  }
  const std::string_view two[] = {"1", "2"};
  EXPECT_FALSE(word_is_exact(key_word(two, 2)));
}

std::uint32_t find_key(const key_index& index, const std::vector<std::string>& key) {
  std::vector<std::string_view> k(key.begin(), key.end()), scratch(key.size());
  return index.find(k.data(), key_word(k.data(), k.size()), scratch.data());
}

// Every key finds its own group and no other: values that read as the
// same number ("7", "07"), that differ by a trailing space, the empty value
// and a missing one (a short row), and keys of two values whose bytes run
// together ("ab"+"c" and "a"+"bc"). With tens of thousands of keys and
// about one bucket per row, many buckets hold several keys, so find() must
// tell them apart by their values. A group's rows ascend; group_of_rows()
// gives each row the group its key finds, and find_rows() finds, row for
// row, what find() finds, in batches cut anywhere.
TEST(KeyIndex, FindsEachKeyExactlyWithItsRowsAscending) {
  constexpr std::size_t kRows = 120000;
  std::mt19937 rng(17);
  std::vector<std::string> values;
  for (int k = 0; k < 20000; ++k) {
    const std::string n = std::to_string(k);
    values.insert(values.end(), {n, "0" + n, n + " ", "x" + n});
  }
  values.insert(values.end(), {"", "ab", "a", "bc", "c"});
  std::vector<plain_row> rows;
  for (std::size_t r = 0; r < kRows; ++r) {
    plain_row row{values[rng() % values.size()], std::to_string(r), values[rng() % 12]};
    if (r % 97 == 0) row.resize(rng() % 2);  // short: the missing values read as empty
    rows.push_back(row);
  }
  rows.push_back({"ab", "run", "c"});
  rows.push_back({"a", "together", "bc"});
  const table t = make_table("R", {{"k", "t"}, {"r", "t"}, {"j", "t"}}, rows);
  // Keys to look up that are not all in the table: every row's, and
  // others close to them.
  std::vector<plain_row> probes = rows;
  for (const char* absent : {"00", "1  ", "x", "abc", "b", "7 0", "absent"}) {
    probes.push_back({absent, "", absent});
  }
  std::shuffle(probes.begin(), probes.end(), rng);
  const table probe = make_table("P", {{"k", "t"}, {"r", "t"}, {"j", "t"}}, probes);
  // One value; and two, named out of position order.
  for (const std::vector<std::uint32_t>& positions :
       {std::vector<std::uint32_t>{0}, std::vector<std::uint32_t>{2, 0}}) {
    key_rows want;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      want[key_of(rows[r], positions)].push_back(static_cast<std::uint32_t>(r));
    }
    // The fixture's point: keys that share the hash's 16 leading bits (the
    // index's buckets at this many rows) are common.
    std::map<std::uint64_t, int> leading;
    for (const auto& [key, members] : want) {
      std::vector<std::string_view> k(key.begin(), key.end());
      ++leading[hash_key(k.data(), k.size()) >> 48];
    }
    ASSERT_LT(leading.size() + 5000, want.size());
    for (const unsigned threads : kPoolSizes) {
      SCOPED_TRACE(std::to_string(positions.size()) + " values, " + std::to_string(threads) +
                   " threads");
      thread_pool& pool = test_pool(threads);
      const key_index index(t.rows.view(), key_reader(positions), pool);
      std::set<std::uint32_t> seen;
      for (const auto& [key, members] : want) {
        const std::uint32_t g = find_key(index, key);
        ASSERT_NE(g, key_index::kNone) << escape(key[0]);
        ASSERT_LT(g, index.group_bound());
        ASSERT_TRUE(seen.insert(g).second) << "two keys found one group";
        const row_span span = index.members(g);
        ASSERT_EQ(std::vector<std::uint32_t>(span.begin, span.end), members) << escape(key[0]);
      }
      const pod_buffer<std::uint32_t> groups = index.group_of_rows(pool);
      ASSERT_EQ(groups.size(), rows.size());
      for (std::size_t r = 0; r < rows.size(); ++r) {
        ASSERT_EQ(groups[r], find_key(index, key_of(rows[r], positions))) << r;
      }
      // find_rows() over stretches of every length around its batch's, and
      // over the whole: each row's group once, in row order.
      const key_reader probe_key(positions);
      auto found_rows = [&](std::size_t begin, std::size_t end, std::vector<std::uint32_t>* found) {
        std::size_t next = begin;
        index.find_rows(probe.rows.view(), probe_key, begin, end,
                        [&](std::size_t i, std::uint32_t g) {
                          EXPECT_EQ(i, next++);
                          (*found)[i] = g;
                        });
        EXPECT_EQ(next, end);
      };
      std::vector<std::uint32_t> found(probes.size()), whole(probes.size());
      for (std::size_t begin = 0, len = 1; begin < probes.size();
           begin += len, len = len % 40 + 1) {
        found_rows(begin, std::min(probes.size(), begin + len), &found);
      }
      found_rows(0, probes.size(), &whole);
      std::size_t absent = 0;
      for (std::size_t r = 0; r < probes.size(); ++r) {
        const std::uint32_t g = find_key(index, key_of(probes[r], positions));
        absent += g == key_index::kNone ? 1 : 0;
        ASSERT_EQ(found[r], g) << r;
        ASSERT_EQ(whole[r], g) << r;
      }
      EXPECT_GE(absent, 6u);
    }
  }
}

// An index of no rows finds nothing; one of a single key holds every row,
// in order, however many workers hashed them.
TEST(KeyIndex, NoRowsAndOneKeyForAllRows) {
  for (const unsigned threads : kPoolSizes) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    thread_pool& pool = test_pool(threads);
    const table none = make_table("E", {{"k", "t"}});
    const key_index empty(none.rows.view(), key_reader({0}), pool);
    EXPECT_EQ(find_key(empty, {""}), key_index::kNone);
    EXPECT_EQ(empty.group_of_rows(pool).size(), 0u);

    std::vector<plain_row> rows(50000, plain_row{"same"});
    rows[100] = {};  // reads as "", another key
    const table t = make_table("S", {{"k", "t"}}, rows);
    const key_index index(t.rows.view(), key_reader({0}), pool);
    const std::uint32_t g = find_key(index, {"same"});
    ASSERT_NE(g, key_index::kNone);
    std::vector<std::uint32_t> want;
    for (std::uint32_t r = 0; r < rows.size(); ++r) {
      if (r != 100) want.push_back(r);
    }
    const row_span span = index.members(g);
    EXPECT_EQ(std::vector<std::uint32_t>(span.begin, span.end), want);
    const std::uint32_t e = find_key(index, {""});
    ASSERT_NE(e, key_index::kNone);
    ASSERT_NE(e, g);
    EXPECT_EQ(index.members(e).size(), 1u);
    EXPECT_EQ(*index.members(e).begin, 100u);
    EXPECT_EQ(find_key(index, {"sam"}), key_index::kNone);
  }
}

// The counting sort is std::stable_sort of the kept numbers by key, with
// the dropped ones left out and each key's start where its numbers begin:
// for key counts up to the one-pass limit and past it (1024, 1025), a prime,
// more keys than numbers, one key for nearly everything, and none kept.
TEST(SortByKey, IsTheStableSortOfTheKeptNumbers) {
  struct shape {
    const char* label;
    std::size_t n;
    std::uint32_t keys;
    std::uint32_t dropped_in_16;  // numbers dropped, of every 16
    bool skewed = false;          // nine in ten take key 0
  };
  const shape shapes[] = {
      {"nothing", 0, 5, 0},
      {"no keys, nothing kept", 3000, 0, 16},
      {"one number", 1, 1, 0},
      {"one key", 70000, 1, 2},
      {"a few keys", 70000, 7, 3},
      {"the one-pass limit", 70000, 1024, 1},
      {"one past it", 70000, 1025, 1},
      {"a prime", 70000, 70001, 4},
      {"many more keys than numbers", 3000, 1u << 20, 2},
      {"skewed, one pass", 70000, 300, 1, true},
      {"skewed, two passes", 70000, 5000, 1, true},
      {"all dropped, two passes", 40000, 5000, 16},
  };
  for (const shape& sh : shapes) {
    std::mt19937 rng(static_cast<std::uint32_t>(sh.n + sh.keys));
    std::vector<std::uint32_t> key(sh.n);
    for (std::uint32_t& k : key) {
      if (rng() % 16 < sh.dropped_in_16 || sh.keys == 0) {
        k = sorted_by_key::kDropped;
      } else {
        k = sh.skewed && rng() % 10 != 0 ? 0 : static_cast<std::uint32_t>(rng() % sh.keys);
      }
    }
    std::vector<std::uint32_t> want;
    for (std::uint32_t i = 0; i < sh.n; ++i) {
      if (key[i] != sorted_by_key::kDropped) want.push_back(i);
    }
    std::stable_sort(want.begin(), want.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return key[a] < key[b]; });
    for (const unsigned threads : kPoolSizes) {
      SCOPED_TRACE(std::string(sh.label) + ", " + std::to_string(threads) + " threads");
      sorted_by_key sorted;
      sort_by_key(
          sh.n, sh.keys, [&](std::size_t i) { return key[i]; }, test_pool(threads), &sorted);
      ASSERT_EQ(std::vector<std::uint32_t>(sorted.order.data(),
                                           sorted.order.data() + sorted.order.size()),
                want);
      ASSERT_EQ(sorted.starts.size(), std::size_t{sh.keys} + 1);
      std::size_t at = 0;
      for (std::uint32_t k = 0; k <= sh.keys; ++k) {
        while (at < want.size() && key[want[at]] < k) ++at;
        ASSERT_EQ(sorted.starts[k], at) << "key " << k;
      }
    }
  }
}
// Large right operands, whose indexes are built by every worker, with
// keys distinct or repeated, crowding one half of the hash space (every
// key's hash with its top bit clear: half of the parts the build is cut
// into empty, the others twice as full), a short row, a key repeated by
// the second row, and numbers that read alike ("7", "07"). The left
// operand stays small so that the nested-loop reference remains quick.
TEST(JoinDifferential, LargeIndexedTablesAgreeWithTheReference) {
  constexpr std::size_t kRightRows = 70000;
  auto lower_half = [](const std::string& key) {
    const std::string_view k = key;
    return hash_key(&k, 1) >> 63 == 0;
  };
  enum class twist {
    none,
    short_row,    // the middle row lacks its last value
    late_repeat,  // the second row repeats the first row's key
  };
  struct shape {
    const char* label;
    std::size_t distinct;  // this many different keys
    bool crowded;          // only keys whose hashes have their top bit clear
    twist change = twist::none;
    // Keys that are numbers, each also with a leading zero.
    bool numbers = false;
  };
  const shape shapes[] = {
      {"distinct keys", kRightRows, false},
      {"keys repeated about 7 times", 10000, false},
      {"distinct keys crowding one half", kRightRows, true},
      {"some keys repeated, crowding one half", 60000, true},
      {"distinct keys, one row short", kRightRows, false, twist::short_row},
      {"distinct keys but one, repeated by the second row", kRightRows, false, twist::late_repeat},
      {"numbers repeated about 7 times", 10000, false, twist::none, true},
  };
  // The plan's own sides, and each side forced, on one thread and three.
  std::vector<engine_setting> settings;
  for (const engine_setting& s : engine_settings()) {
    const unsigned threads = s.options.pool->size();
    if (s.options.settings.units_per_thread > 1 && (threads == 1 || threads == 3)) {
      settings.push_back(s);
    }
  }
  for (const shape& sh : shapes) {
    SCOPED_TRACE(sh.label);
    std::mt19937 rng(7);
    std::vector<std::string> pool;
    for (std::uint64_t k = 0; pool.size() < sh.distinct; ++k) {
      std::string key = sh.numbers ? (k % 2 == 0 ? "" : "0") + std::to_string(k / 2) : "k";
      if (!sh.numbers) key += std::to_string(k);
      if (!sh.crowded || lower_half(key)) pool.push_back(key);
    }
    plain_table left{"L", {{"a", "int"}, {"b", "int"}}, {}};
    plain_table right{"R", {{"b", "int"}, {"c", "int"}}, {}};
    // Every value of the pool is used, as evenly as the rows allow.
    std::vector<std::size_t> order(kRightRows);
    for (std::size_t r = 0; r < kRightRows; ++r) order[r] = r % pool.size();
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t r = 0; r < kRightRows; ++r) {
      right.rows.push_back({pool[order[r]], std::to_string(r)});
    }
    if (sh.change == twist::short_row) right.rows[kRightRows / 2].pop_back();
    if (sh.change == twist::late_repeat) right.rows[1][0] = right.rows[0][0];
    for (std::size_t r = 0; r < 200; ++r) {
      std::string key = r % 10 == 0 ? "absent" : right.rows[rng() % kRightRows][0];
      left.rows.push_back({std::to_string(r), key});
    }
    // The rows a twist changes are looked up too.
    left.rows.push_back({"200", right.rows[0][0]});
    left.rows.push_back({"201", right.rows[kRightRows / 2][0]});
    expect_engine_agrees({left, right}, settings);
    const reference_result expected = reference_join(left, right);
    const table l = from_plain(left), rt = from_plain(right);
    const std::vector<const table*> chain{&l, &rt};
    chain_plan plan;
    ASSERT_FALSE(plan_chain(chain, &plan).has_value());
    EXPECT_EQ(output_text([&](output& out) { write_chain_rows(chain, plan, out); }),
              rows_text(expected.result.rows));
  }
}

// The names the random chains below draw from, each with its one type:
// they meet no type conflict, which the tests above cover.
const rec_desc kAttrs[] = {{"a", "int"}, {"b", "text"}, {"c", "int"}, {"d", "text"}, {"e", "int"}};

// Values: numbers, the same numbers written otherwise, text, the empty
// value, and bytes that the CSV format must quote (the delimiters ',' and
// ';', a double quote, CR, LF). The first few come most often; a table
// draws from the first `width`.
const char* const kValues[] = {"1",  "2",   "",     "01",  "x",    "3",
                               "1 ", "a;b", "q\"r", "1,2", "l\nm", "\r"};

std::string draw_value(std::mt19937& rng, std::size_t width) {
  if (rng() % 200 == 0) return std::string(150 + rng() % 100, 'v');  // a length of two bytes
  return kValues[rng() % width];
}

std::string table_name(std::size_t i) {
  std::string name = "T";
  name += std::to_string(i);
  return name;
}

// A chain of 2 to 6 small tables over random subsets of kAttrs: some share
// nothing with the tables before them (every row pairs), some match a
// table further back than the one before, some have no descriptor or no
// row, some list their descriptors out of order (the merge matches the
// names it meets in order), with short and long rows and repeated keys.
// The product of the row counts stays small, so that the reference fold
// stays quick.
std::vector<plain_table> small_chain(std::mt19937& rng) {
  const std::size_t n = 2 + rng() % 5;
  std::vector<plain_table> list;
  for (std::size_t i = 0; i < n; ++i) {
    plain_table t{table_name(i), {}, {}};
    for (const rec_desc& d : kAttrs) {
      if (rng() % 5 < 2) t.descs.push_back(d);
    }
    if (rng() % 5 == 0) std::shuffle(t.descs.begin(), t.descs.end(), rng);
    const std::size_t width = 1 + rng() % std::size(kValues);
    const std::size_t rows = rng() % 8 == 0 ? 0 : 1 + rng() % 12;
    for (std::size_t r = 0; r < rows; ++r) {
      std::size_t values = t.descs.size();
      if (rng() % 10 == 0) values = rng() % (values + 1);
      if (rng() % 20 == 0) values += 1;
      plain_row row;
      for (std::size_t k = 0; k < values; ++k) row.push_back(draw_value(rng, width));
      t.rows.push_back(row);
    }
    list.push_back(t);
  }
  auto product = [&] {
    std::size_t p = 1;
    for (const plain_table& t : list) p *= std::max<std::size_t>(t.rows.size(), 1);
    return p;
  };
  while (product() > 3000) {
    std::max_element(list.begin(), list.end(), [](const plain_table& a, const plain_table& b) {
      return a.rows.size() < b.rows.size();
    })->rows.pop_back();
  }
  return list;
}

TEST(JoinDifferential, SmallRandomChainsAgreeUnderEverySetting) {
  std::size_t rows_seen = 0, cross_steps = 0, far_steps = 0, several_values = 0, unsorted = 0;
  for (std::uint32_t seed = 1; seed <= 150; ++seed) {
    std::mt19937 rng(seed);
    const std::vector<plain_table> list = small_chain(rng);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", tables:\n" + describe_list(list));
    rows_seen += expect_engine_agrees(list).size();
    if (::testing::Test::HasFailure()) return;
    std::vector<table> tables;
    for (const plain_table& p : list) tables.push_back(from_plain(p));
    std::vector<const table*> chain;
    for (const table& t : tables) chain.push_back(&t);
    chain_plan plan;
    ASSERT_FALSE(plan_chain(chain, &plan).has_value());
    for (std::size_t s = 1; s < list.size(); ++s) {
      const chain_plan::step& st = plan.steps[s - 1];
      cross_steps += st.probe.empty() ? 1 : 0;
      several_values += st.probe.size() > 1 ? 1 : 0;
      far_steps += std::any_of(st.probe.begin(), st.probe.end(),
                               [&](value_ref v) { return v.table + 1 < s; })
                       ? 1
                       : 0;
      unsorted +=
          !std::is_sorted(list[s].descs.begin(), list[s].descs.end(),
                          [](const rec_desc& a, const rec_desc& b) { return a.name < b.name; }) &&
                  !st.probe.empty()
              ? 1
              : 0;
    }
  }
  // The generator must reach the shapes that matter, often.
  EXPECT_GT(rows_seen, 2000u);
  EXPECT_GT(cross_steps, 60u);
  EXPECT_GT(far_steps, 100u);
  EXPECT_GT(several_values, 60u);
  EXPECT_GT(unsorted, 15u);
}

// Chains with a key of thousands of rows, so that one row's matches are
// cut into several units, and with a first table of thousands of rows, so
// that its rows are cut into several: in each, the units' rows must come
// out in the fold's order, whichever side is built and however many
// workers write them.
TEST(JoinDifferential, ChainsWithHeavyKeysAgreeUnderEverySetting) {
  struct heavy_case {
    const char* label;
    std::vector<plain_table> list;
  };
  std::mt19937 rng(23);
  auto numbers = [&](std::size_t below) { return std::to_string(rng() % below); };
  std::vector<heavy_case> cases;
  {
    // A few left rows of the heavy key "h", 6000 right rows of it; then a
    // small table that matches table 0, not the one before it.
    plain_table t0{"L", {{"a", "int"}, {"k", "text"}}, {}};
    plain_table t1{"R", {{"k", "text"}, {"v", "int"}}, {}};
    plain_table t2{"S", {{"a", "int"}, {"z", "int"}}, {}};
    for (std::size_t r = 0; r < 150; ++r) {
      t0.rows.push_back({numbers(6), r % 50 == 7  ? "h"
                                     : r % 3 == 0 ? "0" + numbers(30)
                                                  : numbers(30)});
    }
    for (std::size_t r = 0; r < 8000; ++r) {
      plain_row row{r % 4 != 0 ? "h" : numbers(40), std::to_string(r)};
      if (r % 997 == 0) row.pop_back();
      t1.rows.push_back(row);
    }
    for (std::size_t r = 0; r < 8; ++r) t2.rows.push_back({numbers(6), std::to_string(r)});
    cases.push_back({"a heavy key on the right, then a table that matches table 0", {t0, t1, t2}});
    cases.push_back({"a heavy key on the right, alone", {t0, t1}});
  }
  {
    // A key of two values, ("h", "7") heavy, and a short right row whose
    // missing value reads as empty and matches a left "".
    plain_table t0{"L", {{"a", "int"}, {"j", "text"}, {"k", "text"}}, {}};
    plain_table t1{"R", {{"j", "text"}, {"k", "text"}, {"v", "int"}}, {}};
    for (std::size_t r = 0; r < 100; ++r) {
      t0.rows.push_back(
          {std::to_string(r), r % 40 == 1 ? "h" : numbers(5), r % 40 == 1 ? "7" : numbers(5)});
    }
    t0.rows.push_back({"100", "h", ""});
    for (std::size_t r = 0; r < 7000; ++r) {
      t1.rows.push_back(r % 3 != 0 ? plain_row{"h", "7", std::to_string(r)}
                                   : plain_row{numbers(5), numbers(5), std::to_string(r)});
    }
    t1.rows.push_back({"h"});
    cases.push_back({"a heavy key of two values", {t0, t1}});
  }
  {
    // A first table of 12,000 rows against a small one, then a table that
    // shares nothing: every row pairs with its two rows.
    plain_table t0{"L", {{"a", "int"}, {"k", "int"}}, {}};
    plain_table t1{"R", {{"k", "int"}, {"v", "text"}}, {}};
    plain_table t2{"X", {{"x", "int"}}, {{"x1"}, {"x2"}}};
    for (std::size_t r = 0; r < 12000; ++r) t0.rows.push_back({std::to_string(r), numbers(60)});
    for (std::size_t r = 0; r < 60; ++r) {
      t1.rows.push_back({r % 6 == 0 ? "0" + numbers(40) : numbers(40), "v" + std::to_string(r)});
    }
    cases.push_back({"a long first table", {t0, t1, t2}});
  }
  {
    // Three rows each pair with 5000: the cut rows of a product; then a
    // table whose key is table 0's.
    plain_table t0{"L", {{"a", "int"}}, {{"1"}, {"2"}, {"3"}}};
    plain_table t1{"R", {{"b", "int"}}, {}};
    plain_table t2{
        "S", {{"a", "int"}, {"c", "int"}}, {{"3", "c1"}, {"1", "c2"}, {"3", "c3"}, {"4", "c4"}}};
    for (std::size_t r = 0; r < 5000; ++r) t1.rows.push_back({std::to_string(r)});
    cases.push_back({"a heavy product", {t0, t1, t2}});
  }
  {
    // The heavy key is "07", beside "7", "7 " and "x7" in the left table;
    // and the chain ends in an empty table.
    plain_table t0{"L", {{"a", "int"}, {"k", "int"}}, {}};
    plain_table t1{"R", {{"k", "int"}, {"v", "int"}}, {}};
    plain_table t2{"E", {{"v", "int"}, {"w", "int"}}, {}};
    const char* const near[] = {"07", "7", "7 ", "x7", ""};
    for (std::size_t r = 0; r < 40; ++r) t0.rows.push_back({std::to_string(r), near[r % 5]});
    for (std::size_t r = 0; r < 6000; ++r)
      t1.rows.push_back({r % 10 != 0 ? "07" : near[r % 4], numbers(9)});
    cases.push_back({"a heavy number written with a leading zero", {t0, t1}});
    cases.push_back({"the same, then an empty table", {t0, t1, t2}});
  }
  {
    // A star: a small table first, so that the large one is laid out by
    // its key (built on the left), then a small table on the large one's
    // other key (built on the right), which looks up only the large
    // table's rows that the first step kept. Keys 0 to 39 in the large
    // table, 0 to 29 in the first.
    plain_table d{"D", {{"b", "text"}, {"d", "int"}}, {}};
    plain_table f{"F", {{"d", "int"}, {"e", "int"}, {"m", "text"}}, {}};
    plain_table e{"E", {{"e", "int"}, {"y", "text"}}, {}};
    for (std::size_t r = 0; r < 30; ++r) d.rows.push_back({"b" + std::to_string(r), numbers(30)});
    for (std::size_t r = 0; r < 6000; ++r) {
      f.rows.push_back({numbers(40), numbers(25), std::to_string(r)});
    }
    for (std::size_t r = 0; r < 20; ++r) e.rows.push_back({numbers(25), "y" + std::to_string(r)});
    cases.push_back({"a star, the small table first", {d, f, e}});
  }
  for (const heavy_case& c : cases) {
    SCOPED_TRACE(c.label);
    expect_engine_agrees(c.list);
  }
}

}  // namespace
}  // namespace natjoin::testing

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "reference_join.h"
#include "relational/join.h"
#include "relational/key.h"
#include "relational/key_index.h"
#include "relational/slot_layout.h"
#include "relational/result_writer.h"
#include "test_util.h"
#include "util/pod_buffer.h"

namespace natjoin::testing {
namespace {

struct join_case {
  std::string label;
  plain_table left, right;
  plain_table result;                       // when there is no conflict
  std::optional<std::pair<rec_desc, rec_desc>> conflict;
};

const std::vector<join_case>& join_cases() {
  static const std::vector<join_case> cases = {
      {"the worked example",
       {"R", {{"a", "int"}, {"b", "int"}}, {{"1", "2"}, {"3", "4"}}},
       {"S", {{"b", "int"}, {"c", "char(10)"}}, {{"2", "'x,y'"}, {"4", "z"}, {"5", "w"}}},
       {"result", {{"a", "int"}, {"b", "int"}, {"c", "char(10)"}}, {{"1", "2", "'x,y'"}, {"3", "4", "z"}}},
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
       {"result", {{"a", "int"}, {"b", "int"}, {"c", "int"}}, {{"a1", "b1", "c1"}, {"a2", "b1", "c2"}}},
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
       {"S", {{"b", "t"}, {"c", "t"}, {"d", "t"}}, {{"2", "3", "x"}, {"2", "4", "y"}, {"9", "3", "z"}}},
       {"result", {{"a", "t"}, {"b", "t"}, {"c", "t"}, {"d", "t"}}, {{"1", "2", "3", "x"}, {"1", "2", "4", "y"}}},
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
       {"result", {{"a", "t"}, {"b", "t"}, {"c", "t"}, {"d", "t"}}, {{"1", "", "2", ""}, {"", "", "2", ""}}},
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
       {{"A", {{"a", "int"}}, {{"1"}, {"2"}}}, {"E", {}, {{}, {}}}, {"B", {{"b", "int"}}, {{"3"}}}}},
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
    }  // else: as drawn, often not ascending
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

// The chain's result as write_chain_rows writes it and as chain_rows
// stores it: both must be `expected`, in order.
void expect_chain_result(const std::vector<const table*>& chain,
                         const std::vector<plain_row>& expected) {
  chain_plan plan;
  ASSERT_FALSE(plan_chain(chain, &plan).has_value());
  EXPECT_EQ(output_text([&](output& out) { write_chain_rows(chain, plan, out); }),
            rows_text(expected));
  row_list rows;
  chain_rows(chain, plan, &rows);
  table streamed;
  streamed.rows = rows;
  EXPECT_EQ(rows_of(streamed), expected);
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
    std::vector<const table*> chain;
    for (const table& t : list) chain.push_back(&t);
    expect_chain_result(chain, expected.result.rows);
  }
}

// Wide tuples: a chain of ten tables of a hundred attributes each, whose
// tuples carry so many values that the walk takes the fewest tuples per
// batch; some keys match twice and some not at all, so full batches are
// handed on while a tuple's matches are still being expanded.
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
    plain_table table{name("T", t, 2), {{name("k", t, 2), "int"}, {name("k", t + 1, 2), "int"}}, {}};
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
  std::vector<table> list;
  for (const plain_table& p : plain) list.push_back(from_plain(p));
  std::vector<const table*> chain;
  for (const table& t : list) chain.push_back(&t);
  expect_chain_result(chain, expected.result.rows);
}

// The left rows are taken a batch at a time: a match at the same place in
// a later batch is a different row, whose own values must come out.
TEST(JoinDifferential, MatchesAtTheSamePlaceInSuccessiveBatches) {
  plain_table left{"L", {{"a", "int"}, {"b", "int"}}, {}};
  plain_table right{"R", {{"b", "int"}, {"c", "int"}}, {}};
  for (std::size_t r = 0; r < 1000; ++r) {
    const bool matched = r % 256 == 5;
    const std::string n = std::to_string(r);
    left.rows.push_back({n, matched ? n + "m" : "none"});
    if (matched) right.rows.push_back({n + "m", n + "c"});
  }
  reference_result expected = reference_join(left, right);
  ASSERT_EQ(expected.result.rows.size(), 4u);
  table l = from_plain(left);
  table rt = from_plain(right);
  expect_chain_result({&l, &rt}, expected.result.rows);
}

// R(b,c): row r has key r * 7919 % keys, scattered, and c = r.
table scattered_keys(std::size_t rows, std::size_t keys) {
  std::vector<plain_row> list;
  for (std::size_t r = 0; r < rows; ++r) {
    list.push_back({std::to_string(r * 7919 % keys), std::to_string(r)});
  }
  return make_table("R", {{"b", "int"}, {"c", "int"}}, list);
}

// That every key of scattered_keys(rows, keys) finds its rows through
// index's find(), next() and row(), whole and in row order; `each` is also
// shown every handle found.
void expect_rows_by_key(const key_index& index, std::size_t rows, std::size_t keys,
                        const std::function<void(std::uint32_t)>& each = nullptr) {
  std::string_view scratch[1];
  for (std::size_t k = 0; k < keys; ++k) {
    const std::string key = std::to_string(k);
    const std::string_view v = key;
    std::vector<std::string> got;
    for (std::uint32_t r = index.find(&v, hash_key(&v, 1), scratch); r != kNoRow;
         r = index.next(r)) {
      got.push_back(std::string(index.row(r)[1]));
      if (each) each(r);
    }
    std::vector<std::string> want;
    for (std::size_t r = 0; r < rows; ++r) {
      if (r * 7919 % keys == k) want.push_back(std::to_string(r));
    }
    ASSERT_EQ(got, want) << "key " << k;
  }
  const std::string_view absent = "absent";
  EXPECT_EQ(index.find(&absent, hash_key(&absent, 1), scratch), kNoRow);
}

// An index sized for fewer keys than its rows hold (the estimate two
// threads size it by, gone wrong): the half that runs out of room sends
// the fill back to one slot per row, and every key's rows then come out
// whole, in row order.
TEST(KeyIndex, SlotsTooFewForTheKeysAreRefilledWithOnePerRow) {
  constexpr std::size_t kRows = 20000;
  constexpr std::size_t kKeys = 5000;
  const table t = scattered_keys(kRows, kKeys);
  key_index index(t.rows.view(), {0}, 2);
  index.split_halves();
  std::vector<std::uint32_t> hashes(kRows);
  index.hash_rows(0, kRows, hashes.data());
  index.size_for_keys(100);
  index.by_row_numbers();  // keys repeat
  std::size_t keys = 0;
  ASSERT_EQ(index.insert_part(0, hashes.data(), &keys), key_index::part::full);
  index.refill(hashes.data());
  EXPECT_EQ(index.distinct_keys(), kKeys);
  expect_rows_by_key(index, kRows, kKeys);
}

// Listed by row number, and by byte position where every row is known to
// hold its table's values; on one thread and two; in fresh memory and in
// room left over from the fill, whose old contents must not show through.
TEST(KeyIndex, ListedRowsComeOutByKeyInRowOrder) {
  constexpr std::size_t kRows = 20000;
  constexpr std::size_t kKeys = 3000;
  const table t = scattered_keys(kRows, kKeys);
  for (int c = 0; c < 8; ++c) {
    const bool wide = c & 1, two_threads = c & 2, room = c & 4;
    SCOPED_TRACE(std::string(wide ? "wide" : "not known wide") +
                 (two_threads ? ", two threads" : "") + (room ? ", in room" : ""));
    key_index index(t.rows.view(), {0}, 2);
    if (wide) index.set_rows_wide();
    index.fill();
    ASSERT_TRUE(index.scattered());
    if (room) {
      pod_buffer<std::uint32_t> old;
      old.resize(kRows);
      std::fill(old.data(), old.data() + kRows, 0xfffffff0u);
      index.keep_room(std::move(old));
    }
    index.list_rows(two_threads);
    EXPECT_TRUE(index.listed());
    EXPECT_FALSE(index.scattered());
    EXPECT_EQ(index.positional(), wide);
    // A key's rows end at its last mark: one missing or misplaced cuts a
    // key short or runs into the next. Each entry names the row its handle
    // reads, whose second value is its row number.
    expect_rows_by_key(index, kRows, kKeys, [&](std::uint32_t handle) {
      const std::size_t r = std::stoul(std::string(index.row(handle)[1]));
      EXPECT_EQ(index.entry(handle) & key_index::kListedRow, wide ? t.rows.view().offset(r) : r);
    });
  }
}

// The list made from the slots that the fill records is the one made from
// its links, entry for entry and slot for slot: filled as one part, in two
// halves from the hashes (with codes), and filled again after a half ran
// out of room; on one thread and two; by row number and by position.
TEST(KeyIndex, TheListFromRecordedSlotsIsTheListFromTheLinks) {
  constexpr std::size_t kRows = 30000;
  constexpr std::size_t kKeys = 4000;
  const table t = scattered_keys(kRows, kKeys);
  std::vector<std::uint32_t> hashes(kRows);
  enum { kWhole, kHalves, kRefilled };
  for (int c = 0; c < 12; ++c) {
    const int fill = c % 3;
    const bool wide = c / 3 & 1, two_threads = c / 6 & 1;
    SCOPED_TRACE(std::string(fill == kWhole ? "one part" : fill == kHalves ? "halves" : "refilled") +
                 (wide ? ", wide" : "") + (two_threads ? ", two threads" : ""));
    const auto listed = [&](bool record) {
      auto index = std::make_unique<key_index>(t.rows.view(), std::vector<std::uint32_t>{0}, 2);
      if (wide) index->set_rows_wide();
      if (fill != kWhole) {
        index->split_halves();
        index->hash_rows(0, kRows, hashes.data());
        index->size_for_keys(fill == kHalves ? kKeys * 2 : 100);
      }
      index->by_row_numbers();
      if (record) index->record_slots();
      if (fill == kWhole) {
        index->fill();
      } else {
        std::size_t found = 0;
        bool full = false;
        for (std::size_t half = 0; half < 2 && !full; ++half) {
          std::size_t in_half = 0;
          full = index->insert_part(half * index->part_size(), hashes.data(), &in_half) ==
                 key_index::part::full;
          found += in_half;
        }
        EXPECT_EQ(full, fill == kRefilled);
        if (full) {
          index->refill(hashes.data());
        } else {
          index->finish(found);
        }
      }
      EXPECT_EQ(index->slots_recorded(), record);
      if (record) {
        index->list_by_slot(two_threads);
      } else {
        index->list_rows(two_threads);
      }
      EXPECT_FALSE(index->slots_recorded());
      return index;
    };
    const std::unique_ptr<key_index> links = listed(false);
    const std::unique_ptr<key_index> slots = listed(true);
    ASSERT_TRUE(slots->listed());
    EXPECT_EQ(slots->positional(), wide);
    for (std::uint32_t i = 0; i < kRows; ++i) ASSERT_EQ(slots->entry(i), links->entry(i)) << i;
    std::string_view scratch[1];
    for (std::size_t k = 0; k < kKeys; ++k) {
      const std::string key = std::to_string(k);
      const std::string_view v = key;
      ASSERT_EQ(slots->find(&v, hash_key(&v, 1), scratch), links->find(&v, hash_key(&v, 1), scratch));
    }
    expect_rows_by_key(*slots, kRows, kKeys, [&](std::uint32_t handle) {
      const std::size_t r = std::stoul(std::string(slots->row(handle)[1]));
      EXPECT_EQ(slots->entry(handle) & key_index::kListedRow, wide ? t.rows.view().offset(r) : r);
    });
  }
}

TEST(Key, ShortValueCodesStandForOneValueEach) {
  // Numbers with and without leading zeros, signs and other bytes, the
  // lengths where either kind of code ends, and bytes of every kind.
  const std::vector<std::string> values = {
      "", "0", "00", "000", "0000", "1", "01", "001", "7", "07", "007", "12", "012", "120",
      "123456789", "999999999", "0999999999", "1000000000", "4294967295", "-1", "+1", "1a",
      "a1", "a", "ab", "abc", "abcd", " 1", "1 ", std::string(1, '\0'), std::string(3, '\xff'),
      std::string("\x01\x00", 2), std::string("\x00\x01", 2), "/", ":", "9/", "9:"};
  std::vector<std::uint32_t> codes;
  for (const std::string& v : values) codes.push_back(short_value_code(v));
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE("'" + values[i] + "'");
    EXPECT_EQ(short_value_code(std::string(values[i])), codes[i]);
    // Every value of up to three bytes and every whole number of up to
    // nine digits without leading zeros has a code.
    const bool number = values[i].size() <= 9 && !values[i].empty() &&
                        values[i].find_first_not_of("0123456789") == std::string::npos &&
                        (values[i][0] != '0' || values[i].size() == 1);
    EXPECT_EQ(codes[i] != 0, number || values[i].size() <= 3);
    for (std::size_t j = 0; j < i; ++j) {
      if (codes[i] != 0) {
        EXPECT_NE(codes[i], codes[j]) << "and '" << values[j] << "'";
      }
    }
  }
  // Every number of up to nine digits has its own code.
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    const std::uint32_t n = rng() % 1000000000;
    EXPECT_EQ(short_value_code(std::to_string(n)), n + 1);
  }
}

// The two threads' fill compares keys by their codes where both have one
// (numbers, short values), and by their bytes where neither does: values
// that read as the same number, keys of each kind and keys without a code
// still each find exactly their own rows, in row order.
TEST(KeyIndex, CodedFillKeepsEveryKeyApart) {
  constexpr std::size_t kRows = 60000;
  std::mt19937 rng(11);
  std::vector<std::string> keys;
  for (int k = 0; k < 1500; ++k) {
    const std::string n = std::to_string(k);
    keys.insert(keys.end(), {n, "0" + n, "00" + n, "x" + n, "long key number " + n});
  }
  std::vector<plain_row> list;
  for (std::size_t r = 0; r < kRows; ++r) {
    list.push_back({keys[rng() % keys.size()], std::to_string(r)});
  }
  const table t = make_table("R", {{"b", "int"}, {"c", "int"}}, list);
  key_index index(t.rows.view(), {0}, 2);
  index.split_halves();
  std::vector<std::uint32_t> hashes(kRows);
  index.hash_rows(0, kRows, hashes.data());
  index.size_for_keys(keys.size() * 2);
  index.by_row_numbers();
  ASSERT_TRUE(index.coded());
  std::size_t found = 0;
  for (std::size_t half = 0; half < 2; ++half) {
    std::size_t in_half = 0;
    ASSERT_EQ(index.insert_part(half * index.part_size(), hashes.data(), &in_half),
              key_index::part::done);
    found += in_half;
  }
  index.finish(found);
  EXPECT_FALSE(index.coded());
  std::map<std::string, std::vector<std::string>> rows_of;
  for (const plain_row& row : list) rows_of[row[0]].push_back(row[1]);
  std::size_t rows_seen = 0;
  std::string_view scratch[1];
  for (const std::string& key : keys) {
    const std::vector<std::string>& want = rows_of[key];
    std::vector<std::string> got;
    const std::string_view k = key;
    for (std::uint32_t h = index.find(&k, hash_key(&k, 1), scratch); h != kNoRow;
         h = index.next(h)) {
      got.push_back(std::string(index.row(h)[1]));
    }
    ASSERT_EQ(got, want) << "key '" << key << "'";
    rows_seen += got.size();
  }
  EXPECT_EQ(rows_seen, kRows);
  EXPECT_EQ(index.distinct_keys(), found);
}

// Large right operands: their indexes are filled by two threads, which
// share the hashing and then fill one half of the hash slots each, and
// tables whose keys repeat have their rows regrouped by key. The same
// index is also built ahead, by the worker, which the join then joins in
// mid-way or finds done, whichever the timing gives. The left operand stays
// small so that the nested-loop reference remains quick.
TEST(JoinDifferential, LargeIndexedTablesAgreeWithTheReference) {
  constexpr std::size_t kRightRows = 70000;
  // The slots the index takes for kRightRows rows, split in halves as two
  // threads fill them: keys that all live in the lower half crowd it, and
  // it is then too small and must be refilled as a whole.
  slot_layout slots(slot_layout::slots_for(kRightRows), 0);
  slots.split_halves();
  auto lower_half = [&slots](const std::string& key) {
    const std::string_view k = key;
    return slots.part_of(hash_key(&k, 1)) == 0;
  };
  // A table of distinct keys and full rows names its rows by their byte
  // positions, until a short row or a repeated key turns up.
  enum class twist {
    none,
    short_row,    // the middle row lacks its last value
    late_repeat,  // the second row repeats the first row's key, which the
                  // fill, going backwards, meets last
  };
  struct shape {
    const char* label;
    std::size_t distinct;  // this many different keys
    bool crowded;          // only values whose slots lie in the lower half
    twist change = twist::none;
    // Keys that are numbers, each also with a leading zero: the fill
    // compares them by their codes.
    bool numbers = false;
  };
  const shape shapes[] = {
      {"distinct keys", kRightRows, false},
      {"keys repeated about 7 times", 10000, false},
      {"distinct keys crowding one half", kRightRows, true},
      {"some keys repeated, crowding one half", 60000, true},
      {"distinct keys, one row short", kRightRows, false, twist::short_row},
      {"distinct keys but one, repeated last", kRightRows, false, twist::late_repeat},
      {"numbers repeated about 7 times", 10000, false, twist::none, true},
  };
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
    reference_result expected = reference_join(left, right);
    ASSERT_FALSE(expected.conflict);
    table l = from_plain(left);
    table rt = from_plain(right);
    std::vector<const table*> chain{&l, &rt};
    chain_plan plan;
    ASSERT_FALSE(plan_chain(chain, &plan).has_value());
    std::string text = output_text([&](output& out) { write_chain_rows(chain, plan, out); });
    ASSERT_EQ(text, rows_text(expected.result.rows));
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("indexed ahead, round " + std::to_string(round));
      std::vector<table> read{rt};
      std::vector<const table*> ahead_chain{&l, &read[0]};
      index_ahead ahead;
      ahead.expect(read, l);
      text = output_text([&](output& out) {
        write_chain_rows(ahead_chain, plan, out, &ahead, row_format{}, filter_rule::never());
      });
      EXPECT_EQ(ahead.taken(), 1u);
      ASSERT_EQ(text, rows_text(expected.result.rows));
    }
    for (int round = 0; round < 3; ++round) {
      // With the filter, an index the worker has not started yet is built
      // by the join over the rows that can match instead; one it has
      // started is taken over all rows. Either way the rows are the same.
      SCOPED_TRACE("indexed ahead or filtered, round " + std::to_string(round));
      std::vector<table> read{rt};
      std::vector<const table*> ahead_chain{&l, &read[0]};
      index_ahead ahead;
      ahead.expect(read, l);
      text = output_text([&](output& out) {
        write_chain_rows(ahead_chain, plan, out, &ahead, row_format{}, filter_rule::always());
      });
      ASSERT_EQ(text, rows_text(expected.result.rows));
    }
    {
      // The worker is at hand but was given another table: the join builds
      // the index, and the worker helps.
      SCOPED_TRACE("built by the join with the worker's help");
      std::vector<table> other{from_plain({"X", {{"b", "int"}}, {{"1"}}})};
      index_ahead ahead(1);
      ahead.expect(other, l);
      text = output_text([&](output& out) { write_chain_rows(chain, plan, out, &ahead); });
      EXPECT_EQ(ahead.taken(), 0u);
      ASSERT_EQ(text, rows_text(expected.result.rows));
    }
    {
      // The worker was started early and given nothing: it helps the join
      // build the index.
      SCOPED_TRACE("started early, given nothing");
      index_ahead ahead;
      ahead.start();
      text = output_text([&](output& out) { write_chain_rows(chain, plan, out, &ahead); });
      EXPECT_EQ(ahead.taken(), 0u);
      ASSERT_EQ(text, rows_text(expected.result.rows));
    }
    row_list rows;
    chain_rows(chain, plan, &rows);
    table streamed;
    streamed.rows = rows;
    ASSERT_EQ(rows_of(streamed), expected.result.rows);
  }
}

}  // namespace
}  // namespace natjoin::testing

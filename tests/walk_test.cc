// The executor's walk of a chain (relational/chain_run.h) and the ordered
// writer (relational/row_writing.h) against the reference fold: chains
// whose units split a table's rows and a row's matches anywhere, tables
// large enough to be indexed by several workers, long and wide results
// written by several workers in the one-worker order, and the shapes each
// build side meets.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "reference_join.h"
#include "relational/join.h"
#include "relational/result_writer.h"
#include "test_util.h"
#include "text/output.h"

namespace natjoin::testing {
namespace {

// The chain's rows as the tool writes them, on `pool` (the shared pool
// when null), with the plan's own choices.
std::string streamed_text(const std::vector<table>& list, thread_pool* pool = nullptr,
                          std::size_t units_per_thread = plan_settings().units_per_thread) {
  std::vector<const table*> chain;
  for (const table& t : list) chain.push_back(&t);
  chain_plan plan;
  EXPECT_FALSE(plan_chain(chain, &plan).has_value());
  join_options options;
  options.pool = pool;
  options.settings.units_per_thread = units_per_thread;
  return output_text(
      [&](output& out) { write_chain_rows(chain, plan, out, row_format{}, options); });
}

// The chain written by the shared pool and by pools of 2 and 8 threads
// with the finest units: each must be `expected`, byte for byte.
void expect_streamed(const std::vector<plain_table>& plain, const std::string& expected) {
  std::vector<table> list;
  for (const plain_table& p : plain) list.push_back(from_plain(p));
  EXPECT_EQ(first_difference(streamed_text(list), expected), "") << "the shared pool";
  for (const unsigned threads : {2u, 8u}) {
    EXPECT_EQ(
        first_difference(streamed_text(list, &test_pool(threads), std::size_t{1} << 20), expected),
        "")
        << threads << " threads";
  }
}

// Tables over attributes drawn from names, with values from a small alphabet
// so that keys repeat and fan out.
std::vector<plain_table> random_chain(std::mt19937& rng, std::size_t n, std::size_t max_rows,
                                      std::uint32_t alphabet) {
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  std::vector<plain_table> list;
  for (std::size_t i = 0; i < n; ++i) {
    plain_table t;
    t.name = "T";
    t.name += std::to_string(i);
    for (const std::string& name : names) {
      if (rng() % 3 == 0) t.descs.push_back({name, "int"});
    }
    std::size_t rows = rng() % (max_rows + 1);
    for (std::size_t r = 0; r < rows; ++r) {
      plain_row row;
      std::size_t width = rng() % 20 == 0 ? rng() % (t.descs.size() + 1) : t.descs.size();
      for (std::size_t k = 0; k < width; ++k) row.push_back(std::to_string(rng() % alphabet));
      t.rows.push_back(row);
    }
    list.push_back(t);
  }
  return list;
}

TEST(ChainWalk, RandomChainsKeepTheFoldOrder) {
  std::size_t total_rows = 0;
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    std::size_t n = 2 + rng() % 3;
    std::vector<plain_table> plain = random_chain(rng, n, 60, 2 + rng() % 12);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string expected = reference_rows_text(plain);
    total_rows += static_cast<std::size_t>(std::count(expected.begin(), expected.end(), '\n'));
    expect_streamed(plain, expected);
  }
  // Enough output that results of many units were written.
  EXPECT_GT(total_rows, 20000u);
}

TEST(ChainWalk, AScatteredLastTableOfRepeatedKeysKeepsTheFoldOrder) {
  // Table 1's keys repeat six to twelve times and its rows lie scattered;
  // keys of one value and of two, and short rows.
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    const bool two_values = seed % 2 == 0;
    plain_table left{"L", {{"a", "int"}, {"b", "int"}}, {}};
    plain_table right{"R", {{"b", "int"}, {"c", "int"}}, {}};
    if (two_values) {
      left.descs = {{"b", "int"}, {"c", "int"}};
      right.descs = {{"b", "int"}, {"c", "int"}, {"d", "int"}};
    }
    for (std::size_t r = 0; r < 20; ++r) {
      left.rows.push_back(two_values
                              ? plain_row{std::to_string(rng() % 50), std::to_string(rng() % 2)}
                              : plain_row{std::to_string(r), std::to_string(rng() % 60)});
    }
    for (std::size_t r = 0; r < 600; ++r) {
      plain_row row{std::to_string(rng() % 50)};
      if (two_values) row.push_back(std::to_string(rng() % 2));
      row.push_back(std::to_string(r));
      if (rng() % 40 == 0) row.pop_back();
      right.rows.push_back(row);
    }
    SCOPED_TRACE("seed " + std::to_string(seed));
    expect_engine_agrees({left, right});
    if (::testing::Test::HasFailure()) return;
  }
}

// A short row in a table large enough for every worker to index it: its
// missing value reads as empty, and the row after it is not read as its
// rest.
TEST(ChainWalk, AShortRowInALargeTableReadsAsEmpty) {
  for (const bool short_row : {false, true}) {
    SCOPED_TRACE(short_row ? "with a short row" : "no short row");
    std::mt19937 rng(7);
    plain_table left{"L", {{"a", "int"}, {"b", "int"}}, {}};
    plain_table right{"R", {{"b", "int"}, {"c", "int"}}, {}};
    for (std::size_t r = 0; r < 30; ++r) {
      left.rows.push_back({std::to_string(r), std::to_string(rng() % 2000)});
    }
    for (std::size_t r = 0; r < 70000; ++r) {
      right.rows.push_back({std::to_string(rng() % 2000), std::to_string(r)});
    }
    // The short row's key is probed, so its empty value shows.
    if (short_row) right.rows[35000] = {left.rows[3][1]};
    std::vector<engine_setting> settings;
    for (const engine_setting& s : engine_settings()) {
      if (s.options.settings.units_per_thread > 1) settings.push_back(s);
    }
    expect_engine_agrees({left, right}, settings);
  }
}

TEST(ChainWalk, UnitsOfFewRowsKeepTheFoldOrder) {
  // Random chains walked in every setting, with one-value and several-value
  // keys and short rows.
  std::size_t lines = 0, several_values = 0;
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    std::vector<plain_table> plain = random_chain(rng, 2 + rng() % 2, 60, 2 + rng() % 12);
    SCOPED_TRACE("seed " + std::to_string(seed));
    lines += expect_engine_agrees(plain).size();
    if (::testing::Test::HasFailure()) return;
    std::size_t shared = 0;
    for (const auto& d : plain[0].descs) {
      for (const auto& e : plain[1].descs) shared += d.name == e.name ? 1 : 0;
    }
    several_values += shared > 1 ? 1 : 0;
  }
  EXPECT_GT(lines, 10000u);
  EXPECT_GT(several_values, 3u);
}

TEST(ChainWalk, EveryWorkerKeepsTheOneWorkerOrder) {
  // A first table of thousands of rows is cut into units formatted by
  // several workers; their lines must come out exactly in the fold's order.
  std::size_t lines = 0;
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    std::vector<plain_table> plain = random_chain(rng, 1 + seed % 3, 12, 3 + seed % 5);
    plain_table big;
    big.name = "Big";
    big.descs = {{"a", "int"}, {"c", "int"}};
    for (std::size_t r = 0; r < 5000; ++r) {
      big.rows.push_back({std::to_string(rng() % 7), std::to_string(rng() % 7)});
    }
    plain.insert(plain.begin(), big);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string expected = reference_rows_text(plain);
    lines += static_cast<std::size_t>(std::count(expected.begin(), expected.end(), '\n'));
    expect_streamed(plain, expected);
  }
  EXPECT_GT(lines, 20000u);
}

TEST(ChainWalk, EveryWorkerKeepsTheOrderOfACrossProductLedByFewRows) {
  // Forty rows lead a large result: each row's matches are a unit or
  // several, and each unit's lines are many.
  plain_table left{"L", {{"a", "int"}}, {}};
  plain_table right{"R", {{"b", "int"}}, {}};
  for (std::size_t r = 0; r < 40; ++r) left.rows.push_back({std::to_string(r)});
  for (std::size_t r = 0; r < 5000; ++r) right.rows.push_back({std::to_string(r * 7)});
  const std::vector<plain_table> plain{left, right};
  expect_streamed(plain, reference_rows_text(plain));
}

TEST(ChainWalk, EveryWorkerKeepsTheOrderWhenUnitsOutgrowTheirBuffers) {
  // The first units' rows match thousands of long rows each: a unit's lines
  // then outgrow the buffer that a worker fills ahead of its turn, and the
  // worker whose turn it is writes out in the middle of its unit.
  plain_table left{"L", {{"a", "int"}, {"k", "int"}}, {}};
  plain_table right{"R", {{"k", "int"}, {"v", "text"}}, {}};
  for (std::size_t r = 0; r < 4096; ++r)
    left.rows.push_back({std::to_string(r), r < 48 ? "x" : "y"});
  for (std::size_t r = 0; r < 2000; ++r) {
    right.rows.push_back({"x", std::to_string(r) + std::string(100, 'v')});
  }
  right.rows.push_back({"y", "once"});
  const std::vector<plain_table> plain{left, right};
  const std::string expected = reference_rows_text(plain);
  ASSERT_GT(expected.size(), std::size_t{10} << 20);
  expect_streamed(plain, expected);
}

TEST(ChainWalk, LongChainsKeepTheFoldOrder) {
  for (std::uint32_t seed = 1; seed <= 5; ++seed) {
    std::mt19937 rng(seed);
    std::vector<plain_table> plain = random_chain(rng, 70 + rng() % 10, 4, 2);
    SCOPED_TRACE("seed " + std::to_string(seed));
    expect_streamed(plain, reference_rows_text(plain));
  }
}

// Joins of two tables whose left keys are distinct whole numbers with
// gaps, in shuffled order, and whose right keys are skewed (a few left keys
// take most rows) and mixed with every kind of value a number can be
// confused with: a leading zero, a sign, a gap's number, one past the
// largest, one of thirteen digits, text, the empty value.
struct numbered_pair {
  plain_table left, right;
};

numbered_pair numbered_keys(std::mt19937& rng, std::size_t lefts, std::size_t rights,
                            bool short_rows, bool key_first) {
  plain_table left{"L", {{"a", "int"}, {"k", "int"}}, {}};
  plain_table right{"R", {{"k", "int"}, {"v", "int"}}, {}};
  if (!key_first) right.descs = {{"b", "int"}, {"k", "int"}, {"v", "int"}};
  const std::uint32_t first =
      rng() % 2 == 0 ? 0 : 999999000 - static_cast<std::uint32_t>(3 * lefts);
  std::vector<std::uint32_t> numbers;
  // One number in three left out: spread over 1.5 numbers a row.
  for (std::uint32_t k = first; numbers.size() < lefts; ++k) {
    if (k % 3 != 2) numbers.push_back(k);
  }
  std::shuffle(numbers.begin(), numbers.end(), rng);
  for (std::size_t d = 0; d < lefts; ++d) {
    left.rows.push_back({std::to_string(d), std::to_string(numbers[d])});
  }
  std::string zero_led = "0";
  zero_led += std::to_string(numbers[0]);
  const std::vector<std::string> strangers = {"x",
                                              "",
                                              "-1",
                                              zero_led,
                                              std::to_string(first + 4 * lefts + 7),
                                              "1234567890123",
                                              std::to_string(first == 0 ? 4000000000u : first - 1)};
  for (std::size_t r = 0; r < rights; ++r) {
    std::string key;
    const std::uint32_t pick = rng() % 10;
    if (pick < 6) {
      key = std::to_string(numbers[std::min<std::size_t>(rng() % lefts, rng() % 8)]);
    } else if (pick < 8) {
      key = std::to_string(first + rng() % (3 * lefts));  // a number, maybe in a gap
    } else {
      key = strangers[rng() % strangers.size()];
    }
    plain_row row;
    if (!key_first) row.push_back(std::to_string(rng() % 5));
    row.push_back(key);
    row.push_back(std::to_string(r));
    if (short_rows && rng() % 50 == 0) row.pop_back();
    right.rows.push_back(row);
  }
  return {left, right};
}

TEST(ChainWalk, DistinctNumberedLeftKeysAgreeUnderEverySetting) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    const numbered_pair t =
        numbered_keys(rng, 1 + rng() % 300, rng() % 3000, seed % 3 == 0, seed % 2 == 0);
    SCOPED_TRACE("seed " + std::to_string(seed));
    expect_engine_agrees({t.left, t.right});
    if (::testing::Test::HasFailure()) return;
  }
  // A large right table: the plan builds on the left (its table is the
  // smaller by far), with left keys distinct and with one repeated.
  for (const bool repeated : {false, true}) {
    SCOPED_TRACE(repeated ? "a repeated left key" : "distinct left keys");
    std::mt19937 rng(repeated ? 4 : 3);
    numbered_pair t = numbered_keys(rng, 300, 70000, false, true);
    if (repeated) t.left.rows[7][1] = t.left.rows[8][1];
    std::vector<engine_setting> settings;
    for (const engine_setting& s : engine_settings()) {
      if (s.options.settings.units_per_thread > 1) settings.push_back(s);
    }
    expect_engine_agrees({t.left, t.right}, settings);
  }
}

// Built on the left, a step looks every right row up in the source's
// index and drops those that match none: chains whose later keys take
// values from several earlier tables (built on the right) or from one,
// with table 0 small, so that most right rows match nothing in some chains
// and nearly all in others.
TEST(ChainWalk, ChainsWithKeysFromOneTableOrSeveralAgreeUnderEverySetting) {
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  const std::vector<std::string> values = {"", "0", "1", "2", "3", "4", "5", "6", "7", "x"};
  int multi_source_steps = 0, single_source_steps = 0;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    const std::size_t n = 2 + rng() % 3;
    std::vector<plain_table> plain;
    for (std::size_t i = 0; i < n; ++i) {
      plain_table t;
      t.name = "T";
      t.name += std::to_string(i);
      for (const std::string& name : names) {
        if (rng() % 5 < 2) t.descs.push_back({name, "int"});
      }
      if (t.descs.empty()) t.descs.push_back({names[rng() % names.size()], "int"});
      const std::size_t rows = i == 0 ? 1 + rng() % (seed % 4 == 0 ? 50 : 6) : rng() % 50;
      // A narrow range of values makes most of a large table unmatched, a
      // wide one most of it matched.
      const std::size_t range = 2 + rng() % (values.size() - 1);
      for (std::size_t r = 0; r < rows; ++r) {
        std::size_t width = t.descs.size();
        if (rng() % 12 == 0) width = rng() % (width + 1);
        plain_row row;
        for (std::size_t k = 0; k < width; ++k) row.push_back(values[rng() % range]);
        t.rows.push_back(row);
      }
      plain.push_back(t);
    }
    SCOPED_TRACE("seed " + std::to_string(seed));
    expect_engine_agrees(plain);
    if (::testing::Test::HasFailure()) return;
    std::vector<table> list;
    for (const plain_table& p : plain) list.push_back(from_plain(p));
    std::vector<const table*> chain;
    for (const table& t : list) chain.push_back(&t);
    chain_plan plan;
    ASSERT_FALSE(plan_chain(chain, &plan).has_value());
    for (const chain_plan::step& st : plan.steps) {
      if (st.probe.empty()) continue;
      const bool several = std::any_of(st.probe.begin(), st.probe.end(),
                                       [&](value_ref v) { return v.table != st.probe[0].table; });
      (several ? multi_source_steps : single_source_steps) += 1;
    }
  }
  // The generator must reach both kinds of step, often.
  EXPECT_GT(multi_source_steps, 12);
  EXPECT_GT(single_source_steps, 40);
}

// A small left table and a right one of which a fraction matches: built
// on the left, the right rows that match nothing are dropped, and those
// that match keep their order.
TEST(ChainWalk, RightRowsThatMatchNothingAreDroppedAndTheRestKeepTheirOrder) {
  struct pair_case {
    const char* label;
    std::size_t left_rows;
    std::size_t right_rows;
    std::size_t matched_every;  // every k-th right row has a left key
  };
  const pair_case cases[] = {
      {"a small left side, few matches", 10, 2000, 20},
      {"a small left side, a fifth matched", 10, 2000, 5},
      {"a small left side, half matched", 10, 2000, 2},
      {"a left side 1/16 of the right", 125, 2000, 50},
      {"a large right side", 40, 140000, 100},
  };
  for (const pair_case& c : cases) {
    SCOPED_TRACE(c.label);
    plain_table left{"L", {{"a", "int"}, {"k", "int"}}, {}};
    plain_table right{"R", {{"k", "int"}, {"v", "text"}}, {}};
    for (std::size_t r = 0; r < c.left_rows; ++r) {
      left.rows.push_back({std::to_string(r), "m" + std::to_string(r % 7)});
    }
    for (std::size_t r = 0; r < c.right_rows; ++r) {
      const bool matched = r % c.matched_every == 0;
      right.rows.push_back(
          {matched ? "m" + std::to_string(r % 7) : "u" + std::to_string(r), std::to_string(r)});
    }
    std::vector<engine_setting> settings;
    for (const engine_setting& s : engine_settings()) {
      if (c.right_rows <= 2000 || s.options.settings.units_per_thread > 1) settings.push_back(s);
    }
    expect_engine_agrees({left, right}, settings);
  }
}

// Tables that come before their partners in the input: the whole run puts
// them in join order, and its result section is the reference's.
TEST(ChainWalk, TablesReadBeforeTheirPartnersJoinInJoinOrder) {
  std::mt19937 rng(5);
  // In join order: L (a, k), R (k, m), S (m, z); in the input, S and R
  // come first.
  plain_table l{"L", {{"a", "int"}, {"k", "int"}}, {}};
  plain_table r{"R", {{"k", "int"}, {"m", "int"}}, {}};
  plain_table s{"S", {{"m", "int"}, {"z", "int"}}, {}};
  for (std::size_t i = 0; i < 30; ++i)
    l.rows.push_back({std::to_string(i), std::to_string(rng() % 5000)});
  for (std::size_t i = 0; i < 20000; ++i) {
    r.rows.push_back({std::to_string(rng() % 5000), std::to_string(rng() % 300)});
  }
  for (std::size_t i = 0; i < 3000; ++i) {
    s.rows.push_back({std::to_string(rng() % 300), std::to_string(i)});
  }
  std::string input = "(L,R,S)\n\n";
  for (const plain_table* t : {&s, &r, &l}) {
    input += block_text(*t);
    input += '\n';
  }
  const reference_result expected = reference_join_all({l, r, s});
  ASSERT_FALSE(expected.conflict);
  ASSERT_GT(expected.result.rows.size(), 10u);
  const std::string run = run_in_memory(input);
  const std::string tail = rows_text(expected.result.rows);
  ASSERT_GE(run.size(), tail.size());
  EXPECT_EQ(run.substr(run.size() - tail.size()), tail);
  std::vector<engine_setting> settings;
  for (const engine_setting& e : engine_settings()) {
    if (e.options.settings.units_per_thread > 1) settings.push_back(e);
  }
  expect_engine_agrees({l, r, s}, settings);
}

}  // namespace
}  // namespace natjoin::testing

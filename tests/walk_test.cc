// The streaming chain's two walks (batched lookups for chains of up to 64
// tables, a plain depth-first walk beyond) against the reference fold, on
// tables large enough that batches fill and split in the middle of a
// tuple's matches.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "reference_join.h"
#include "relational/batched_walk.h"
#include "relational/chain_setup.h"
#include "relational/depth_first_walk.h"
#include "relational/join.h"
#include "relational/result_writer.h"
#include "test_util.h"
#include "text/output.h"
#include "util/cores.h"

namespace natjoin::testing {
namespace {

std::string streamed_text(const std::vector<table>& list) {
  std::vector<const table*> chain;
  for (const table& t : list) chain.push_back(&t);
  chain_plan plan;
  EXPECT_FALSE(plan_chain(chain, &plan).has_value());
  string_sink sink;
  {
    output out(&sink);
    write_chain_rows(chain, plan, out);
    out.finish();
  }
  return sink.text;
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

TEST(ChainWalk, BatchesSplitAnywhereAndKeepTheFoldOrder) {
  std::size_t total_rows = 0;
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    std::size_t n = 2 + rng() % 3;
    std::vector<plain_table> plain = random_chain(rng, n, 60, 2 + rng() % 12);
    std::vector<table> list;
    for (const plain_table& p : plain) list.push_back(from_plain(p));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string expected = reference_rows_text(plain);
    total_rows += static_cast<std::size_t>(std::count(expected.begin(), expected.end(), '\n'));
    ASSERT_EQ(streamed_text(list), expected);
  }
  // Enough output that many batches of a few hundred tuples filled.
  EXPECT_GT(total_rows, 20000u);
}

// The batched walk's rows, as lines, over table 0's rows cut into runs of
// `unit` rows, with table 0's rows probed as they are loaded where table 1's
// index takes at most cached_index bytes.
std::string batched_text(const std::vector<table>& list, std::size_t cached_index,
                         std::size_t unit) {
  std::vector<const table*> chain;
  for (const table& t : list) chain.push_back(&t);
  chain_plan plan;
  EXPECT_FALSE(plan_chain(chain, &plan).has_value());
  chain_setup setup(chain, plan, nullptr);
  batched_walk walk(setup, cached_index);
  return walked_in_units(walk, list[0].rows.size(), unit, plan.layout);
}

// The rows of either walk over one setup, as lines; the batched walk
// probes table 0's rows as they load where table 1's index takes at most
// cached_index bytes.
std::string walked_text(const chain_setup& setup, bool depth_first,
                        std::size_t cached_index = batched_walk::kCachedIndex) {
  std::string text;
  auto line = [&](const auto& walk) {
    append_tuple_line(walk, setup.plan.layout, &text);
    return true;
  };
  if (depth_first) {
    depth_first_walk walk(setup);
    walk.run([&] { return line(walk); });
  } else {
    batched_walk walk(setup, cached_index);
    walk.run(0, setup.tables[0]->rows.size(), [&] { return line(walk); });
  }
  return text;
}

TEST(ChainWalk, AListedLastTableKeepsTheFoldOrder) {
  // Table 1's keys repeat six to twelve times and its rows lie scattered
  // (20 probes: not regrouped), so its row numbers are listed by key.
  // Keys of one value and of two, and short rows.
  int listed = 0;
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
      left.rows.push_back(two_values ? plain_row{std::to_string(rng() % 50), std::to_string(rng() % 2)}
                                     : plain_row{std::to_string(r), std::to_string(rng() % 60)});
    }
    for (std::size_t r = 0; r < 600; ++r) {
      plain_row row{std::to_string(rng() % 50)};
      if (two_values) row.push_back(std::to_string(rng() % 2));
      row.push_back(std::to_string(r));
      if (rng() % 40 == 0) row.pop_back();
      right.rows.push_back(row);
    }
    const std::vector<plain_table> plain{left, right};
    const std::vector<table> list{from_plain(left), from_plain(right)};
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<const table*> chain{&list[0], &list[1]};
    chain_plan plan;
    ASSERT_FALSE(plan_chain(chain, &plan).has_value());
    const chain_setup setup(chain, plan, nullptr, filter_rule::never());
    listed += setup.index[1]->listed() ? 1 : 0;
    const std::string expected = reference_rows_text(plain);
    EXPECT_EQ(walked_text(setup, false), expected);
    EXPECT_EQ(walked_text(setup, false, 0), expected);
    EXPECT_EQ(walked_text(setup, true), expected);
  }
  EXPECT_EQ(listed, 30);
}

// A table large enough for two threads to index lists its rows by byte
// position when no row is short, and by row number when one is; a short
// row read by position would run into the next row's values.
TEST(ChainWalk, ALargeListedTableNamesItsRowsByPositionOnlyWhenNoneIsShort) {
  if (!has_two_cores()) GTEST_SKIP() << "one thread fills the index, by row number";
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
    const std::vector<plain_table> plain{left, right};
    const std::vector<table> list{from_plain(left), from_plain(right)};
    const std::vector<const table*> chain{&list[0], &list[1]};
    chain_plan plan;
    ASSERT_FALSE(plan_chain(chain, &plan).has_value());
    const chain_setup setup(chain, plan, nullptr, filter_rule::never());
    ASSERT_TRUE(setup.index[1]->listed());
    EXPECT_EQ(setup.index[1]->positional(), !short_row);
    const std::string expected = reference_rows_text(plain);
    EXPECT_EQ(walked_text(setup, false), expected);
    EXPECT_EQ(walked_text(setup, false, 0), expected);
    EXPECT_EQ(walked_text(setup, true), expected);
  }
}

TEST(ChainWalk, ProbingTableZeroAsItLoadsKeepsTheFoldOrder) {
  // Both ways to find table 1's matches, over whole runs and short units,
  // with one-value and several-value keys and short rows.
  std::size_t lines = 0, several_values = 0;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    std::vector<plain_table> plain = random_chain(rng, 2 + rng() % 2, 60, 2 + rng() % 12);
    std::vector<table> list;
    for (const plain_table& p : plain) list.push_back(from_plain(p));
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string expected = reference_rows_text(plain);
    lines += static_cast<std::size_t>(std::count(expected.begin(), expected.end(), '\n'));
    std::size_t shared = 0;
    for (const auto& d : plain[0].descs) {
      for (const auto& e : plain[1].descs) shared += d.name == e.name ? 1 : 0;
    }
    several_values += shared > 1 ? 1 : 0;
    for (std::size_t cached : {std::size_t{0}, batched_walk::kCachedIndex}) {
      for (std::size_t unit : {std::size_t{1} << 20, std::size_t{7}}) {
        ASSERT_EQ(batched_text(list, cached, unit), expected) << cached << " " << unit;
      }
    }
  }
  EXPECT_GT(lines, 20000u);
  EXPECT_GT(several_values, 5u);
}

TEST(ChainWalk, BothCoresKeepTheOneWorkerOrder) {
  // A first table of thousands of rows is cut into units formatted by two
  // workers; their lines must come out exactly in the fold's order.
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
    std::vector<table> list;
    for (const plain_table& p : plain) list.push_back(from_plain(p));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string expected = reference_rows_text(plain);
    lines += static_cast<std::size_t>(std::count(expected.begin(), expected.end(), '\n'));
    ASSERT_EQ(streamed_text(list), expected);
  }
  EXPECT_GT(lines, 20000u);
}

TEST(ChainWalk, BothCoresKeepTheOrderOfACrossProductLedByFewRows) {
  // Forty rows lead a large result: the units are of the fewest rows, and
  // each unit's lines are many.
  plain_table left{"L", {{"a", "int"}}, {}};
  plain_table right{"R", {{"b", "int"}}, {}};
  for (std::size_t r = 0; r < 40; ++r) left.rows.push_back({std::to_string(r)});
  for (std::size_t r = 0; r < 5000; ++r) right.rows.push_back({std::to_string(r * 7)});
  const std::vector<plain_table> plain{left, right};
  std::vector<table> list;
  for (const plain_table& p : plain) list.push_back(from_plain(p));
  EXPECT_EQ(streamed_text(list), reference_rows_text(plain));
}

TEST(ChainWalk, BothCoresKeepTheOrderWhenUnitsOutgrowTheirBuffers) {
  // The first units' rows match thousands of long rows each: a unit's lines
  // then outgrow the buffer that a worker fills ahead of its turn, and the
  // worker whose turn it is writes out in the middle of its unit.
  plain_table left{"L", {{"a", "int"}, {"k", "int"}}, {}};
  plain_table right{"R", {{"k", "int"}, {"v", "text"}}, {}};
  for (std::size_t r = 0; r < 4096; ++r) left.rows.push_back({std::to_string(r), r < 48 ? "x" : "y"});
  for (std::size_t r = 0; r < 2000; ++r) {
    right.rows.push_back({"x", std::to_string(r) + std::string(100, 'v')});
  }
  right.rows.push_back({"y", "once"});
  const std::vector<plain_table> plain{left, right};
  std::vector<table> list;
  for (const plain_table& p : plain) list.push_back(from_plain(p));
  const std::string expected = reference_rows_text(plain);
  ASSERT_GT(expected.size(), std::size_t{10} << 20);
  EXPECT_EQ(streamed_text(list), expected);
}

TEST(ChainWalk, LongChainsTakeTheDepthFirstWalk) {
  for (std::uint32_t seed = 1; seed <= 5; ++seed) {
    std::mt19937 rng(seed);
    std::vector<plain_table> plain = random_chain(rng, 70 + rng() % 10, 4, 2);
    std::vector<table> list;
    for (const plain_table& p : plain) list.push_back(from_plain(p));
    SCOPED_TRACE("seed " + std::to_string(seed));
    ASSERT_EQ(streamed_text(list), reference_rows_text(plain));
  }
}

}  // namespace
}  // namespace natjoin::testing

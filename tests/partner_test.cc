// The partner list of a join of two tables whose left keys are distinct
// whole numbers, and its walk, against the reference fold; and the row
// writer's choice of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "reference_join.h"
#include "relational/join.h"
#include "relational/partner_list.h"
#include "relational/partner_walk.h"
#include "relational/plan.h"
#include "relational/result_writer.h"
#include "test_util.h"
#include "text/output.h"
#include "util/cores.h"

namespace natjoin::testing {
namespace {

struct two_tables {
  explicit two_tables(const plain_table& l, const plain_table& r)
      : plain{l, r}, list{from_plain(l), from_plain(r)}, chain{&list[0], &list[1]} {
    EXPECT_FALSE(plan_chain(chain, &plan).has_value());
  }
  // The chain points into list.
  two_tables(const two_tables&) = delete;
  std::vector<plain_table> plain;
  std::vector<table> list;
  std::vector<const table*> chain;
  chain_plan plan;

  std::unique_ptr<partner_list> build(bool two_threads) const {
    const chain_plan::step& st = plan.steps[0];
    EXPECT_EQ(st.build.size(), 1u);
    return partner_list::build(list[0].rows.view(), st.probe[0].pos, list[1].rows.view(),
                               st.build[0], list[1].descs.size(), two_threads);
  }

  // The walk's lines over left rows cut into units of `unit` rows.
  std::string walked(const partner_list& partners, std::size_t unit) const {
    partner_walk walk(partners, chain, plan);
    return walked_in_units(walk, list[0].rows.size(), unit, plan.layout);
  }

  std::string written() const {
    string_sink sink;
    {
      output out(&sink);
      write_chain_rows(chain, plan, out);
      out.finish();
    }
    return sink.text;
  }
};

// Left rows numbered from first with gaps, in shuffled order; right keys
// of every kind a left key can be confused with.
two_tables random_case(std::mt19937& rng, std::size_t lefts, std::size_t rights,
                       bool short_rows, bool key_first) {
  plain_table left{"L", {{"a", "int"}, {"k", "int"}}, {}};
  plain_table right{"R", {{"k", "int"}, {"v", "int"}}, {}};
  if (!key_first) right.descs = {{"b", "int"}, {"k", "int"}, {"v", "int"}};
  const std::uint32_t first = rng() % 2 == 0 ? 0 : 999999000 - static_cast<std::uint32_t>(3 * lefts);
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
  const std::vector<std::string> strangers = {
      "x", "", "-1", zero_led, std::to_string(first + 4 * lefts + 7),
      "1234567890123", std::to_string(first == 0 ? 4000000000u : first - 1)};
  for (std::size_t r = 0; r < rights; ++r) {
    std::string key;
    const std::uint32_t pick = rng() % 10;
    if (pick < 6) {
      // Skewed: a few left keys take most rows.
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
  return two_tables(left, right);
}

TEST(PartnerList, WalksAsTheReferenceFold) {
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    std::mt19937 rng(seed);
    const bool short_rows = seed % 3 == 0;
    const bool key_first = seed % 2 == 0;
    const two_tables t = random_case(rng, 1 + rng() % 300, rng() % 3000, short_rows, key_first);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string expected = reference_rows_text(t.plain);
    for (const bool two_threads : {false, true}) {
      std::unique_ptr<partner_list> partners = t.build(two_threads);
      ASSERT_NE(partners, nullptr);
      // A right row short of its values is not read from its first byte.
      const bool any_short = std::any_of(t.plain[1].rows.begin(), t.plain[1].rows.end(),
                                         [&](const plain_row& r) {
                                           return r.size() < t.plain[1].descs.size();
                                         });
      EXPECT_EQ(partners->positional(), !any_short);
      for (const std::size_t unit : {std::size_t{1} << 20, std::size_t{1}, std::size_t{7}}) {
        ASSERT_EQ(t.walked(*partners, unit), expected) << two_threads << " " << unit;
      }
    }
  }
}

TEST(PartnerList, RefusesLeftKeysThatAreNotDistinctNumbersCloseTogether) {
  struct refused {
    const char* why;
    std::vector<plain_row> left;
  };
  using row = plain_row;
  const std::vector<refused> cases = {
      {"a repeated key", {row{"0", "5"}, row{"1", "6"}, row{"2", "5"}}},
      {"a key not a number", {row{"0", "5"}, row{"1", "x"}}},
      {"a leading zero", {row{"0", "5"}, row{"1", "06"}}},
      {"a negative number", {row{"0", "5"}, row{"1", "-6"}}},
      {"a number of ten digits", {row{"0", "5"}, row{"1", "1000000000"}}},
      {"a row without its key", {row{"0", "5"}, row{"1"}}},
      {"keys spread too far", {row{"0", "5"}, row{"1", "9"}}},
      {"no left row", {}},
  };
  const plain_table right{"R", {{"k", "int"}, {"v", "int"}}, {row{"5", "a"}, row{"6", "b"}}};
  for (const refused& c : cases) {
    SCOPED_TRACE(c.why);
    const two_tables t(plain_table{"L", {{"a", "int"}, {"k", "int"}}, c.left}, right);
    EXPECT_EQ(t.build(false), nullptr);
  }
  // Spread over two numbers a row is not too far.
  const two_tables t(plain_table{"L", {{"a", "int"}, {"k", "int"}}, {row{"0", "5"}, row{"1", "8"}}},
                     right);
  EXPECT_NE(t.build(false), nullptr);
}

// A right table large enough for the row writer, and the report's count, to
// take the partner list, with left keys it can number and with keys it
// cannot (repeated: the usual index then joins), on one worker or two.
TEST(PartnerList, TheRowWriterAndTheCountTakeItOnlyWhereItCanAndGiveTheFold) {
  for (const bool numbered : {true, false}) {
    SCOPED_TRACE(numbered ? "numbered" : "a repeated left key");
    std::mt19937 rng(numbered ? 3 : 4);
    two_tables t = random_case(rng, 300, 70000, false, true);
    if (!numbered) {
      t.plain[0].rows[7][1] = t.plain[0].rows[8][1];
      t.list[0] = from_plain(t.plain[0]);
    }
    EXPECT_EQ(t.build(has_two_cores()) != nullptr, numbered);
    const std::string expected = reference_rows_text(t.plain);
    EXPECT_EQ(t.written(), expected);
    // The report's count takes the same way.
    std::vector<std::string> first_row;
    const chain_count counted = count_chain_rows(t.chain, t.plan, &first_row);
    EXPECT_EQ(counted.rows, static_cast<std::uint64_t>(
                                std::count(expected.begin(), expected.end(), '\n')));
    std::string first_line;
    for (std::size_t i = 0; i < first_row.size(); ++i) {
      if (i > 0) first_line += ',';
      first_line += first_row[i];
    }
    EXPECT_EQ(first_line, expected.substr(0, expected.find('\n')));
  }
}

}  // namespace
}  // namespace natjoin::testing

/*
 * Checks compare_desc, which ranks two attribute lists by their names, and sort_tables, which must
 * leave tables in the order an exchange sort gives. That sort is not stable, so the places of tied
 * tables are part of what is checked. Fixed cases spell out small lists, and random ones are
 * compared with exchange_sorted, a direct quadratic version that sorts indices. Tables are told
 * apart by name alone, so an order can be read back even where attribute lists are equal.
 */
#include "relational/order.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "test_util.h"

namespace natjoin::testing {
namespace {

std::vector<rec_desc> descs_of(const std::vector<std::string>& names,
                               const std::string& type = "int") {
  std::vector<rec_desc> d;
  for (const std::string& n : names) d.push_back({n, type});
  return d;
}

struct compare_case {
  std::vector<std::string> a, b;
  // The exact value -1, 0 or 1, not just a sign; the swapped call must return its negation.
  int expected;
};

TEST(CompareDesc, OrdersNameListsBytewiseWithPrefixesFirst) {
  const std::vector<compare_case> cases = {
      {{}, {}, 0},
      {{}, {"a"}, -1},
      {{"a", "b"}, {"a"}, 1},
      {{"a", "c"}, {"b"}, -1},
      {{"a", "b"}, {"a", "b"}, 0},
      {{"a", "b"}, {"a", "c"}, -1},
      {{"b"}, {"a", "z"}, 1},
      {{""}, {}, 1},
      {{""}, {"a"}, -1},
      {{"", "b"}, {"", "a"}, 1},
      // Names are compared as unsigned bytes, a proper prefix first.
      {{"\xff"}, {"a"}, 1},
      {{"\x80"}, {"\x7f"}, 1},
      {{"ab"}, {"a"}, 1},
      {{"a"}, {"ab"}, -1},
      {{"a", "z"}, {"ab"}, -1},
      {{"A"}, {"a"}, -1},
      {{"b "}, {"b"}, 1},
  };
  for (const compare_case& c : cases) {
    std::vector<rec_desc> a = descs_of(c.a), b = descs_of(c.b);
    EXPECT_EQ(compare_desc(a, b), c.expected)
        << describe(plain_table{"", a, {}}) << " vs " << describe(plain_table{"", b, {}});
    EXPECT_EQ(compare_desc(b, a), -c.expected) << "swapped";
  }
}

TEST(CompareDesc, TypesTakeNoPart) {
  EXPECT_EQ(compare_desc(descs_of({"a"}, "int"), descs_of({"a"}, "char")), 0);
  // The first names tie, and their types z and a would give 1 if they counted. The second names, b
  // and c, decide instead and give -1.
  EXPECT_EQ(compare_desc({{"a", "z"}, {"b", "a"}}, {{"a", "a"}, {"c", "a"}}), -1);
}

// A list of tables identified by their names, each with a name sequence.
struct sort_case {
  std::string label;
  std::vector<std::pair<std::string, std::vector<std::string>>> input;
  std::vector<std::string> order;  // names after sorting
};

TEST(SortTables, OrdersByAttributeNameListsAsTheExchangeSortDoes) {
  // Ties show the swaps. From C, B1, B2, A the first pass swaps C with B1 and then B1 with A,
  // leaving A, C, B2, B1. The second pass swaps C with B2, the third C with B1, which ends as A,
  // B2, B1, C. A stable sort would put B1 before B2 and fail.
  const std::vector<sort_case> cases = {
      {"empty list", {}, {}},
      {"one table", {{"A", {"a"}}}, {"A"}},
      {"B1, B2, A ends as A, B2, B1",
       {{"B1", {"b"}}, {"B2", {"b"}}, {"A", {"a"}}},
       {"A", "B2", "B1"}},
      {"B1, A, B2", {{"B1", {"b"}}, {"A", {"a"}}, {"B2", {"b"}}}, {"A", "B1", "B2"}},
      {"C, B1, B2, A",
       {{"C", {"c"}}, {"B1", {"b"}}, {"B2", {"b"}}, {"A", {"a"}}},
       {"A", "B2", "B1", "C"}},
      {"equal sequences alone keep their input order",
       {{"R1", {"a", "b"}}, {"R2", {"a", "b"}}, {"R3", {"a", "b"}}},
       {"R1", "R2", "R3"}},
      {"tables without descriptors first",
       {{"X", {"a"}}, {"E1", {}}, {"Y", {"b"}}, {"E2", {}}},
       {"E1", "E2", "X", "Y"}},
      {"(b,c), (a,b), (c,d)",
       {{"BC", {"b", "c"}}, {"AB", {"a", "b"}}, {"CD", {"c", "d"}}},
       {"AB", "BC", "CD"}},
      {"a prefix sorts first",
       {{"ABC", {"a", "b", "c"}}, {"AB", {"a", "b"}}, {"A", {"a"}}},
       {"A", "AB", "ABC"}},
      {"unsigned bytes", {{"HIGH", {"\xe9"}}, {"LOW", {"z"}}}, {"LOW", "HIGH"}},
  };
  for (const sort_case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<table> list;
    for (const auto& [name, names] : c.input) {
      // The one row is named after its table whatever the number of descriptors, so even E1 and
      // E2, which have none, can be matched with their rows.
      list.push_back(make_table(name, descs_of(names), {{name + "-row"}}));
    }
    sort_tables(list);
    std::vector<std::string> order;
    for (const table& t : list) {
      order.push_back(t.name);
      // Whole tables move: each keeps its own rows.
      EXPECT_EQ(rows_of(t), (std::vector<plain_row>{{t.name + "-row"}}));
    }
    EXPECT_EQ(order, c.order);
  }
}

// The exchange sort written from its definition, on labels.
std::vector<int> exchange_sorted(const std::vector<std::vector<rec_desc>>& seqs) {
  std::vector<int> order(seqs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (std::size_t j = i + 1; j < order.size(); ++j) {
      // Looked up again for each j, because a swap in the previous turn may have put another
      // sequence at place i.
      const auto& a = seqs[order[i]];
      const auto& b = seqs[order[j]];
      std::size_t k = 0;
      while (k < a.size() && k < b.size() && a[k].name == b[k].name) ++k;
      // The names at the first difference decide. If one list has run out, a is greater only when
      // it still has names, so (a,b) beats (a), while equal lists give false and are not swapped.
      bool greater = (k < a.size() && k < b.size()) ? b[k].name < a[k].name : k < a.size();
      if (greater) std::swap(order[i], order[j]);
    }
  }
  return order;
}

// Random lists against the exchange sort as defined: short lists over two
// names (mostly ties), and longer ones, where a member of a class of equal
// sequences meets many smaller tables between its fellow members, over
// alphabets that give few or many classes.
TEST(SortTables, RandomListsFollowTheExchangeSort) {
  struct shape {
    std::size_t max_tables;
    const char* alphabet;
    std::size_t max_names;
  };
  // The limits are used as moduli and so are not reached: 300 gives at most 299 tables, and
  // max_names 3 gives 0 to 2 names. Over "ab" that allows 1 + 2 + 4 = 7 sequences, over "abcdefgh"
  // 1 + 8 + 64 = 73.
  const shape shapes[] = {{8, "ab", 3}, {300, "ab", 3}, {300, "abcd", 2}, {300, "abcdefgh", 3}};
  for (const shape& sh : shapes) {
    const std::size_t letters = std::string(sh.alphabet).size();
    for (std::uint32_t seed = 1; seed <= 300; ++seed) {
      std::mt19937 rng(seed);
      std::size_t n = rng() % sh.max_tables;
      std::vector<std::vector<rec_desc>> seqs;
      std::vector<table> list;
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::string> names;
        std::size_t len = rng() % sh.max_names;
        for (std::size_t k = 0; k < len; ++k) names.push_back({sh.alphabet[rng() % letters]});
        seqs.push_back(descs_of(names));
        list.push_back(make_table(std::to_string(i), seqs.back()));
      }
      std::vector<int> expected = exchange_sorted(seqs);
      std::vector<const table*> pointers;
      for (const table& t : list) pointers.push_back(&t);
      sort_tables(pointers);
      std::vector<int> order, pointer_order;
      // Read the names through the pointers before sorting list: that sort moves other tables into
      // the places the pointers refer to.
      for (const table* t : pointers) pointer_order.push_back(std::stoi(t->name));
      sort_tables(list);
      for (const table& t : list) order.push_back(std::stoi(t.name));
      EXPECT_EQ(order, expected) << sh.alphabet << " seed " << seed;
      EXPECT_EQ(pointer_order, expected) << sh.alphabet << " seed " << seed;
    }
  }
}

}  // namespace
}  // namespace natjoin::testing

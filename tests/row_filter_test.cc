// The filter that keeps only a right operand's rows that can match
// (relational/row_filter.h): the join's rows must be the same whether it
// filters every step, none, or as its rule decides, in pairs and in chains
// whose keys take values from several earlier tables, and when a table is
// indexed ahead because it comes before its partner in the input.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "driver/passes.h"
#include "relational/chain_setup.h"
#include "reference_join.h"
#include "relational/index_ahead.h"
#include "relational/join.h"
#include "relational/key_index.h"
#include "relational/plan.h"
#include "relational/result_writer.h"
#include "relational/row_filter.h"
#include "test_util.h"
#include "text/line_reader.h"
#include "text/output.h"
#include "text/reader.h"
#include "text/width_tally.h"

namespace natjoin::testing {
namespace {

// prefix followed by the digits of n.
std::string numbered(const char* prefix, std::size_t n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

// The chain's rows under `rule`, stored (chain_rows) and written
// (write_chain_rows, which takes two cores for large results): both must
// be `expected`, in order.
void expect_rows_under(const std::vector<const table*>& chain, const filter_rule& rule,
                       const std::vector<plain_row>& expected) {
  chain_plan plan;
  ASSERT_FALSE(plan_chain(chain, &plan).has_value());
  row_list rows;
  chain_rows(chain, plan, &rows, rule);
  table stored;
  stored.rows = rows;
  ASSERT_EQ(rows_of(stored), expected);
  string_sink sink;
  {
    output out(&sink);
    write_chain_rows(chain, plan, out, nullptr, row_format{}, rule);
    out.finish();
  }
  ASSERT_EQ(sink.text, rows_text(expected));
}

const filter_rule kRules[] = {
    filter_rule::always(),
    filter_rule::never(),
    filter_rule(),                    // the tool's own rule
    filter_rule{true, 2, 0.3, 16},    // tried often, kept by a small sample
};

// Random chains of two to four tables over a few names and a few values,
// with short rows (the missing values read as empty) and empty values.
// Table 0 is mostly small, so that the filter is tried and pays at the
// default rule in some chains and not in others; a later table's key often takes
// values from two or three earlier tables.
TEST(RowFilter, RandomChainsAgreeWithTheReferenceUnderEveryRule) {
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  const std::vector<std::string> values = {"", "0", "1", "2", "3", "4", "5", "6", "7", "x"};
  int multi_source_steps = 0, dropped = 0, kept_all = 0, regrouped = 0, probed_in_place = 0;
  for (std::uint32_t seed = 1; seed <= 1000; ++seed) {
    std::mt19937 rng(seed);
    const std::size_t n = 2 + rng() % 3;
    std::vector<plain_table> plain;
    for (std::size_t i = 0; i < n; ++i) {
      plain_table t;
      t.name = numbered("T", i);
      for (const std::string& name : names) {
        if (rng() % 5 < 2) t.descs.push_back({name, "int"});
      }
      if (t.descs.empty()) t.descs.push_back({names[rng() % names.size()], "int"});
      // One chain in four has a table 0 as large as the others: enough rows
      // per key of the next table for its rows to be regrouped.
      const std::size_t rows = i == 0 ? 1 + rng() % (seed % 4 == 0 ? 50 : 6) : rng() % 50;
      // The values a table draws from: a narrow range makes most of a large
      // table unmatched, a wide one most of it matched.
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
    std::vector<table> list;
    for (const plain_table& p : plain) list.push_back(from_plain(p));
    std::vector<const table*> chain;
    for (const table& t : list) chain.push_back(&t);
    std::string label = numbered("seed ", seed);
    for (const plain_table& p : plain) {
      label += ' ';
      label += describe(p);
    }
    SCOPED_TRACE(label);
    const reference_result expected = reference_join_all(plain);
    ASSERT_FALSE(expected.conflict);
    for (const filter_rule& rule : kRules) expect_rows_under(chain, rule, expected.result.rows);

    // What the filter keeps at each step, from all rows of the tables
    // before it: a subsequence of the right rows, in order.
    chain_plan plan;
    ASSERT_FALSE(plan_chain(chain, &plan).has_value());
    // Where the first right operand's keys repeat, its rows are regrouped
    // by key, or probed where they are when table 0 has few rows for its
    // keys (worth_regrouping): the checks above must have met both.
    {
      const chain_setup setup(chain, plan, nullptr, filter_rule::never());
      const key_index* first = setup.index[1].get();
      if (first != nullptr && !first->keys_unique() &&
          first->distinct_keys() * 2 <= list[1].rows.size()) {
        (setup.grouped[1] != nullptr ? regrouped : probed_in_place) += 1;
      }
    }
    std::vector<row_list_view> sources;
    for (std::size_t s = 1; s < n; ++s) {
      sources.push_back(list[s - 1].rows.view());
      const chain_plan::step& st = plan.steps[s - 1];
      if (st.probe.empty()) continue;
      bool several = false;
      for (const value_ref& v : st.probe) several = several || v.table != st.probe[0].table;
      multi_source_steps += several ? 1 : 0;
      const auto kept = matchable_rows(sources, st, list[s].rows.view(), filter_rule::always());
      ASSERT_NE(kept, nullptr);
      const std::vector<plain_row> right = rows_of(list[s]);
      std::size_t at = 0;
      for (const plain_row& row : rows_of(table{"", {}, *kept})) {
        while (at < right.size() && right[at] != row) ++at;
        ASSERT_LT(at, right.size()) << "a kept row out of order or not in the table";
        ++at;
      }
      dropped += kept->size() < right.size() ? 1 : 0;
      kept_all += kept->size() == right.size() && !right.empty() ? 1 : 0;
    }
  }
  // The generator must reach the cases that matter, often.
  EXPECT_GT(multi_source_steps, 200);
  EXPECT_GT(dropped, 500);
  EXPECT_GT(kept_all, 50);
  EXPECT_GT(regrouped, 50);
  EXPECT_GT(probed_in_place, 50);
}

// The filter's own answers on a pair: exactly the rows whose key occurs on
// the left, and the rule's two thresholds crossed both ways.
TEST(RowFilter, KeepsTheMatchableRowsWhereTheRulePays) {
  struct rule_case {
    const char* label;
    std::size_t left_rows;
    std::size_t right_rows;
    std::size_t matched_every;  // every k-th right row has a left key
    bool filtered;              // under the default rule
  };
  const rule_case cases[] = {
      {"a small left side, few matches", 10, 2000, 20, true},
      {"a small left side, a fifth matched", 10, 2000, 5, true},
      {"a small left side, half matched", 10, 2000, 2, false},
      {"a left side 1/16 of the right", 125, 2000, 50, true},
      {"a left side just over 1/16 of the right", 126, 2000, 50, false},
      {"a large right side, filtered on two threads", 40, 140000, 100, true},
  };
  for (const rule_case& c : cases) {
    SCOPED_TRACE(c.label);
    plain_table left{"L", {{"a", "int"}, {"k", "int"}}, {}};
    plain_table right{"R", {{"k", "int"}, {"v", "text"}}, {}};
    for (std::size_t r = 0; r < c.left_rows; ++r) {
      left.rows.push_back({std::to_string(r), numbered("m", r % 7)});
    }
    std::vector<plain_row> want;
    for (std::size_t r = 0; r < c.right_rows; ++r) {
      const bool matched = r % c.matched_every == 0;
      plain_row row{matched ? numbered("m", r % 7) : numbered("u", r),
                    std::to_string(r)};
      if (matched) want.push_back(row);
      right.rows.push_back(row);
    }
    const table l = from_plain(left), rt = from_plain(right);
    chain_plan plan;
    ASSERT_FALSE(plan_chain({&l, &rt}, &plan).has_value());
    const auto always = matchable_rows({l.rows.view()}, plan.steps[0], rt.rows.view(),
                                       filter_rule::always());
    ASSERT_NE(always, nullptr);
    EXPECT_EQ(rows_of(table{"", {}, *always}), want);
    const auto by_rule = matchable_rows({l.rows.view()}, plan.steps[0], rt.rows.view(), {});
    EXPECT_EQ(by_rule != nullptr, c.filtered);
    EXPECT_EQ(matchable_rows({l.rows.view()}, plan.steps[0], rt.rows.view(), filter_rule::never()),
              nullptr);
    if (c.right_rows * c.left_rows <= 1000000) {
      const reference_result expected = reference_join(left, right);
      for (const filter_rule& rule : kRules) expect_rows_under({&l, &rt}, rule, expected.result.rows);
    }
  }
}

// A large right operand read before its small partner is indexed ahead,
// over all its rows, while the partner is read; a chain's later operand
// may be indexed ahead or filtered. The tool's output must be the same as
// without indexes built ahead, and hold the reference's rows.
TEST(RowFilter, TablesReadBeforeTheirPartnersJoinAsWithoutIndexingAhead) {
  std::mt19937 rng(5);
  // In join order: L (a, k), R (k, m), S (m, z); in the input, R and S
  // come first.
  plain_table l{"L", {{"a", "int"}, {"k", "int"}}, {}};
  plain_table r{"R", {{"k", "int"}, {"m", "int"}}, {}};
  plain_table s{"S", {{"m", "int"}, {"z", "int"}}, {}};
  for (std::size_t i = 0; i < 30; ++i) l.rows.push_back({std::to_string(i), std::to_string(rng() % 5000)});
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
  const std::string plain_run = run_in_memory(input);
  const std::string tail = rows_text(expected.result.rows);
  ASSERT_GE(plain_run.size(), tail.size());
  EXPECT_EQ(plain_run.substr(plain_run.size() - tail.size()), tail);
  for (std::size_t min_rows : {std::size_t{1}, std::size_t{4000}, std::size_t{1} << 16}) {
    SCOPED_TRACE(numbered("indexed ahead from rows: ", min_rows));
    string_sink sink;
    {
      index_ahead ahead(min_rows);
      line_reader in(input);
      output out(&sink);
      ASSERT_EQ(process(in, out, &ahead).status, run_status::ok);
      out.finish();
    }
    EXPECT_EQ(sink.text, plain_run);
  }
  // With the input's length unknown, R is indexed ahead over all its rows;
  // the join then filters S by the values of L and of R's rows, and takes
  // R's index as it is.
  std::vector<table> read{from_plain(s), from_plain(r)};
  const table left = from_plain(l);
  std::vector<const table*> chain{&left, &read[1], &read[0]};
  chain_plan plan;
  ASSERT_FALSE(plan_chain(chain, &plan).has_value());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(numbered("R indexed ahead, round ", round));
    index_ahead ahead(1);
    ahead.expect(read, left);
    string_sink sink;
    {
      output out(&sink);
      write_chain_rows(chain, plan, out, &ahead, row_format{}, filter_rule::always());
      out.finish();
    }
    EXPECT_EQ(sink.text, tail);
  }
}

// The sieve's check of lines as text (key_sets::keep_lines) keeps the lines
// whose rows, stored, keep() keeps, and tallies every line of another
// width: keys of one value at each place and of several values from one or
// two tables, sets that stay in cache and larger ones, values past a line's
// end, and lines shorter and longer than the 32 bytes taken at once.
TEST(RowFilter, LinesAsTextAreKeptAsTheirStoredRowsAre) {
  struct key_case {
    const char* what;
    std::vector<value_ref> probe;  // (source table, position there)
    std::vector<std::uint32_t> build;
  };
  const std::vector<key_case> cases = {
      {"the first value", {{0, 0}}, {0}},
      {"the second value", {{0, 1}}, {1}},
      {"the third value, past some lines' ends", {{0, 0}}, {2}},
      {"two values of one table", {{0, 0}, {0, 1}}, {0, 2}},
      {"a value from each of two tables", {{0, 1}, {1, 0}}, {0, 1}},
  };
  std::mt19937_64 rng(29);
  auto value = [&](std::size_t keys) {
    std::string v = std::to_string(rng() % keys);
    if (rng() % 8 == 0) v += std::string(rng() % 40, 'x');  // past the 32-byte window
    return v;
  };
  for (const key_case& c : cases) {
    for (std::size_t source_rows : {std::size_t{40}, std::size_t{5000}}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(source_rows) + " source rows");
      std::vector<row_list> sources(2);
      for (row_list& s : sources) {
        for (std::size_t i = 0; i < source_rows; ++i) {
          s.push_back({value(source_rows * 2), value(source_rows * 2)});
        }
      }
      chain_plan::step st;
      st.probe = c.probe;
      st.build = c.build;
      const key_sets sets({sources[0].view(), sources[1].view()}, st);
      for (int round = 0; round < 20; ++round) {
        std::string lines;
        row_list rows;
        width_tally want;
        const std::uint64_t first_line = 1 + rng() % 100;
        const std::size_t n = 1 + rng() % 300;
        for (std::size_t i = 0; i < n; ++i) {
          const std::size_t values = rng() % 6 == 0 ? 1 + rng() % 5 : 3;
          std::string line;
          for (std::size_t v = 0; v < values; ++v) {
            if (v > 0) line += ',';
            line += value(source_rows * 3);
          }
          split_row(line, &rows);
          if (values != 3) want.note(first_line + i, values, 3, 1);
          lines += line + "\n";
        }
        pod_buffer<std::uint32_t> by_rows, by_lines;
        sets.keep(rows.view(), 0, rows.size(), 0, &by_rows);
        width_tally got;
        sets.keep_lines(lines, first_line, 3, &got, &by_lines);
        std::vector<std::uint32_t> starts;  // where each row's line starts
        for (std::size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1) {
          starts.push_back(static_cast<std::uint32_t>(at));
        }
        ASSERT_EQ(by_lines.size(), by_rows.size()) << escape(lines);
        for (std::size_t i = 0; i < by_rows.size(); ++i) {
          EXPECT_EQ(by_lines[i], starts[by_rows[i]]) << i;
        }
        EXPECT_EQ(got.narrow, want.narrow);
        EXPECT_EQ(got.wide, want.wide);
        EXPECT_EQ(got.first_narrow_line, want.first_narrow_line);
        EXPECT_EQ(got.first_narrow_values, want.first_narrow_values);
        EXPECT_EQ(got.first_wide_line, want.first_wide_line);
        EXPECT_EQ(got.first_wide_values, want.first_wide_values);
      }
    }
  }
}

}  // namespace
}  // namespace natjoin::testing

// Rows dropped while they are read (relational/read_sieve.h): whatever the
// sieve drops, the output file, the warnings and the counts --explain gives
// must be those of a run without it, and the result that of the reference
// nested loop, over random inputs whose tables come in any order in the
// file, with headers in and out of order, chains whose tables meet values
// of several earlier ones, short rows and quoted values; and from a file
// that can be read at offsets, with the tables after a table read ahead to
// sieve it (driver/early_tables.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "driver/diagnostics.h"
#include "driver/explain.h"
#include "driver/passes.h"
#include "driver/traps.h"
#include "reference_join.h"
#include "relational/index_ahead.h"
#include "relational/order.h"
#include "relational/read_sieve.h"
#include "test_util.h"
#include "text/line_reader.h"
#include "text/output.h"
#include "text/reader.h"

namespace natjoin::testing {
namespace {

struct watched_run {
  std::string output;
  run_status status = run_status::ok;
  std::string warnings;
  explain_report explain;
};

// With early, the input is a file that can be read at offsets, and every
// table that may vouch for an earlier one is read ahead, however small.
watched_run run_with(const std::string& input, const filter_rule& rule, bool ahead,
                     bool early = false) {
  watched_run r;
  warning_sink sink("in.txt");
  input_watch notes(&sink);
  run_watch watch;
  watch.input_path = "in.txt";
  watch.watch_input = &notes;
  watch.warnings = &sink;
  watch.explain = &r.explain;
  string_sink bytes;
  {
    index_ahead indexing(1);
    file_source file(input, 7);
    line_reader in(&file);
    output out(&bytes);
    early_tables::settings at;
    if (early) at = {.input_from = 0, .block_from = 0, .wait = true};
    r.status = process(in, out, ahead ? &indexing : nullptr, &watch, nullptr, rule, at).status;
    out.finish();
  }
  r.output = bytes.text;
  r.warnings = sink.render();
  return r;
}

// What --explain counts, without the times and the rows dropped.
void expect_same_counts(const explain_report& a, const explain_report& b) {
  ASSERT_EQ(a.tables.size(), b.tables.size());
  for (std::size_t i = 0; i < a.tables.size(); ++i) {
    EXPECT_EQ(a.tables[i].name, b.tables[i].name);
    EXPECT_EQ(a.tables[i].rows, b.tables[i].rows);
  }
  EXPECT_EQ(a.order, b.order);
  ASSERT_EQ(a.steps.size(), b.steps.size());
  for (std::size_t k = 0; k < a.steps.size(); ++k) {
    EXPECT_EQ(a.steps[k].matched, b.steps[k].matched);
    EXPECT_EQ(a.steps[k].rows, b.steps[k].rows);
  }
  EXPECT_EQ(a.result_rows, b.result_rows);
  EXPECT_EQ(a.result_bytes, b.result_bytes);
}

TEST(ReadSieve, RandomInputsGiveTheSameRunAsWithoutIt) {
  const std::vector<std::string> names = {"a", "b", "k", "m"};
  const std::vector<std::string> values = {"", "0", "1", "2", "3", "4", "5", "6", "7", "'x,1'"};
  const filter_rule rules[] = {filter_rule::always(), filter_rule(), filter_rule{true, 2, 0.5}};
  int too_large = 0, sifted_runs = 0, sifted_beside_disorder = 0;
  int from_two_tables = 0, before_partner = 0, by_later = 0, first_by_second = 0;
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    std::mt19937 rng(seed);
    const std::size_t n = 2 + rng() % 3;
    std::vector<plain_table> tables;
    bool disorder = false;
    for (std::size_t i = 0; i < n; ++i) {
      plain_table t;
      t.name = "T" + std::to_string(i);
      for (const std::string& name : names) {
        if (rng() % 2 == 0) t.descs.push_back({name, "int"});
      }
      if (t.descs.empty()) t.descs.push_back({names[rng() % names.size()], "int"});
      // Now and then a header out of order or with a name twice: the sieve
      // must leave such tables, and the tables they would mislead, alone.
      if (rng() % 6 == 0 && t.descs.size() > 1) {
        const std::size_t at = rng() % (t.descs.size() - 1);
        std::swap(t.descs[at], t.descs[at + 1]);
        disorder = true;
      } else if (rng() % 12 == 0) {
        t.descs.push_back(t.descs.back());
        disorder = true;
      }
      // Mostly one small table and larger ones, so that most rows of the
      // larger ones cannot match.
      const std::size_t rows = rng() % 3 == 0 ? rng() % 4 : 20 + rng() % 150;
      const std::size_t range = 2 + rng() % (values.size() - 1);
      for (std::size_t r = 0; r < rows; ++r) {
        std::size_t width = t.descs.size();
        if (rng() % 15 == 0) width = 1 + rng() % (width + 1);
        plain_row row;
        for (std::size_t k = 0; k < width; ++k) row.push_back(values[rng() % range]);
        if (row.size() == 1 && row[0].empty()) row[0] = "0";  // an empty line ends the block
        t.rows.push_back(row);
      }
      tables.push_back(t);
    }
    std::vector<std::size_t> file_order(n);
    for (std::size_t i = 0; i < n; ++i) file_order[i] = i;
    std::shuffle(file_order.begin(), file_order.end(), rng);
    std::string input = "(";
    for (std::size_t i = 0; i < n; ++i) input += (i > 0 ? "," : "") + tables[i].name;
    input += ")\n\n";
    for (std::size_t i : file_order) input += block_text(tables[i]) + "\n";
    SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + input);

    const watched_run plain = run_with(input, filter_rule::never(), false);
    ASSERT_EQ(plain.status, run_status::ok);
    // Tables that share few names make large products, which the nested
    // loop would take long over: such inputs are left out.
    if (plain.output.size() > (1u << 20)) {
      ++too_large;
      continue;
    }
    // The result section against the reference, in join order.
    {
      std::vector<table> list;  // in input order, which the join order starts from
      for (std::size_t i : file_order) list.push_back(from_plain(tables[i]));
      std::vector<const table*> chain;
      for (const table& t : list) chain.push_back(&t);
      sort_tables(chain);
      std::vector<plain_table> ordered;
      for (const table* t : chain) ordered.push_back(to_plain(*t));
      const reference_result expected = reference_join_all(ordered);
      ASSERT_FALSE(expected.conflict);
      const std::string tail = rows_text(expected.result.rows);
      ASSERT_GE(plain.output.size(), tail.size());
      EXPECT_EQ(plain.output.substr(plain.output.size() - tail.size()), tail);
    }
    for (const filter_rule& rule : rules) {
      for (int how = 0; how < 4; ++how) {
        const bool ahead = how % 2 == 1, early = how >= 2;
        SCOPED_TRACE(std::string("rule: start at ") + std::to_string(rule.source_ratio) +
                     " times the sources" + (ahead ? ", indexed ahead" : "") +
                     (early ? ", tables read ahead" : ""));
        const watched_run sifted = run_with(input, rule, ahead, early);
        EXPECT_EQ(sifted.status, plain.status);
        EXPECT_EQ(sifted.output, plain.output);
        EXPECT_EQ(sifted.warnings, plain.warnings);
        expect_same_counts(sifted.explain, plain.explain);
        if (rule.source_ratio != 0 || ahead) continue;
        if (early) {
          // Tables sifted though no table before them in the file vouches:
          // by one read ahead, and the first in the join order by the second.
          for (std::size_t i = 0; i < n; ++i) {
            if (sifted.explain.tables[i].dropped == 0) continue;
            const plain_table& b = tables[file_order[i]];
            bool before = false;
            for (std::size_t j = 0; j < i; ++j) {
              const plain_table& a = tables[file_order[j]];
              for (const rec_desc& d : a.descs) {
                for (const rec_desc& e : b.descs) {
                  before = before || (d.name == e.name && compare_desc(a.descs, b.descs) < 0);
                }
              }
            }
            if (before) continue;
            ++by_later;
            if (sifted.explain.order[0] == i) ++first_by_second;
          }
          continue;
        }
        std::uint64_t dropped = 0;
        for (const explain_report::table_entry& t : sifted.explain.tables) dropped += t.dropped;
        if (dropped == 0) continue;
        ++sifted_runs;
        sifted_beside_disorder += disorder ? 1 : 0;
        // A table sifted by two tables before it in the file and the join
        // order; and a table that meets a partner ahead of it in the join
        // order only later in the file, which it cannot be sifted by.
        for (std::size_t i = 0; i < n; ++i) {
          const plain_table& b = tables[file_order[i]];
          int vouching = 0;
          bool partner_later = false;
          for (std::size_t j = 0; j < n; ++j) {
            const plain_table& a = tables[file_order[j]];
            bool shares = false;
            for (const rec_desc& d : a.descs) {
              for (const rec_desc& e : b.descs) shares = shares || d.name == e.name;
            }
            if (j == i || !shares || compare_desc(a.descs, b.descs) >= 0) continue;
            if (j < i) ++vouching;
            if (j > i) partner_later = true;
          }
          if (sifted.explain.tables[i].dropped > 0 && vouching >= 2) ++from_two_tables;
          if (partner_later && !b.rows.empty()) ++before_partner;
        }
      }
    }
  }
  // The generator must reach the cases that matter, often.
  EXPECT_LT(too_large, 60);
  EXPECT_GT(sifted_runs, 100);
  EXPECT_GT(sifted_beside_disorder, 20);
  EXPECT_GT(from_two_tables, 20);
  EXPECT_GT(before_partner, 60);
  EXPECT_GT(by_later, 60);
  EXPECT_GT(first_by_second, 20);
}

// A sieve that comes while a block is read (a table read ahead that the
// map found late): the rows stored before it are sifted as those after.
TEST(ReadSieve, ASieveFoundMidBlockTakesTheRowsAlreadyStored) {
  table source;
  source.name = "A";
  source.descs = {{"k", "int"}};
  source.rows.begin_row();
  source.rows.add_value("3");
  source.rows.begin_row();
  source.rows.add_value("7");
  const std::vector<table> read = {source};
  for (bool with_cr : {false, true}) {
    SCOPED_TRACE(with_cr ? "some lines end in CR LF" : "LF");
    std::string block = "B(k int,v int)\n";
    std::vector<std::size_t> kept;  // the rows the sieve must keep
    for (std::size_t i = 0; i < 20000; ++i) {
      block += std::to_string(i % 50) + "," + std::to_string(i);
      block += with_cr && i % 700 == 0 ? "\r\n" : "\n";
      if (i == 0 || i % 50 == 3 || i % 50 == 7) kept.push_back(i);
    }
    auto read_with = [&](bool late, table* t, int* asked) {
      string_sink sink;
      trickle_source bytes(block, 8192);  // runs of rows a buffer each
      line_reader in(&bytes, 8192);
      output out(&sink);
      std::unique_ptr<row_sieve> sieve;
      const sieve_source late_sieves = [&](const table& header, row_list* rows) -> row_sieve* {
        if (++*asked < 3) return nullptr;  // rows pile up first
        sieve = sieve_for(read, header, rows, 0, filter_rule::always());
        return sieve.get();
      };
      read_block(in, out, t, nullptr, nullptr, nullptr, nullptr,
                 late ? late_sieves : sieve_source());
      out.finish();
      return sink.text;
    };
    table plain, sifted;
    int asked = 0;
    const std::string plain_echo = read_with(false, &plain, &asked);
    ASSERT_EQ(asked, 0);
    EXPECT_EQ(read_with(true, &sifted, &asked), plain_echo);
    EXPECT_EQ(asked, 3);
    const plain_table got = to_plain(sifted), all = to_plain(plain);
    ASSERT_EQ(got.rows.size(), kept.size());
    for (std::size_t r = 0; r < kept.size(); ++r) EXPECT_EQ(got.rows[r], all.rows[kept[r]]) << r;
    EXPECT_EQ(sifted.dropped, 20000 - kept.size());
  }
}

// Reads `block` arriving in pieces of `step` bytes into *t, its rows sifted
// as read by the sieve of the tables `read` under `rule` when `sifted`;
// returns the echo.
std::string read_sifted(const std::string& block, std::size_t step,
                        const std::vector<table>& read, const filter_rule& rule, bool sifted,
                        table* t, read_notes* notes = nullptr) {
  string_sink sink;
  trickle_source bytes(block, step);
  line_reader in(&bytes);
  output out(&sink);
  std::unique_ptr<row_sieve> sieve;
  const sieve_source sieves = [&](const table& header, row_list* rows) -> row_sieve* {
    if (!sifted) return nullptr;
    sieve = sieve_for(read, header, rows, 0, rule);
    return sieve.get();
  };
  read_block(in, out, t, nullptr, nullptr, notes, sieves);
  out.finish();
  return sink.text;
}

// Plain lines go to the sieve as text and the others as stored rows, in one
// order: the rows kept, the count dropped, the echo and what the notes are
// told of rows of another width (first line, its values, how many) are
// those of the rows read without a sieve, with quoted, long, short, wide
// and CR LF lines among the plain ones, however the input arrives.
TEST(ReadSieve, LinesTakenAsTextKeepTheRowsAndNotesOfStoredOnes) {
  table source;
  source.name = "A";
  source.descs = {{"k", "int"}};
  for (int k = 0; k < 5000; k += 3) source.rows.push_back({std::to_string(k)});
  const std::vector<table> read = {source};
  std::string block = "B(k int,v int)\n";
  std::mt19937_64 rng(17);
  for (int i = 0; i < 30000; ++i) {
    std::string line = std::to_string(rng() % 10000) + "," + std::to_string(i);
    switch (rng() % 40) {
      case 0: line += ",wide"; break;
      case 1: line = line.substr(0, line.find(',')); break;  // short
      case 2: line += "'q'"; break;
      case 3: line += std::string(150, 'L'); break;  // a value too long to store in a run
      case 4: line += "\r"; break;
      case 5: line = "'" + line; break;  // a quoted key
      default: break;
    }
    if (i == 15000) line += std::string(1200000, 'H');  // longer than a batch's text
    block += line + "\n";
  }
  block += "\nC(c int)\n1\n";
  struct width_notes : read_notes {
    void header(std::uint64_t, std::string_view, const table&, bool) override {}
    void header_departs(std::uint64_t, const header_issue&) override {}
    void row_width(std::uint64_t line, std::size_t values, std::size_t expected,
                   std::uint64_t count) override {
      auto& [first, first_values, n] = values < expected ? narrow : wide;
      if (n == 0 || line < first) {
        first = line;
        first_values = values;
      }
      n += count;
    }
    void unclosed_quote(std::uint64_t) override {}
    void byte_after_quote(std::uint64_t, char) override {}
    std::tuple<std::uint64_t, std::size_t, std::uint64_t> narrow{}, wide{};
  };
  for (std::size_t step : {std::size_t{1} << 20, std::size_t{4093}, std::size_t{61}}) {
    SCOPED_TRACE("pieces of " + std::to_string(step));
    const filter_rule rule = filter_rule::always();
    table plain, sifted;
    width_notes plain_notes, sifted_notes;
    const std::string plain_echo =
        read_sifted(block, step, read, rule, false, &plain, &plain_notes);
    EXPECT_EQ(read_sifted(block, step, read, rule, true, &sifted, &sifted_notes), plain_echo);
    EXPECT_EQ(sifted_notes.narrow, plain_notes.narrow);
    EXPECT_EQ(sifted_notes.wide, plain_notes.wide);
    EXPECT_GT(std::get<2>(plain_notes.narrow), 0u);
    EXPECT_GT(std::get<2>(plain_notes.wide), 0u);
    const plain_table all = to_plain(plain), got = to_plain(sifted);
    std::vector<plain_row> want;
    for (std::size_t r = 0; r < all.rows.size(); ++r) {
      const std::string& k = all.rows[r][0];
      const bool in_a = k.find_first_not_of("0123456789") == std::string::npos &&
                        std::stoi(k) < 5000 && std::stoi(k) % 3 == 0;
      if (r == 0 || in_a) want.push_back(all.rows[r]);
    }
    EXPECT_EQ(got.rows, want);
    EXPECT_EQ(sifted.dropped, all.rows.size() - want.size());
  }
}

// Whether sifting goes on is judged on its first 1,024 rows or more, not
// on its first part: a block whose first line is read on its own (a quoted
// one here, kept as every block's first row is) then goes on being sifted
// where few rows match, and stops where many do, however the input
// arrives.
TEST(ReadSieve, ItsSampleIsNotOneLineReadOnItsOwn) {
  const filter_rule rule{true, 0, 0.25, 1024};
  struct sieve_case {
    const char* what;
    int source_keys;  // of the 1,000 keys the lines take in turn
    bool stops;
  };
  const sieve_case cases[] = {{"1% match", 10, false}, {"40% match", 400, true}};
  for (const sieve_case& c : cases) {
    table source;
    source.name = "A";
    source.descs = {{"k", "int"}};
    for (int k = 0; k < c.source_keys; ++k) source.rows.push_back({std::to_string(k)});
    const std::vector<table> read = {source};
    constexpr int kLines = 20000;
    std::string block = "B(k int,v int)\n'q',0\n";
    int matching = 0;
    for (int i = 1; i < kLines; ++i) {
      block += std::to_string(i % 1000) + "," + std::to_string(i) + "\n";
      matching += i % 1000 < c.source_keys ? 1 : 0;
    }
    for (std::size_t step : {std::size_t{1} << 20, std::size_t{4093}}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(step));
      table t;
      read_sifted(block, step, read, rule, true, &t);
      EXPECT_EQ(t.rows.size() + t.dropped, std::size_t{kLines});
      if (c.stops) {
        EXPECT_LT(t.dropped, 2u * 1024u);  // only rows of the sample
      } else {
        // All but the first row and the matches.
        EXPECT_EQ(t.dropped, static_cast<std::size_t>(kLines - 1 - matching));
      }
    }
  }
}

}  // namespace
}  // namespace natjoin::testing

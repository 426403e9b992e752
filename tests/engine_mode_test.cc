// --plan and --sql: the survey of a CSV file, the plan's JSON, each SQL
// engine's statement and each case an engine cannot express. Whether the
// statements and the Dask program give natjoin's result is checked by
// running them (tests/engines/engine_check.py, run by CI).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "driver/cli.h"
#include "driver/plan_json.h"
#include "test_util.h"
#include "text/csv_reader.h"
#include "text/csv_survey.h"

namespace natjoin::testing {
namespace {

// The line each trait is first seen on, 0 for none, in one string:
// after_quote quote_in_unquoted lone_cr mixed blank narrow wide not_utf8 nul unclosed.
std::string traits(const csv_survey& s) {
  std::string out;
  for (const csv_trait* t : {&s.after_quote, &s.quote_in_unquoted, &s.lone_cr, &s.mixed_line_ends,
                             &s.blank_line, &s.narrow, &s.wide, &s.not_utf8, &s.nul, &s.unclosed}) {
    if (!out.empty()) out += ' ';
    out += std::to_string(t->line);
  }
  return out;
}

// Runs the survey over small inputs that each show one trait or one that must not show, and
// compares the header, the counts and the first line of each trait. The neighbours matter: `"x"y`
// is bytes after a closing quote, `x"y` a quote in an unquoted field, and `"x""y"` neither.
TEST(CsvSurvey, FindsWhatOtherReadersReadOtherwise) {
  struct survey_case {
    const char* label;
    std::string in;
    std::vector<std::string> header;
    // Empty lines above the header are counted here and leave the blank trait at 0; an empty line
    // further down sets the trait instead. Neither kind adds to the records.
    std::uint64_t blank_before, records;
    std::string traits;
    // What survey_csv must return. Of these cases only the quote that is never closed makes it
    // fail; the other traits are reported by a survey that succeeds.
    bool good;
  };
  const std::vector<survey_case> cases = {
      {"plain", "b,a\n1,2\n", {"b", "a"}, 0, 1, "0 0 0 0 0 0 0 0 0 0", true},
      {"no record", "", {}, 0, 0, "0 0 0 0 0 0 0 0 0 0", true},
      {"no line end at the end", "a\n1", {"a"}, 0, 1, "0 0 0 0 0 0 0 0 0 0", true},
      {"byte-order mark and empty lines first",
       "\xEF\xBB\xBF\r\n\r\na,b\r\n1,2\r\n",
       {"a", "b"},
       2,
       1,
       "0 0 0 0 0 0 0 0 0 0",
       true},
      {"quoted header names",
       "\"a,b\",\"c\"\"d\",\"e\nf\"\n",
       {"a,b", "c\"d", "e\nf"},
       0,
       0,
       "0 0 0 0 0 0 0 0 0 0",
       true},
      {"bytes after a closing quote",
       "a,b\n1,2\n\"x\"y,2\n",
       {"a", "b"},
       0,
       2,
       "3 0 0 0 0 0 0 0 0 0",
       true},
      {"a quote inside an unquoted field", "a\nx\"y\n", {"a"}, 0, 1, "0 2 0 0 0 0 0 0 0 0", true},
      {"doubled quotes are neither", "a\n\"x\"\"y\"\n", {"a"}, 0, 1, "0 0 0 0 0 0 0 0 0 0", true},
      {"CR line ends throughout", "a\r1\r2\r", {"a"}, 0, 2, "0 0 1 0 0 0 0 0 0 0", true},
      {"LF, then CR LF", "a\n1\r\n", {"a"}, 0, 1, "0 0 0 2 0 0 0 0 0 0", true},
      {"line ends inside quotes are no record's",
       "a\n\"x\r\ny\rz\"\n",
       {"a"},
       0,
       1,
       "0 0 0 0 0 0 0 0 0 0",
       true},
      {"an empty line, then a short and a long record",
       "a,b\n1,2\n\n1\n1,2,3\n",
       {"a", "b"},
       0,
       3,
       "0 0 0 0 3 4 5 0 0 0",
       true},
      {"bytes that are not UTF-8, and a NUL",
       std::string("a\nok\n\xC3\xA9\n\xFF\n\xE0\x80\n1\0\n", 16),
       {"a"},
       0,
       5,
       "0 0 0 0 0 0 0 4 6 0",
       true},
      {"a sequence cut by the end", "a\n\xE2\x82", {"a"}, 0, 1, "0 0 0 0 0 0 0 2 0 0", true},
      {"a quote never closed", "a\n1\n\"open\n2\n", {"a"}, 0, 1, "0 0 0 0 0 0 0 0 0 3", false},
  };
  for (const survey_case& c : cases) {
    // Steps of one and two bytes put read boundaries inside the byte-order mark, CR LF pairs,
    // doubled quotes and UTF-8 sequences, so state has to survive from one read to the next. The
    // last step exceeds the input's size, which gives the whole input at once and stays above zero
    // for the empty one.
    for (const std::size_t step : {std::size_t{1}, std::size_t{2}, c.in.size() + 1}) {
      SCOPED_TRACE(std::string(c.label) + ", read " + std::to_string(step) + " bytes at a time");
      trickle_source source(c.in, step);
      csv_survey s;
      EXPECT_EQ(survey_csv(&source, {}, &s), c.good);
      EXPECT_EQ(s.header, c.header);
      EXPECT_EQ(s.has_header, !c.header.empty());
      EXPECT_EQ(s.blank_lines_before_header, c.blank_before);
      // With an unclosed quote the record count is left open, since the survey stopped without a
      // full parse. The header and the traits are still compared, and among them the line where
      // the quote opened.
      if (c.good) {
        EXPECT_EQ(s.records, c.records);
      }
      EXPECT_EQ(traits(s), c.traits);
    }
  }
  // Comment lines: neither records nor empty lines; the byte elsewhere is told.
  struct comment_case {
    const char* label;
    std::string in;
    std::vector<std::string> header;
    // `inside` is the first line that holds the comment byte without being a comment, 0 for none.
    // It is checked by itself because traits() does not print comment_inside.
    std::uint64_t blank_before, records, inside;
    std::string traits;
  };
  const std::vector<comment_case> comment_cases = {
      {"comments, with the byte inside them, before the header and between rows",
       "#x#\r\n\na\n#y#\n1\n#z",
       {"a"},
       1,
       1,
       0,
       "0 0 0 2 0 0 0 0 0 0"},
      {"the byte inside a line and inside quotes",
       "a,b\n1,#\n\"x\n#y\",2\n",
       {"a", "b"},
       0,
       2,
       2,
       "0 0 0 0 0 0 0 0 0 0"},
      {"after a byte-order mark it is the header's",
       "\xEF\xBB\xBF#a\n1\n",
       {"#a"},
       0,
       1,
       1,
       "0 0 0 0 0 0 0 0 0 0"},
  };
  for (const comment_case& c : comment_cases) {
    // One byte at a time, a comment line has to be recognised from its first byte alone, before
    // anything else of the line has arrived.
    for (const std::size_t step : {std::size_t{1}, c.in.size() + 1}) {
      SCOPED_TRACE(std::string(c.label) + ", read " + std::to_string(step) + " bytes at a time");
      trickle_source source(c.in, step);
      csv_survey s;
      csv_survey_options o;
      o.comment = '#';
      EXPECT_TRUE(survey_csv(&source, o, &s));
      EXPECT_EQ(s.header, c.header);
      EXPECT_EQ(s.blank_lines_before_header, c.blank_before);
      EXPECT_EQ(s.records, c.records);
      EXPECT_EQ(s.comment_inside.line, c.inside);
      EXPECT_EQ(traits(s), c.traits);
    }
  }

  // The header alone: nothing after it is looked at.
  trickle_source source("a;b\n\"x\"y;\xFF\n", 1);
  csv_survey s;
  EXPECT_TRUE(survey_csv(&source, {';', 0, true, 0}, &s));
  EXPECT_EQ(s.header, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(traits(s), "0 0 0 0 0 0 0 0 0 0");
}

// The survey parses as the table reader does: on random bytes rich in
// quotes, delimiters and line ends, the same header, records, header line,
// first short and long records, and the same unclosed quote.
TEST(CsvSurvey, ReadsAsTheTableReaderReads) {
  // The seed is fixed and mt19937's sequence is set by the standard, so the engine yields the same
  // numbers on each run and a failing round can be repeated.
  std::mt19937 rng(38);
  // Repeated characters are drawn more often: a delimiter, a quote and a line feed each come up 2
  // times in 10, a carriage return once. Without a comment character set, '#' is ordinary data.
  const std::string alphabet = "ab,,\"\"\r\n\n#";
  for (int round = 0; round < 4000; ++round) {
    std::string in;
    // Lengths run from 0 to 39, so the empty input is among them.
    const std::size_t n = rng() % 40;
    for (std::size_t i = 0; i < n; ++i) in += alphabet[rng() % alphabet.size()];
    if (rng() % 8 == 0) in = "\xEF\xBB\xBF" + in;
    SCOPED_TRACE(::testing::PrintToString(in));
    // The two sources draw their read sizes separately, 1 to 5 bytes each, so agreement cannot
    // come from both parsers meeting the same read boundaries.
    trickle_source for_reader(in, 1 + rng() % 5);
    csv_table_reader reader(&for_reader, ',');
    table t;
    const bool header_good = reader.read_header(&t);
    // The rows are read only after a good header; when the header fails, the problem the reader
    // holds is the header's.
    const bool good = header_good && reader.read_rows(&t);
    trickle_source for_survey(in, 1 + rng() % 5);
    csv_survey s;
    const bool surveyed = survey_csv(&for_survey, {}, &s);
    // A header that repeats a name, such as `a,a`, is refused by the reader for a reason that is
    // not one of parsing, so such a round says nothing about the survey and is left out.
    if (!good && reader.problem().error == csv_error::duplicate_name) continue;
    // A mismatch here ends the test, since the comparisons below assume that both sides succeeded
    // or both failed.
    ASSERT_EQ(surveyed, good);
    if (!good) {
      // Once repeated names are set aside, a failure has to be an unclosed quote, and both sides
      // must place it on the same line.
      EXPECT_EQ(s.unclosed.line, reader.problem().line);
      continue;
    }
    EXPECT_EQ(s.header, reader.header_names());
    EXPECT_EQ(s.records, t.rows.size());
    if (s.has_header) {
      EXPECT_EQ(s.blank_lines_before_header + 1, reader.header_line());
    }
    const width_tally& w = reader.widths();
    // The tally's line is used only when its count is above zero; otherwise 0 is expected, which
    // is how the survey says that a trait was not seen.
    EXPECT_EQ(s.narrow.line, w.narrow > 0 ? w.first_narrow_line : 0);
    EXPECT_EQ(s.wide.line, w.wide > 0 ? w.first_wide_line : 0);
  }
}

// Checks json_string on the kinds of bytes a file or column name may hold: quotes and backslashes,
// control characters, a NUL, valid UTF-8 and bytes outside it. The plan must be valid JSON and yet
// let a reader get back the exact bytes of a path.
TEST(PlanJson, StringsKeepTheirBytes) {
  EXPECT_EQ(json_string("plain"), "\"plain\"");
  // The quote and the backslash are escaped; the slash, which JSON allows either way, is left as
  // it is.
  EXPECT_EQ(json_string("q\"b\\s/"), "\"q\\\"b\\\\s/\"");
  EXPECT_EQ(json_string("t\tn\nc\x01"), "\"t\\tn\\nc\\u0001\"");
  // The length is given so that the NUL is part of the string; it must come out as an escape and
  // not end the text.
  EXPECT_EQ(json_string(std::string("nul\0", 4)), "\"nul\\u0000\"");
  EXPECT_EQ(json_string("\xC3\xA9\xE2\x82\xAC"), "\"\xC3\xA9\xE2\x82\xAC\"");
  // Bytes outside UTF-8 as Python's surrogateescape reads them back.
  EXPECT_EQ(json_string("a\xFF\xC3"), "\"a\\udcff\\udcc3\"");
  // These three bytes have the shape of a UTF-8 sequence, but UTF-8 excludes surrogates, so each
  // byte is escaped by itself as 0xDC00 plus its value: ED gives dced, A0 gives dca0, 80 gives
  // dc80.
  EXPECT_EQ(json_string("\xED\xA0\x80"), "\"\\udced\\udca0\\udc80\"");  // a surrogate's bytes
}

// Gives each test a directory of its own, made before it and removed after it. Files are written
// through path(), with the directory in front, while run() starts the binary inside that
// directory. The expected plans, statements and messages can therefore name bare files such as
// 'good.csv' wherever the directory lies.
class EngineMode : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_dir(); }
  void TearDown() override { remove_tree(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Runs natjoin in the test's directory, so that files go by their names.
  process_result run(const std::vector<std::string>& args) {
    return run_binary(args, "/dev/null", dir_);
  }
  std::string dir_;
};

// Compares a whole plan byte for byte, so any change to its layout, key order or spacing shows up
// here. Tables are numbered by join order, while "input" keeps the place on the command line: R is
// tables[0] with input 1, S is tables[1] with input 0.
TEST_F(EngineMode, PlanGivesTablesInJoinOrderWithTheirFieldsAndEachStepsMatches) {
  // Ordered by their sorted names: R (a, k) before S (k, order), which
  // ties with T's (k, order): T stays after S. U shares nothing.
  write_file(path("S.csv"), "order,k\n1,2\n");
  // The byte-order mark must not become part of the name k, and the empty line after it is what
  // makes R's blank_lines_before_header 1.
  write_file(path("R.csv"), "\xEF\xBB\xBF\nk,a\n");
  // Read with the comma, this header is a single column named `k;order`. It matches nothing in the
  // other tables, and it sorts after S, whose first name `k` is a prefix of it.
  write_file(path("T.x.csv"), "k;order\n");
  write_file(path("U.csv"), "z\n");
  process_result r = run({"--plan", "S.csv", "R.csv", "T.x.csv", "U.csv", "-o", "out.csv"});
  ASSERT_EQ(r.status, kExitOk) << r.err;
  EXPECT_EQ(r.err, "");
  // The part of "read" that the four tables share. It stops right before the count of empty lines,
  // which differs: 1 for R and 0 for the others.
  const std::string read =
      "\"read\": {\"delimiter\": \",\", \"quote\": \"\\\"\", \"header\": true, "
      "\"blank_lines_before_header\": ";
  // "fields" follows the file's header and "columns" the sorted names, each with its place in the
  // file; for R, a is field 1 and k is field 0. S's step joins on k, field 0 of table 0 and field
  // 1 of table 1. A shared column appears once in the result and is taken from the earlier table,
  // so k comes from table 0.
  EXPECT_EQ(
      r.out,
      "{\"format\": \"natjoin-plan\", \"version\": 1,\n"
      " \"tables\": [\n"
      "  {\"name\": \"R\", \"file\": \"R.csv\", \"input\": 1,\n"
      "   " +
          read +
          "1, \"comment\": null, \"compression\": \"none\"},\n"
          "   \"fields\": [\"k\", \"a\"],\n"
          "   \"columns\": [{\"name\": \"a\", \"field\": 1}, {\"name\": \"k\", \"field\": 0}]},\n"
          "  {\"name\": \"S\", \"file\": \"S.csv\", \"input\": 0,\n"
          "   " +
          read +
          "0, \"comment\": null, \"compression\": \"none\"},\n"
          "   \"fields\": [\"order\", \"k\"],\n"
          "   \"columns\": [{\"name\": \"k\", \"field\": 1}, {\"name\": \"order\", \"field\": "
          "0}]},\n"
          "  {\"name\": \"T.x\", \"file\": \"T.x.csv\", \"input\": 2,\n"
          "   " +
          read +
          "0, \"comment\": null, \"compression\": \"none\"},\n"
          "   \"fields\": [\"k;order\"],\n"
          "   \"columns\": [{\"name\": \"k;order\", \"field\": 0}]},\n"
          "  {\"name\": \"U\", \"file\": \"U.csv\", \"input\": 3,\n"
          "   " +
          read +
          "0, \"comment\": null, \"compression\": \"none\"},\n"
          "   \"fields\": [\"z\"],\n"
          "   \"columns\": [{\"name\": \"z\", \"field\": 0}]}],\n"
          " \"steps\": [\n"
          "  {\"table\": 1, \"matches\": [{\"name\": \"k\", \"left_table\": 0, \"left_field\": 0, "
          "\"right_field\": 1}]},\n"
          "  {\"table\": 2, \"matches\": []},\n"
          "  {\"table\": 3, \"matches\": []}],\n"
          " \"result\": {\"file\": \"out.csv\", \"delimiter\": \",\",\n"
          "  \"columns\": [\n"
          "   {\"name\": \"a\", \"table\": 0, \"field\": 1},\n"
          "   {\"name\": \"k\", \"table\": 0, \"field\": 0},\n"
          "   {\"name\": \"k;order\", \"table\": 2, \"field\": 0},\n"
          "   {\"name\": \"order\", \"table\": 1, \"field\": 0},\n"
          "   {\"name\": \"z\", \"table\": 3, \"field\": 0}]},\n"
          " \"row_order\": \"by the row number of tables[0]'s row, then of tables[1]'s, and so "
          "on, each counted in its file's order\"}\n");
  // The same with the files' own delimiter.
  process_result semi = run({"--plan", "--delimiter", ";", "T.x.csv"});
  // The same file now splits into two fields, which shows that the delimiter reaches the reading
  // of the header and is not just copied into the plan.
  ASSERT_EQ(semi.status, kExitOk) << semi.err;
  EXPECT_NE(semi.out.find("\"delimiter\": \";\""), std::string::npos);
  EXPECT_NE(semi.out.find("\"fields\": [\"k\", \"order\"]"), std::string::npos);
}

// The options natjoin reads its files by, in the plan: a table's own name,
// renamed columns (the field keeps its place), names for a file without a
// header line, comment lines, delimiters by file and the result's, and
// --select's columns in its order.
TEST_F(EngineMode, PlanCarriesEveryReadOption) {
  // The comment line above the header is not an empty line, so the plan is to say 0 for
  // blank_lines_before_header. The tabs need no option: the plan gives this file a tab and pay.csv
  // a comma.
  write_file(path("staff.tsv"), "# who\nid\tname\tboss\n1\tAnna\t\n");
  write_file(path("pay.csv"), "1,100\n");
  // pay comes first in the plan although it is input 1, since its columns (amount, id) sort before
  // emp's (chief, id, name). The rename takes part in that order: chief is what stands in the
  // sorted list, while "fields" still says boss.
  process_result r = run({"--plan", "-t", "emp=staff.tsv", "--rename", "emp:boss=chief", "--header",
                          "pay:id,amount", "pay.csv", "--comment", "#", "--select",
                          "name,amount,id", "-o", "out.tsv"});
  ASSERT_EQ(r.status, kExitOk) << r.err;
  // Each piece is looked for by itself, so the text between them is free to change. The last one
  // shows --select's order, name from table 1 and then amount and id from table 0; id is in both
  // tables and is taken from the earlier one.
  for (const char* want :
       {"{\"name\": \"pay\", \"file\": \"pay.csv\", \"input\": 1,\n"
        "   \"read\": {\"delimiter\": \",\", \"quote\": \"\\\"\", \"header\": false, "
        "\"blank_lines_before_header\": 0, \"comment\": \"#\", \"compression\": \"none\"},\n"
        "   \"fields\": [\"id\", \"amount\"],\n"
        "   \"columns\": [{\"name\": \"amount\", \"field\": 1}, {\"name\": \"id\", \"field\": 0}]}",
        "{\"name\": \"emp\", \"file\": \"staff.tsv\", \"input\": 0,\n"
        "   \"read\": {\"delimiter\": \"\\t\", \"quote\": \"\\\"\", \"header\": true, "
        "\"blank_lines_before_header\": 0, \"comment\": \"#\", \"compression\": \"none\"},\n"
        "   \"fields\": [\"id\", \"name\", \"boss\"],\n"
        "   \"columns\": [{\"name\": \"chief\", \"field\": 2}, {\"name\": \"id\", \"field\": 0}, "
        "{\"name\": \"name\", \"field\": 1}]}",
        " \"result\": {\"file\": \"out.tsv\", \"delimiter\": \"\\t\",\n"
        "  \"columns\": [\n"
        "   {\"name\": \"name\", \"table\": 1, \"field\": 1},\n"
        "   {\"name\": \"amount\", \"table\": 0, \"field\": 1},\n"
        "   {\"name\": \"id\", \"table\": 0, \"field\": 0}]}"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  }
  // What an option names and a file lacks is refused as the join refuses it.
  process_result bad =
      run({"--plan", "--rename", "pay:x=y", "--header", "pay:id,amount", "pay.csv"});
  // pay has no column x to rename. The plan is refused with nothing printed, and its message is
  // compared with the join's own, so the two cannot drift apart.
  EXPECT_EQ(bad.status, kExitFailure);
  EXPECT_EQ(bad.out, "");
  process_result join = run({"--rename", "pay:x=y", "--header", "pay:id,amount", "pay.csv"});
  EXPECT_EQ(bad.err, join.err);
  // The statements read the same way.
  process_result duck = run({"--sql", "duckdb", "-t", "emp=staff.tsv", "--header", "pay:id,amount",
                             "pay.csv", "--comment", "#"});
  // skip stays 0 for staff.tsv as well: its first line is left to the engine's comment option and
  // not counted as a line to pass over.
  ASSERT_EQ(duck.status, kExitOk) << duck.err;
  EXPECT_NE(duck.out.find("read_csv('pay.csv', header = false, skip = 0, comment = '#'"),
            std::string::npos)
      << duck.out;
  EXPECT_NE(duck.out.find("read_csv('staff.tsv', header = true, skip = 0, comment = '#'"),
            std::string::npos);
}

// Odd names and paths, quoted as each engine reads them: a quote in a
// path, a column named with a keyword and with each engine's identifier
// quote, a delimiter that is a quote of SQL.
TEST_F(EngineMode, StatementsQuoteOddNamesAndPaths) {
  // The header gives the names order'x, a"b and c`d. it's.csv becomes t0 because a"b sorts before
  // order'x, the only column of b.csv. The shared column is the first field of both files, hence
  // the expected `t1.c0 = t0.c0`.
  write_file(path("it's.csv"), "order'x;\"a\"\"b\";c`d\n1;2;3\n");
  write_file(path("b.csv"), "order'x\n1\n");
  process_result duck = run({"--sql", "duckdb", "--delimiter", ";", "it's.csv", "b.csv"});
  ASSERT_EQ(duck.status, kExitOk) << duck.err;
  EXPECT_EQ(duck.err, "");
  // For DuckDB a quote is doubled inside its own kind of quoting: the apostrophe in a string, the
  // double quote in an identifier. The backquote and the apostrophe need nothing inside a
  // double-quoted identifier.
  for (const char* want :
       {"read_csv('it''s.csv', header = true", "read_csv('b.csv'", "delim = ';'", "AS \"a\"\"b\"",
        "AS \"c`d\"", "AS \"order'x\"", "JOIN t1 ON t1.c0 = t0.c0", "ORDER BY t0.r, t1.r;\n"}) {
    EXPECT_NE(duck.out.find(want), std::string::npos) << want << "\n" << duck.out;
  }
  // Also covers the engine given as --sql=spark, in one argument.
  process_result spark = run({"--sql=spark", "--delimiter", ";", "it's.csv", "b.csv"});
  ASSERT_EQ(spark.status, kExitOk) << spark.err;
  // Spark's rules differ: an apostrophe in a string takes a backslash, identifiers stand in
  // backquotes, and only a backquote inside them is doubled.
  for (const char* want : {"path 'it\\'s.csv'", "AS `a\"b`", "AS `c``d`", "AS `order'x`", "sep ';'",
                           "ORDER BY t0.r, t1.r;\n"}) {
    EXPECT_NE(spark.out.find(want), std::string::npos) << want << "\n" << spark.out;
  }
  // A result file, as a string of the statement; the header is a row.
  process_result to_file = run({"--sql", "duckdb", "--tsv", "-o", "res'ult.tsv", "b.csv"});
  ASSERT_EQ(to_file.status, kExitOk) << to_file.err;
  // The delimiter is a real tab character between the apostrophes, not a backslash and a t.
  EXPECT_NE(to_file.out.find("TO 'res''ult.tsv' (FORMAT csv, HEADER false, DELIMITER '\t'"),
            std::string::npos)
      << to_file.out;
  EXPECT_FALSE(file_exists(path("res'ult.tsv")));  // nothing is joined or written
}

// A statement that an engine would run with another result than natjoin's must be refused, with a
// message that names the file, the line where there is one, and the reason. One such table among
// several refuses the whole statement. The second half runs inputs that must still pass, so that
// the refusals do not grow wider than needed.
TEST_F(EngineMode, RefusesWhatAnEngineCannotExpressExactly) {
  write_file(path("good.csv"), "k,v\n1,x\n");
  write_file(path("after.csv"), "k,v\n1,\"x\"y\n");
  write_file(path("latin1.csv"), "k,v\n1,\xE9\n");
  write_file(path("mixed.csv"), "k,v\n1,x\r\n");
  write_file(path("inner.csv"), "k,v\n1,x\"y\n");
  write_file(path("wide1.csv"), "k\n1,2\n");
  write_file(path("blank.csv"), "k,v\n\n1,x\n");
  write_file(path("first.csv"), "\nk,v\n");
  // Eight bytes, given by length because the NUL would otherwise end the string.
  write_file(path("nul.csv"), std::string("k,v\n1,\0\n", 8));
  // The content of this file and of t.gz is plain; it is the path alone that an engine would take
  // in another way.
  write_file(path("t[1].csv"), "k\n");
  write_file(path("t.gz"), "k\n");
  // K and k are two columns to natjoin but one name to both engines, so joining this file with
  // good.csv brings out the clash.
  write_file(path("case.csv"), "K,w\n");
  write_file(path("empty_name.csv"), "k,\n");
  write_file(path("none.csv"), "");
  struct refusal {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string duck = "natjoin: DuckDB cannot read ";
  const std::string spark = "natjoin: Spark cannot read ";
  // The messages are compared whole, so a change of wording has to be made here too. after.csv is
  // refused for both engines; most of the other traits are tried on the engine that cannot take
  // them. The case with './good.csv' spells one file in two ways, and must be caught although the
  // names differ.
  const std::vector<refusal> cases = {
      {{"--sql", "duckdb", "good.csv", "after.csv"},
       duck + "'after.csv' as natjoin does: line 2 has bytes after a closing quote\n"},
      {{"--sql", "spark", "after.csv"},
       spark + "'after.csv' as natjoin does: line 2 has bytes after a closing quote\n"},
      {{"--sql", "duckdb", "latin1.csv"},
       duck + "'latin1.csv' as natjoin does: line 2 holds bytes that are not UTF-8\n"},
      {{"--sql", "duckdb", "mixed.csv"},
       duck + "'mixed.csv' as natjoin does: line 2 ends otherwise than the lines before it "
              "(LF, CR LF, CR)\n"},
      {{"--sql", "duckdb", "inner.csv"},
       duck + "'inner.csv' as natjoin does: line 2 has a double quote inside a field that does "
              "not start with one\n"},
      {{"--sql", "duckdb", "wide1.csv"},
       duck + "'wide1.csv' as natjoin does: line 2 has fields past its one-field header, which "
              "DuckDB may read as empty\n"},
      {{"--sql", "spark", "blank.csv"}, spark + "'blank.csv' as natjoin does: line 2 is empty\n"},
      {{"--sql", "spark", "first.csv"},
       spark + "'first.csv' as natjoin does: empty lines stand before its header\n"},
      {{"--sql", "spark", "nul.csv"},
       spark + "'nul.csv' as natjoin does: line 2 holds a NUL byte\n"},
      {{"--sql", "duckdb", "t[1].csv"},
       duck + "'t[1].csv' as natjoin does: DuckDB reads '*?[]{}' in a path as a pattern or a "
              "separator\n"},
      {{"--sql", "spark", "t.gz"},
       spark + "'t.gz' as natjoin does: Spark decompresses a file named .gz, which natjoin "
               "reads as it stands\n"},
      {{"--sql", "spark", "-o", "r.csv", "good.csv"},
       "natjoin: Spark writes a directory of part files, not 'r.csv': run the query without -o "
       "and write its rows as you need them\n"},
      {{"--sql", "duckdb", "good.csv", "case.csv"},
       "natjoin: DuckDB takes column names equal but for letter case ('k') for one name; with "
       "-o RESULT it writes them as natjoin does\n"},
      {{"--sql", "spark", "good.csv", "case.csv"},
       "natjoin: Spark takes column names equal but for letter case ('k') for one name\n"},
      {{"--sql", "duckdb", "empty_name.csv"},
       "natjoin: DuckDB cannot name a column with the empty string\n"},
      {{"--sql", "duckdb", "none.csv"},
       "natjoin: the result has no column, which DuckDB cannot write\n"},
      {{"--sql", "duckdb", "--delimiter", "\xA7", "good.csv"},
       "natjoin: DuckDB reads a delimiter or a comment character as a UTF-8 character, and "
       "$'\\xA7' is not one\n"},
      // Refusals of natjoin's own, for --plan as for --sql.
      {{"--plan", "-"},
       "natjoin: standard input cannot be described for another engine; give the table as a "
       "file\n"},
      {{"--plan", "missing.csv"},
       "natjoin: cannot read 'missing.csv': No such file or directory\n"},
      {{"--sql", "duckdb", "-o", "./good.csv", "good.csv"},
       "natjoin: a table and the result are the same file: './good.csv'\n"},
  };
  for (const refusal& c : cases) {
    std::string label;
    // The arguments label the case, since several cases share an engine or a file.
    for (const std::string& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    process_result r = run(c.args);
    EXPECT_EQ(r.status, kExitFailure);
    // A refusal leaves standard output empty, so a caller that pipes it into an engine never
    // passes on part of a statement.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // What one engine cannot express, another can; and what a query cannot
  // name, a result file can hold.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--sql", "spark", "inner.csv"},
           {"--sql", "spark", "mixed.csv"},
           {"--sql", "duckdb", "blank.csv", "first.csv", "nul.csv"},
           {"--sql", "duckdb", "-o", "r.csv", "good.csv", "case.csv"},
           {"--sql", "duckdb", "-o", "r.csv", "empty_name.csv"},
           {"--plan", "after.csv", "latin1.csv", "t[1].csv", "none.csv"}}) {
    // The pairs mirror the refusals above: Spark takes inner.csv and mixed.csv, DuckDB takes the
    // files with empty lines and the NUL. With -o DuckDB also takes clashing and empty names, and
    // --plan describes files that a statement cannot.
    process_result r = run(args);
    EXPECT_EQ(r.status, kExitOk) << args[1] << " " << args.back() << ": " << r.err;
    EXPECT_NE(r.out, "");
  }
}

// A compressed file, told by its bytes as natjoin tells it: DuckDB is told
// the format, Spark (which goes by the name) and a format DuckDB does not
// decode are refused, and the plan names it.
TEST_F(EngineMode, CompressedFilesByTheirBytes) {
  // The name says nothing of the compression, so a plan that reports gzip can only have it from
  // the content. The length is given because the bytes include zeros.
  write_file(path("g.data"), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\xd6\x29"
                                         "\xe3\x32\xd4\xa9\xe0\x02\x00\xb1\xfc\x86\x09\x08\x00"
                                         "\x00\x00",
                                         28));
  // Here the name would mislead: a .csv file whose content is bzip2.
  write_file(path("b.csv"), std::string("\x42\x5a\x68\x39\x31\x41\x59\x26\x53\x59\x6d\x55\x6a"
                                        "\x13\x00\x00\x02\xd9\x80\x00\x10\x00\x04\x20\x00\x00"
                                        "\x08\x01\x40\x20\x00\x21\xa6\x99\xa0\xc0\x28\x15\x0b"
                                        "\x0b\xb9\x22\x9c\x28\x48\x36\xaa\xb5\x09\x80",
                                        50));
  process_result plan = run({"--plan", "--csv", "g.data", "b.csv"});
  ASSERT_EQ(plan.status, kExitOk) << plan.err;
  // The field names right after "gzip" show that the header was read from the decompressed text.
  EXPECT_NE(plan.out.find("\"compression\": \"gzip\"},\n   \"fields\": [\"k\", \"v\"]"),
            std::string::npos)
      << plan.out;
  EXPECT_NE(plan.out.find("\"compression\": \"bzip2\"}"), std::string::npos);
  process_result duck = run({"--sql", "duckdb", "--csv", "g.data"});
  ASSERT_EQ(duck.status, kExitOk) << duck.err;
  // The format has to be spelled out in the statement, because the name g.data would not tell
  // DuckDB.
  EXPECT_NE(duck.out.find("compression = 'gzip')"), std::string::npos) << duck.out;
  EXPECT_EQ(run({"--sql", "duckdb", "b.csv"}).err,
            "natjoin: DuckDB cannot read 'b.csv' as natjoin does: it is bzip2-compressed, which "
            "DuckDB does not decode\n");
  EXPECT_EQ(run({"--sql", "spark", "--csv", "g.data"}).err,
            "natjoin: Spark cannot read 'g.data' as natjoin does: it is gzip-compressed, which "
            "Spark decodes by the file's name, not its bytes\n");
}

// Mistakes in the command line itself, as opposed to the refusals above: the same exit status, but
// the message is followed by the usage text, and both go to standard error.
TEST_F(EngineMode, UsageErrors) {
  write_file(path("good.csv"), "k\n");
  const std::string usage =
      "usage: natjoin --csv [-q] [--explain] [--threads N] [--tsv | --delimiter C]\n"
      "                     [-o RESULT] TABLE.csv...\n"
      "Try 'natjoin --help' for more information.\n";
  // `--sql=` names an engine that is the empty string, while `--sql` as the last argument has no
  // value at all, and the messages differ accordingly. good.csv exists, so in the cases that name
  // it the file cannot be the cause of the failure.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--sql", "postgres", "good.csv"}, "unknown engine 'postgres' for --sql: duckdb or spark"},
      {{"--sql=", "good.csv"}, "unknown engine '' for --sql: duckdb or spark"},
      {{"--csv", "good.csv", "--sql"}, "--sql needs an engine: duckdb or spark"},
      {{"--plan", "--sql", "duckdb", "good.csv"}, "give one of --plan and --sql"},
      {{"--plan", "--explain", "good.csv"},
       "--explain reports a run; --plan and --sql do not join"},
      {{"--plan"}, "no table given"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    process_result r = run(args);
    EXPECT_EQ(r.status, kExitFailure);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "natjoin: " + message + "\n" + usage);
  }
}

}  // namespace
}  // namespace natjoin::testing

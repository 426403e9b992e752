// The command line as parse_options() reads it: the mode, the paths, every
// option's value, and the refusals, one table of cases.
#include "driver/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace natjoin::testing {
namespace {

using action = cli_options::action;

// Builds an argument vector as main() would get it, with the program's name first. The words are
// taken by value because argv needs writable characters, and they last only until this function
// returns, so the options handed back cannot point into them.
cli_options parsed(std::vector<std::string> args) {
  std::vector<char*> argv;
  static char name[] = "natjoin";
  argv.push_back(name);
  for (std::string& a : args) argv.push_back(a.data());
  return parse_options(static_cast<int>(argv.size()), argv.data());
}

// The tables as "NAME=PATH" words, for comparing.
std::vector<std::string> tables_of(const cli_options& o) {
  std::vector<std::string> out;
  for (const table_arg& t : o.tables) out.push_back(t.name + "=" + t.path);
  return out;
}

// Each case checks the mode chosen and how the same words are then read: as INPUT and OUTPUT, or
// as a list of tables. The names decide when no option does: 'a.csv out.txt' is a text run, while
// 'a.csv b.csv' joins two tables.
TEST(Options, ModeAndPaths) {
  struct mode_case {
    std::vector<std::string> args;
    run_mode mode;
    std::vector<std::string> paths;  // text: INPUT, OUTPUT; csv: the tables as NAME=PATH
  };
  // For a table given by path alone the name is the file's, without directory, compression suffix
  // and format suffix, in its own letter case: 'dir/A.CSV' gives 'A' and 'a.b.csv.bz2' gives
  // 'a.b'. With -t the name before the first '=' is used instead, so one file can be joined under
  // several names.
  const std::vector<mode_case> cases = {
      {{"in.txt", "out.txt"}, run_mode::text, {"in.txt", "out.txt"}},
      // Words after OUTPUT are ignored in the text mode, options too.
      {{"in.txt", "out.txt", "-x", "--help", "a.csv"}, run_mode::text, {"in.txt", "out.txt"}},
      {{"-q", "in.txt", "--explain", "out.txt"}, run_mode::text, {"in.txt", "out.txt"}},
      {{"--", "-in.txt", "-"}, run_mode::text, {"-in.txt", "-"}},
      // A CSV file read as the text format, written to a text file: as before.
      {{"a.csv", "out.txt"}, run_mode::text, {"a.csv", "out.txt"}},
      {{"a.csv", "-"}, run_mode::text, {"a.csv", "-"}},
      // CSV or TSV files where INPUT and OUTPUT would stand are tables.
      {{"a.csv", "b.csv"}, run_mode::csv, {"a=a.csv", "b=b.csv"}},
      {{"dir/A.CSV", "b.tsv.gz", "c.txt"}, run_mode::csv, {"A=dir/A.CSV", "b=b.tsv.gz", "c=c.txt"}},
      {{"zone1970.tab"}, run_mode::csv, {"zone1970=zone1970.tab"}},
      {{"a.b.csv.bz2", "x.tab.zst"}, run_mode::csv, {"a.b=a.b.csv.bz2", "x=x.tab.zst"}},
      {{"a.csv", "b.csv", "--", "-q"}, run_mode::csv, {"a=a.csv", "b=b.csv", "-q=-q"}},
      // Any CSV-mode option, anywhere, makes a CSV run.
      {{"x.dat", "y.dat", "--tsv"}, run_mode::csv, {"x=x.dat", "y=y.dat"}},
      {{"-q", "--csv", "x", "-"}, run_mode::csv, {"x=x", "-=-"}},
      {{"in.txt", "out.txt", "-o", "r.csv"}, run_mode::csv, {"in=in.txt", "out=out.txt"}},
      {{"-t", "p=a.csv", "a.csv", "--table=q=a.csv"},
       run_mode::csv,
       {"p=a.csv", "a=a.csv", "q=a.csv"}},
  };
  for (const mode_case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += " " + a;
    SCOPED_TRACE(label);
    const cli_options o = parsed(c.args);
    // Stops at the first case that is refused and shows the parser's message, since the fields
    // checked below say little after an error.
    ASSERT_EQ(o.what, action::run) << o.error;
    EXPECT_EQ(o.mode, c.mode);
    // The expected paths mean different things in the two modes, so the mode picks which fields
    // they are compared with.
    if (c.mode == run_mode::text) {
      EXPECT_EQ((std::vector<std::string>{o.input, o.output}), c.paths);
    } else {
      EXPECT_EQ(tables_of(o), c.paths);
    }
  }
}

TEST(Options, ValuesOfTheCsvOptions) {
  // One command line mixes what users may mix: values after '=' and as the next word, short and
  // long names of one option, and options standing between the files. -o appears twice with the
  // same value, which is allowed.
  const cli_options o = parsed({"a.csv",     "--delimiter=;", "-o",        "r.csv",    "-r",
                                "a:x=y,p=q", "--rename",      "b:z=w",     "--header", "b:c1,c2",
                                "--select",  "y,c2",          "--comment", "#",        "b.txt",
                                "-q",        "--threads=3",   "--explain", "-o",       "r.csv"});
  ASSERT_EQ(o.what, action::run) << o.error;
  EXPECT_EQ(o.mode, run_mode::csv);
  EXPECT_EQ(o.delimiter, ';');
  EXPECT_EQ(o.result, "r.csv");
  EXPECT_TRUE(o.quiet);
  EXPECT_TRUE(o.explain);
  EXPECT_EQ(o.threads, 3u);
  EXPECT_EQ(o.comment, '#');
  // The order of the columns is part of the value: it must stay as written, not sorted or put in
  // table order.
  EXPECT_EQ(o.select, (std::vector<std::string>{"y", "c2"}));
  // Fatal because the lines below index into the list. -r and --rename feed this one list, in the
  // order given, so 'a' comes before 'b'.
  ASSERT_EQ(o.renames.size(), 2u);
  EXPECT_EQ(o.renames[0].table, "a");
  // 'a:x=y,p=q' splits at the colon into the table and its pairs, each with the old name first and
  // the new one second.
  EXPECT_EQ(o.renames[0].columns,
            (std::vector<std::pair<std::string, std::string>>{{"x", "y"}, {"p", "q"}}));
  EXPECT_EQ(o.renames[1].table, "b");
  // Fatal for the same reason: element 0 is read next.
  ASSERT_EQ(o.headers.size(), 1u);
  EXPECT_EQ(o.headers[0].table, "b");
  EXPECT_EQ(o.headers[0].columns, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(tables_of(o), (std::vector<std::string>{"a=a.csv", "b=b.txt"}));
}

TEST(Options, DelimitersOfFilesAndOfTheResult) {
  struct delimiter_case {
    std::vector<std::string> args;
    char result;
  };
  // An explicit delimiter wins, so '|' holds even with a result called r.tsv. Next comes the
  // result's own name: r.TSV gives a tab for comma files, and r.csv gives a comma for tab files.
  // With neither, the inputs decide, and a tab is used only when all of them are tab files, so
  // a.tsv with b.csv gives a comma.
  const std::vector<delimiter_case> cases = {
      {{"a.csv", "b.csv"}, ','},
      {{"a.tsv", "b.tab.gz"}, '\t'},
      {{"a.tsv", "b.csv"}, ','},  // mixed: a comma
      {{"a.tsv", "b.tsv", "-o", "r.csv"}, ','},
      {{"a.csv", "b.csv", "-o", "r.TSV"}, '\t'},
      {{"a.csv", "b.csv", "-o", "r.txt"}, ','},
      {{"a.csv", "-o", "r.tsv", "--delimiter", "|"}, '|'},
      {{"a.csv", "--tsv"}, '\t'},
  };
  for (const delimiter_case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += " " + a;
    SCOPED_TRACE(label);
    const cli_options o = parsed(c.args);
    ASSERT_EQ(o.what, action::run) << o.error;
    EXPECT_EQ(result_delimiter(o), c.result);
  }
  // The suffix is looked for after a compression suffix is taken off, in either letter case, and
  // only the last one counts: 'a.TSV.XZ' is a tab file, 'a.tsv.csv' is not. A name that is just
  // 'tsv' has no suffix and gets the comma.
  EXPECT_EQ(file_delimiter("x/zone1970.tab"), '\t');
  EXPECT_EQ(file_delimiter("a.TSV.XZ"), '\t');
  EXPECT_EQ(file_delimiter("a.tsv.csv"), ',');
  EXPECT_EQ(file_delimiter("tsv"), ',');
  // Taking the suffix off '.csv' would leave an empty name, so it stays whole. 'a/b.gz' loses its
  // directory and compression suffix even though no format suffix is there.
  EXPECT_EQ(table_name(".csv"), ".csv");
  EXPECT_EQ(table_name("a/b.gz"), "b");
  EXPECT_EQ(table_name("-"), "-");
}

// Help has to win over mistakes elsewhere on the line, such as an unknown option or a bad thread
// count before it, so that a user who got the line wrong can still ask. It also wins over
// --version. Between INPUT and OUTPUT it still counts, since the text mode's words are not
// complete yet.
TEST(Options, HelpAndVersionAnywhere) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--csv", "--help"},
                                             {"a.csv", "b.csv", "-h"},
                                             {"--threads", "0", "--help"},
                                             {"-x", "--help"},
                                             {"--help", "--version"},
                                             {"in.txt", "--help", "out.txt"}}) {
    EXPECT_EQ(parsed(args).what, action::help) << args[0];
  }
  EXPECT_EQ(parsed({"-q", "a.csv", "--version"}).what, action::version);
  // After OUTPUT, in the text mode, --help is a word like any other.
  EXPECT_EQ(parsed({"in.txt", "out.txt", "--help"}).what, action::run);
}

// The message is compared in full, since it is what the user reads, together with the mode. The
// mode must be settled even when parsing fails: 'a.csv -o' is refused as a CSV run because the
// option alone marks it as one.
TEST(Options, Refusals) {
  struct refusal {
    std::vector<std::string> args;
    std::string error;  // empty: too few paths
    run_mode mode;      // which usage text follows
  };
  // Two spellings of an option count as one, so '-o x.csv --output=y.csv' is a conflict. Lists
  // must have no empty part, which refuses both 'x,,y' and the comma at the end of 'a:x=y,'.
  // Standard input can be read only once, so a second '-' is refused, also when the first came
  // through -t.
  const std::vector<refusal> cases = {
      {{"in.txt"}, "", run_mode::text},
      {{"-x", "in.txt", "out.txt"}, "unknown option '-x'", run_mode::text},
      {{"in.txt", "--quiet=1", "out.txt"}, "unknown option '--quiet=1'", run_mode::text},
      {{"--csv"}, "no table given", run_mode::csv},
      {{"a.csv", "-o"}, "-o needs a file name", run_mode::csv},
      {{"a.csv", "--output"}, "--output needs a file name", run_mode::csv},
      {{"a.csv", "--threads"}, "--threads needs a number", run_mode::csv},
      {{"a.csv", "--comment"}, "--comment needs a character", run_mode::csv},
      {{"a.csv", "-t"}, "-t needs NAME=FILE", run_mode::csv},
      {{"a.csv", "-o", "x.csv", "--output=y.csv"},
       "-o is given twice with different values: 'x.csv' and 'y.csv'",
       run_mode::csv},
      {{"a.csv", "--threads", "2", "--threads=3"},
       "--threads is given twice with different values: '2' and '3'",
       run_mode::csv},
      {{"a.csv", "--select", "x", "--select", "y"},
       "--select is given twice with different values: 'x' and 'y'",
       run_mode::csv},
      {{"a.csv", "--tsv", "--delimiter", ","},
       "give one delimiter: --tsv or --delimiter C",
       run_mode::csv},
      {{"a.csv", "--delimiter", "ab"}, "the delimiter must be one byte: 'ab'", run_mode::csv},
      {{"a.csv", "--comment", "##"},
       "the comment character must be one byte other than CR or LF: '##'",
       run_mode::csv},
      {{"a.csv", "-t", "=b.csv"}, "-t takes NAME=FILE, not '=b.csv'", run_mode::csv},
      {{"a.csv", "--table", "b"}, "--table takes NAME=FILE, not 'b'", run_mode::csv},
      {{"a.csv", "-r", "a:x"}, "-r takes TABLE:OLD=NEW[,OLD=NEW...], not 'a:x'", run_mode::csv},
      {{"a.csv", "-r", "x=y"}, "-r takes TABLE:OLD=NEW[,OLD=NEW...], not 'x=y'", run_mode::csv},
      {{"a.csv", "-r", "a:x=y,"},
       "-r takes TABLE:OLD=NEW[,OLD=NEW...], not 'a:x=y,'",
       run_mode::csv},
      {{"a.csv", "--header", "a:"}, "--header takes TABLE:COL[,COL...], not 'a:'", run_mode::csv},
      {{"a.csv", "--select", "x,,y"}, "--select takes COL[,COL...], not 'x,,y'", run_mode::csv},
      {{"-", "--csv", "-"}, "standard input ('-') given twice", run_mode::csv},
      {{"--csv", "-t", "a=-", "-"}, "standard input ('-') given twice", run_mode::csv},
  };
  for (const refusal& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += " " + a;
    SCOPED_TRACE(label);
    const cli_options o = parsed(c.args);
    // Not fatal, unlike the checks in the tests above: if a line is wrongly accepted, its message
    // and mode are still reported and the remaining cases still run.
    EXPECT_EQ(o.what, action::usage_error);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.mode, c.mode);
  }
  // The same value twice is that value.
  const cli_options o = parsed({"a.csv", "-o", "r.csv", "--output=r.csv", "--tsv", "--tsv"});
  // Repeating is refused only when the values differ, and '-o' and '--output=' agree here. The
  // repeated --tsv has no value to differ in.
  EXPECT_EQ(o.what, action::run) << o.error;
  EXPECT_EQ(o.result, "r.csv");
}

}  // namespace
}  // namespace natjoin::testing

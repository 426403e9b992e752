// The command line end to end: every option of the CSV mode, in every
// position, the delimiters by file, CSV files given without --csv, the
// refusals and the warnings told before the result, through the binary on
// small files. Every case checks that no file it was given changed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "driver/cli.h"
#include "test_util.h"

namespace natjoin::testing {
namespace {

// Runs the natjoin binary on small files and compares its exit status, standard output and
// standard error exactly. The fixture writes kFiles into a fresh directory before a test; check
// runs one case there and then reads the files back. The tests cover accepted command lines,
// refusals that leave the result file alone, and warnings told before the result. Cases of one
// test share the directory, so a result written by one is still there for the next. The length
// given for bin.csv keeps its zero byte, which would otherwise end the string.
const std::map<std::string, std::string> kFiles = {
    {"people.csv", "id,name\n1,Anna\n2,Bela\n3,Cili\n"},
    {"visits.tsv", "person\tcity\n1\tPecs\n3\tGyor\n1\tEger\n"},
    // No header; comment lines, and a line in a quoted field that only
    // looks like one.
    {"plain.txt", "# people, no header\n1,Anna\n#2,Bela\n3,\"Cili\n#not a comment\"\n"},
    {"semi.csv", "id;name\n1;A\n"},
    {"bin.csv", std::string("\x01\x02\x03id\x00\n1\n", 9)},
    {"tree.csv", "id,parent\n1,\n2,1\n3,1\n4,2\n"},
    {"sub/people.csv", "id,name\n9,Zoe\n"},
    {"in.txt", "(R,S)\n\nR(a int)\n1\n\nS(a int)\n1\n"},
    {"cross.txt", "(R,S)\n\nR(a int)\n1\n\nS(b int)\n1\n"},
    // The start of an image: the control byte is on line 2.
    {"image.txt", std::string("\x89PNG\r\n\x1a\n", 8)},
    {"tab.txt", "(R)\tthe query\n\nR(a int)\n1\n"},
};

// Follows the refusal of a repeated -o, a second '-' or an unknown option. The errors about
// tables, columns and unreadable files come without it, so a case has to state which of the two
// kinds it expects.
const char kCsvUsage[] =
    "usage: natjoin --csv [-q] [--explain] [--threads N] [--tsv | --delimiter C]\n"
    "                     [-o RESULT] TABLE.csv...\n"
    "Try 'natjoin --help' for more information.\n";

// The last two members have defaults, so a case that writes no result file ends after err. The
// paths in args and result_file are relative to the fixture's directory.
struct line_case {
  const char* label;
  std::vector<std::string> args;
  int status;
  std::string out;  // standard output, exactly
  std::string err;  // standard error, exactly
  std::string result_file = {};
  std::string result = {};  // what result_file holds after the run
};

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_dir();
    // The directory must be there before the loop, which writes sub/people.csv into it.
    mkdir((dir_ + "/sub").c_str(), 0700);
    for (const auto& [name, bytes] : kFiles) write_file(dir_ + "/" + name, bytes);
  }
  void TearDown() override { remove_tree(dir_); }

  // Runs the case in the directory of the files; every file given is as
  // it was.
  void check(const line_case& c) {
    // The arguments are joined to the label so that a failure shows the command line. The trace
    // lasts to the end of check and so covers the file comparisons too.
    std::string label = c.label;
    for (const std::string& a : c.args) label += " " + a;
    SCOPED_TRACE(label);
    // Running inside dir_ lets the cases use bare names, so the expected messages hold
    // 'people.csv' and not a temporary path that changes from run to run.
    const process_result r = run_binary(c.args, "/dev/null", dir_);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (!c.result_file.empty()) {
      EXPECT_EQ(read_file(dir_ + "/" + c.result_file), c.result);
    }
    // Compares the whole set, not just the files this case named, so a write to a wrong path among
    // them is caught as well.
    for (const auto& [name, bytes] : kFiles) EXPECT_EQ(read_file(dir_ + "/" + name), bytes) << name;
  }

  std::string dir_;
};

TEST_F(CommandLine, EveryOptionInEveryPosition) {
  // Columns come in name order, rows in the order of visits.tsv, whose 'city' sorts before 'id'.
  // Bela, id 2, has no visit and drops out; Anna has two and appears twice.
  const std::string people_visits = "city,id,name\nPecs,1,Anna\nGyor,3,Cili\nEger,1,Anna\n";
  // --select sets the column order too: name comes before city, although name order would put city
  // first. The rows keep the order of the full join.
  const std::string selected = "name,city\nAnna,Pecs\nCili,Gyor\nAnna,Eger\n";
  // In the self-join the second copy of tree.csv has id renamed to parent and parent to
  // grandparent. The child row 4,2 meets the copy's row 2,1 on parent 2 and gives 1,4,2; the child
  // row with an empty parent finds no match. In the --comment case '#2,Bela' is dropped, while the
  // line starting with '#' inside quotes stays part of Cili's value.
  const std::vector<line_case> cases = {
      {"CSV files without --csv: a CSV run, nothing truncated",
       {"people.csv", "tree.csv"},
       0,
       "id,name,parent\n1,Anna,\n2,Bela,1\n3,Cili,1\n",
       ""},
      {"one CSV file alone", {"tree.csv"}, 0, "id,parent\n1,\n2,1\n3,1\n4,2\n", ""},
      {"-q before --csv",
       {"-q", "--csv", "people.csv", "tree.csv"},
       0,
       "id,name,parent\n1,Anna,\n2,Bela,1\n3,Cili,1\n",
       ""},
      {"a CSV file and a TSV file, the rename after them",
       {"people.csv", "visits.tsv", "--rename", "visits:person=id"},
       0,
       people_visits,
       ""},
      {"options before, between and after the files",
       {"-r", "visits:person=id", "people.csv", "-q", "visits.tsv", "--select", "name,city"},
       0,
       selected,
       ""},
      {"--select=, -r=, --table=",
       {"--select=name,city", "--rename=v:person=id", "people.csv", "--table=v=visits.tsv"},
       0,
       selected,
       ""},
      {"-o: the result in a file, tab-separated by its name",
       {"people.csv", "-o", "result.tsv", "visits.tsv", "-r", "visits:person=id"},
       0,
       "",
       "",
       "result.tsv",
       "city\tid\tname\nPecs\t1\tAnna\nGyor\t3\tCili\nEger\t1\tAnna\n"},
      {"--tsv reads every file tab-separated",
       {"--tsv", "visits.tsv", "people.csv"},
       0,
       "city\tid,name\tperson\nPecs\t1,Anna\t1\nPecs\t2,Bela\t1\nPecs\t3,Cili\t1\n"
       "Gyor\t1,Anna\t3\nGyor\t2,Bela\t3\nGyor\t3,Cili\t3\nEger\t1,Anna\t1\nEger\t2,Bela\t1\n"
       "Eger\t3,Cili\t1\n",
       "natjoin: warning: people.csv:1: the header of 'people' is one field holding commas: if "
       "they separate its columns, give --delimiter ','\n"
       "natjoin: warning: people.csv:1: 'people' (3 rows) shares no attribute name with "
       "'visits' (3 rows): their Cartesian product makes 9 rows\n"},
      {"--delimiter", {"--delimiter", ";", "semi.csv"}, 0, "id;name\n1;A\n", ""},
      {"--header and --comment on a file without a header",
       {"--comment", "#", "--header", "plain:id,name", "plain.txt", "tree.csv"},
       0,
       "id,name,parent\n1,Anna,\n3,\"Cili\n#not a comment\",1\n",
       ""},
      {"a self-join: one file as two tables",
       {"-t", "child=tree.csv", "-t", "parent=tree.csv", "-r",
        "parent:id=parent,parent=grandparent"},
       0,
       "grandparent,id,parent\n,2,1\n,3,1\n1,4,2\n",
       ""},
      {"--select on one table",
       {"tree.csv", "--select", "parent"},
       0,
       "parent\n\"\"\n1\n1\n2\n",
       ""},
      {"-- ends the options: a file named like one",
       {"people.csv", "tree.csv", "--", "-q"},
       2,
       "",
       "natjoin: cannot read '-q': No such file or directory\n"},
      {"--help anywhere", {"tree.csv", "people.csv", "--help"}, 0, usage_text(), ""},
      {"the text mode as before, words after OUTPUT ignored",
       {"in.txt", "out.txt", "-x", "--help"},
       0,
       "",
       "",
       "out.txt",
       "(R,S)\n\nR(a int)\n1\n\nS(a int)\n1\n\nresult(a int)\n1\n"},
      {"the text mode's options between its paths",
       {"in.txt", "-q", "-", "--explain"},
       0,
       "(R,S)\n\nR(a int)\n1\n\nS(a int)\n1\n\nresult(a int)\n1\n",
       ""},
  };
  for (const line_case& c : cases) check(c);
}

// These refusals exit with 2 and print nothing on standard output. The first three also name a
// result file that already exists, which shows that the names are checked before that file is
// opened for writing.
TEST_F(CommandLine, NamesThatAreNotThereEndTheRunBeforeAnythingIsWritten) {
  // A std::string, because two string literals cannot be joined with +.
  const std::string u = kCsvUsage;
  // A table is called after its file without directory and extension, so people.csv and
  // sub/people.csv are both 'people' and --rename cannot tell them apart. Renaming tree's id to
  // parent is refused because the table would then have two columns of that name.
  const std::vector<line_case> cases = {
      {"--rename of no table",
       {"people.csv", "-r", "visits:person=id", "-o", "result.csv"},
       2,
       "",
       "natjoin: --rename names no table 'visits': the tables are 'people'\n",
       "result.csv",
       "untouched"},
      {"--rename of no column",
       {"people.csv", "visits.tsv", "-r", "visits:persn=id", "-o", "result.csv"},
       2,
       "",
       "natjoin: --rename: the table 'visits' has no column 'persn': its columns are 'person' "
       "and 'city'\n",
       "result.csv",
       "untouched"},
      {"--select of no column",
       {"people.csv", "tree.csv", "--select", "name,nme", "-o", "result.csv"},
       2,
       "",
       "natjoin: --select: the result has no column 'nme': its columns are 'id', 'name' and "
       "'parent'\n",
       "result.csv",
       "untouched"},
      {"--select of one column twice",
       {"people.csv", "--select", "id,id"},
       2,
       "",
       "natjoin: --select names the column 'id' twice\n"},
      {"--header of no table",
       {"people.csv", "--header", "plain:a"},
       2,
       "",
       "natjoin: --header names no table 'plain': the tables are 'people'\n"},
      {"--header twice for one table",
       {"people.csv", "--header", "people:a", "--header", "people:b"},
       2,
       "",
       "natjoin: --header is given twice for the table 'people'\n"},
      {"a name two tables have",
       {"people.csv", "sub/people.csv", "-r", "people:id=x"},
       2,
       "",
       "natjoin: --rename names 'people', which 2 tables are called: name them apart with "
       "--table NAME=FILE\n"},
      {"a rename onto a name the table has",
       {"tree.csv", "-r", "tree:id=parent"},
       2,
       "",
       "natjoin: 'tree.csv': the column name 'parent' appears twice once its columns are "
       "renamed\n"},
      {"-o twice",
       {"people.csv", "-o", "a.csv", "-o", "b.csv"},
       2,
       "",
       "natjoin: -o is given twice with different values: 'a.csv' and 'b.csv'\n" + u},
      {"- twice", {"--csv", "-", "-"}, 2, "", "natjoin: standard input ('-') given twice\n" + u},
      {"an unknown option after --csv and -q",
       {"-q", "--csv", "people.csv", "--bogus"},
       2,
       "",
       "natjoin: unknown option '--bogus'\n" + u},
      {"a compressed name is a CSV file too",
       {"people.csv", "x.csv.gz"},
       2,
       "",
       "natjoin: cannot read 'x.csv.gz': No such file or directory\n"},
  };
  for (const line_case& c : cases) {
    // Written anew before a case, so that the comparison does not depend on what an earlier case
    // did to the file.
    write_file(dir_ + "/result.csv", "untouched");
    check(c);
  }
}

TEST_F(CommandLine, WarningsKnownBeforeTheJoinComeBeforeTheResult) {
  // semi.csv read with commas has the single column 'id;name', which matches nothing in
  // people.csv, so its 1 row times 3 rows makes 3. The last case adds its zero byte as a char,
  // since a literal would be cut there; -q leaves its standard error empty.
  const std::vector<line_case> cases = {
      {"one file twice, unrenamed",
       {"tree.csv", "tree.csv"},
       0,
       "id,parent\n1,\n2,1\n3,1\n4,2\n",
       "natjoin: warning: tree.csv:1: the file of 'tree' is given again as 'tree', with the same "
       "column names: their join is the table itself; to join a table with itself, rename "
       "columns of one with --rename\n"},
      {"a header of one field holding semicolons, and the product it makes",
       {"people.csv", "semi.csv"},
       0,
       "id,id;name,name\n1,1;A,Anna\n2,1;A,Bela\n3,1;A,Cili\n",
       "natjoin: warning: semi.csv:1: the header of 'semi' is one field holding semicolons: if "
       "they separate its columns, give --delimiter ';'\n"
       "natjoin: warning: semi.csv:1: 'semi' (1 row) shares no attribute name with 'people' (3 "
       "rows): their Cartesian product makes 3 rows\n"},
      {"a text input that looks binary",
       {"image.txt", "-"},
       0,
       std::string("\x89PNG\n\n()\n"),
       "natjoin: warning: image.txt:2: line 2 holds the byte \\x1a: the input looks binary, not "
       "text (compressed, or of another format?)\n"},
      {"a tab on line 1 is text",
       {"tab.txt", "-"},
       0,
       "(R)\tthe query\n\nR(a int)\n1\n\nR(a int)\n1\n",
       ""},
      {"a binary file",
       {"bin.csv", "people.csv", "-q"},
       0,
       std::string("\x01\x02\x03id") + '\0' + ",id,name\n1,1,Anna\n1,2,Bela\n1,3,Cili\n",
       ""},
  };
  for (const line_case& c : cases) check(c);
  // The warnings come before the result: a result that cannot be written
  // at all still has them told, in both modes.
  const process_result csv =
      run_binary({"people.csv", "semi.csv", "-o", "/dev/full"}, "/dev/null", dir_);
  // /dev/full can be opened, but writing to it fails for lack of space. The run therefore gets as
  // far as writing the result, and the warnings must be out by then.
  EXPECT_EQ(csv.status, 2);
  EXPECT_EQ(
      csv.err,
      "natjoin: warning: semi.csv:1: the header of 'semi' is one field holding semicolons: if "
      "they separate its columns, give --delimiter ';'\n"
      "natjoin: warning: semi.csv:1: 'semi' (1 row) shares no attribute name with 'people' (3 "
      "rows): their Cartesian product makes 3 rows\n"
      "natjoin: cannot write '/dev/full': No space left on device\n");
  const process_result text = run_binary({"cross.txt", "/dev/full"}, "/dev/null", dir_);
  EXPECT_EQ(text.status, 2);
  EXPECT_EQ(text.err,
            "natjoin: warning: cross.txt:6: 'S' (1 row) shares no attribute name with 'R' (1 row): "
            "their Cartesian product makes 1 row\n"
            "natjoin: cannot write '/dev/full': No space left on device\n");
  // Not quiet: the binary header is told, before the product.
  const process_result r = run_binary({"bin.csv", "people.csv"}, "/dev/null", dir_);
  EXPECT_EQ(r.status, 0);
  // The product warning is placed at people.csv although bin.csv is given first: the header of bin
  // starts with a control byte, which sorts before 'id', so bin leads the join and people is the
  // table that fails to match it.
  EXPECT_EQ(r.err,
            "natjoin: warning: bin.csv:1: the header of 'bin' holds the byte \\x01: the file looks "
            "binary, not CSV (compressed, or of another format?)\n"
            "natjoin: warning: people.csv:1: 'people' (3 rows) shares no attribute name with "
            "'bin' (1 row): their Cartesian product makes 3 rows\n");
}

// A pipe can be read once: two names of it are refused before either is
// read.
TEST_F(CommandLine, OnePipeGivenTwiceIsRefused) {
  // The two names differ as text, so comparing the arguments alone would not find the clash; they
  // have to be recognised as the same open pipe.
  const process_result r = run_binary_with_idle_stdin({"--csv", "-", "/dev/stdin"});
  // Nothing arrives on this standard input, so a program that tried to read a table before
  // refusing would wait until the time limit.
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "natjoin: '-' and '/dev/stdin' are one pipe, which can be read only once\n");
}

}  // namespace
}  // namespace natjoin::testing

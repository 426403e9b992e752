// The bundled examples, run through the binary: each examples/NAME.txt gives
// examples/NAME.expected byte for byte, with the exit status and console
// lines listed here; `natjoin --csv` on the files of each folder
// examples/csv/NAME/, in name order, prints examples/csv/NAME.expected.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"

namespace natjoin::testing {
namespace {

struct example_case {
  const char* name;
  int status;
  const char* console;  // what natjoin prints on standard output
  // What it prints on standard error, after "natjoin: " and before the path
  // of the input: no warning for any example.
  const char* error_before_path;
  const char* error_after_path;
};

const example_case kExamples[] = {
    {"shop", 0, "", nullptr, nullptr},
    {"school", 0, "", nullptr, nullptr},
    {"stock", 0, "", nullptr, nullptr},
    // Staff(id int) and Payroll(id text): the output holds the copy only.
    {"conflict", 1, "Hiba a bemeneti adatokban!\nid int eltero id text\n",
     "type conflict: attribute 'id' is 'int' in 'Staff' (",
     ":3) and 'text' in 'Payroll' (PATH:7): a matched attribute must have one type\n"},
};

std::string examples_dir() { return std::string(NATJOIN_SOURCE_DIR) + "/examples"; }

TEST(Examples, EachGivesItsExpectedOutput) {
  for (const example_case& c : kExamples) {
    SCOPED_TRACE(c.name);
    std::string input = examples_dir() + "/" + c.name + ".txt";
    std::string expected = read_file(examples_dir() + "/" + c.name + ".expected");
    ASSERT_FALSE(expected.empty());
    scratch s;
    std::string out = s.path("out.txt");
    process_result r = run_binary({input, out});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.console);
    std::string error;
    if (c.error_before_path != nullptr) {
      error = std::string("natjoin: ") + c.error_before_path + input + c.error_after_path;
      error.replace(error.find("PATH"), 4, input);
    }
    EXPECT_EQ(r.err, error);
    EXPECT_EQ(read_file(out), expected);
  }
}

TEST(Examples, ConflictOutputIsTheInputCopiedUnchanged) {
  // The conflict example is laid out so that its echo is the input itself.
  EXPECT_EQ(read_file(examples_dir() + "/conflict.expected"),
            read_file(examples_dir() + "/conflict.txt"));
}

TEST(Examples, EveryInputIsListed) {
  std::set<std::string> listed;
  for (const example_case& c : kExamples) listed.insert(std::string(c.name) + ".txt");
  DIR* dir = opendir(examples_dir().c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir)) {
    std::string file = e->d_name;
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".txt") == 0) {
      EXPECT_TRUE(listed.count(file)) << file << " has no entry in kExamples";
    }
  }
  closedir(dir);
}

// The entries of a folder whose names end in `suffix` (without it), sorted.
std::vector<std::string> entries(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > suffix.size() && name[0] != '.' &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.push_back(name.substr(0, name.size() - suffix.size()));
    }
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Examples, EachCsvFolderGivesItsExpectedResult) {
  const std::string csv = examples_dir() + "/csv";
  const std::vector<std::string> expected_names = entries(csv, ".expected");
  ASSERT_EQ(expected_names, (std::vector<std::string>{"notes", "shop"}));
  for (const std::string& name : expected_names) {
    SCOPED_TRACE(name);
    std::vector<std::string> args{"--csv"};
    for (const std::string& table : entries(csv + "/" + name, ".csv")) {
      args.push_back(csv + "/" + name + "/" + table + ".csv");
    }
    ASSERT_GE(args.size(), 3u);
    process_result r = run_binary(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, read_file(csv + "/" + name + ".expected"));
  }
}

}  // namespace
}  // namespace natjoin::testing

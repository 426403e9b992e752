// --help and --version, as printed by the binary.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "driver/cli.h"
#include "test_util.h"

namespace natjoin::testing {
namespace {

// The statuses listed under "Exit status:" in a help text: the lines that
// start with two spaces and a number.
std::set<int> listed_statuses(const std::string& help) {
  std::set<int> statuses;
  std::istringstream lines(help);
  std::string line;
  bool in_section = false;
  while (std::getline(lines, line)) {
    if (line == "Exit status:") {
      in_section = true;
    } else if (in_section && line.empty()) {
      break;
    } else if (in_section && line.size() > 3 && line.compare(0, 2, "  ") == 0 && line[2] >= '0' &&
               line[2] <= '9') {
      statuses.insert(std::stoi(line.substr(2)));
    }
  }
  return statuses;
}

TEST(Help, ListsEveryExitStatusTheProgramReturns) {
  process_result help = run_binary({"--help"});
  ASSERT_EQ(help.status, kExitOk);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out, usage_text());

  // One run for each way a run can end; the statuses they return are the
  // ones the help must list, and it lists no others.
  scratch s;
  const std::string& dir = s.dir;
  std::string good = dir + "/good.txt", conflict = dir + "/conflict.txt";
  write_file(good, "(R)\n\nR(a int)\n1\n");
  write_file(conflict, "(R,S)\n\nR(a int)\n\nS(a text)\n");
  const std::vector<std::string> runs[] = {
      {good, dir + "/out1.txt"},
      {conflict, dir + "/out2.txt"},
      {},
      {dir + "/missing.txt", dir + "/out3.txt"},
      {good, dir + "/no/such/dir/out.txt"},
      {good, good},
  };
  std::set<int> returned = {help.status};
  for (const std::vector<std::string>& args : runs) {
    process_result r = run_binary(args);
    ASSERT_EQ(r.signal, 0);
    returned.insert(r.status);
  }
  EXPECT_EQ(returned, (std::set<int>{kExitOk, kExitConflict, kExitFailure}));
  EXPECT_EQ(listed_statuses(help.out), returned);
}

TEST(Help, ShortOptionAndUsageErrorPointToIt) {
  EXPECT_EQ(run_binary({"-h"}).out, usage_text());
  process_result bare = run_binary({});
  EXPECT_EQ(bare.status, kExitFailure);
  EXPECT_EQ(bare.out, "");
  EXPECT_NE(bare.err.find("usage: natjoin [-q] [--explain] [--threads N] [--] INPUT OUTPUT\n"),
            std::string::npos);
  EXPECT_NE(bare.err.find("natjoin --help"), std::string::npos);
}

TEST(Help, VersionIsTheProjectVersion) {
  process_result r = run_binary({"--version"});
  EXPECT_EQ(r.status, kExitOk);
  EXPECT_EQ(r.out, std::string("natjoin ") + NATJOIN_PROJECT_VERSION + "\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace natjoin::testing

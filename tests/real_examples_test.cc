// The joins of public data in examples/real/joins.txt: each NAME: ARGS line
// run through the binary in that folder prints NAME.expected, and NAME.err
// (or nothing) on standard error, and leaves every file there as it was.
#include <dirent.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace natjoin::testing {
namespace {

std::string real_dir() { return std::string(NATJOIN_SOURCE_DIR) + "/examples/real"; }

// The words of a line split at spaces, a 'quoted' stretch taken as it is.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false, quoted = false;
  for (char c : line) {
    if (quoted) {
      if (c == '\'') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '\'') {
      quoted = in_word = true;
    } else if (c == ' ') {
      if (in_word) out.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) out.push_back(word);
  return out;
}

bool exists(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f != nullptr) std::fclose(f);
  return f != nullptr;
}

TEST(RealExamples, EachJoinGivesItsExpectedResult) {
  std::map<std::string, std::string> before;
  DIR* dir = opendir(real_dir().c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') before[e->d_name] = read_file(real_dir() + "/" + e->d_name);
  }
  closedir(dir);

  std::istringstream joins(read_file(real_dir() + "/joins.txt"));
  for (std::string line; std::getline(joins, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    const std::string name = line.substr(0, colon);
    SCOPED_TRACE(name);
    const process_result r = run_binary(words(line.substr(colon + 2)), "/dev/null", real_dir());
    EXPECT_EQ(r.status, 0);
    const std::string expected = read_file(real_dir() + "/" + name + ".expected");
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(first_difference(r.out, expected), "");
    const std::string err = real_dir() + "/" + name + ".err";
    EXPECT_EQ(r.err, exists(err) ? read_file(err) : std::string());
  }
  for (const auto& [file, bytes] : before) {
    EXPECT_EQ(read_file(real_dir() + "/" + file), bytes) << file;
  }
}

}  // namespace
}  // namespace natjoin::testing

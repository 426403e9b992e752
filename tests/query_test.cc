#include "driver/query.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace natjoin::testing {
namespace {

struct query_case {
  std::string joinstr;
  std::string name;
  bool named;
};

TEST(NamedInJoinstr, FindsANameBetweenListDelimiters) {
  const std::vector<query_case> cases = {
      {"(R,S)", "R", true},
      {"(R,S)", "S", true},
      {"(R,S,T)", "S", true},
      {"(R)", "R", true},
      {"(R)", "r", false},
      {"(r,s)", "R", false},
      {"", "R", false},
      {"", "", false},
      // Text around the list is ignored; the delimiters alone decide.
      {"select (R,S) please", "R", true},
      {"x,R,y", "R", true},
      {"(R)(S)", "S", true},
      // A space after the comma: the name with the space is named instead.
      {"(R, S)", "R", true},
      {"(R, S)", "S", false},
      {"(R, S)", " S", true},
      {"(R ,S)", "R", false},
      {"(R S)", "R", false},
      {"(R S)", "R S", true},
      // Inside a longer name only.
      {"(RS,T)", "R", false},
      {"(RS,T)", "S", false},
      {"(RS,T)", "RS", true},
      {"(TR)", "R", false},
      // Delimiters on one side only.
      {"(R", "R", false},
      {"R)", "R", false},
      {"R,", "R", false},
      {",R", "R", false},
      // The empty name: two delimiters with nothing between them.
      {"(,R)", "", true},
      {"(R,,S)", "", true},
      {"()", "", true},
      {"(R,)", "", true},
      {"(R,S)", "", false},
      {"(R)", "", false},
      // Names holding delimiters.
      {"(a,b)", "a,b", true},
      {"(a))", "a)", true},
      {"(a(b,c)", "a(b", true},
      {"(a(b,c)", "a", false},
      {"((R)", "(R", true},
      {"(,,)", ",", true},
      {"(,)", ",", true},
      {"(,)", "(", false},
  };
  for (const query_case& c : cases) {
    EXPECT_EQ(named_in_joinstr(c.joinstr, c.name), c.named)
        << "query '" << c.joinstr << "', name '" << c.name << "'";
    EXPECT_EQ(joinstr_index(c.joinstr).named(c.name), c.named)
        << "index of '" << c.joinstr << "', name '" << c.name << "'";
  }
}

std::string random_string(std::mt19937& rng, const std::string& alphabet, std::size_t max_len) {
  std::string s;
  std::size_t len = rng() % (max_len + 1);
  for (std::size_t i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
  return s;
}

TEST(JoinstrIndex, AgreesWithNamedInJoinstr) {
  const std::string alphabet = "(,)ab ";
  // Every name of up to three characters over the alphabet, plus random
  // longer ones.
  std::vector<std::string> names = {""};
  for (std::size_t len = 1; len <= 3; ++len) {
    std::size_t start = names.size();
    for (std::size_t i = 0; i < start; ++i) {
      if (names[i].size() != len - 1) continue;
      for (char c : alphabet) names.push_back(names[i] + c);
    }
  }
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    std::mt19937 rng(seed);
    std::string joinstr = random_string(rng, alphabet, 16);
    joinstr_index index(joinstr);
    std::vector<std::string> tried = names;
    for (int i = 0; i < 20; ++i) tried.push_back(random_string(rng, alphabet, 8));
    // Names cut out of the query line itself, so that hits are frequent.
    for (std::size_t b = 0; b < joinstr.size(); ++b) {
      for (std::size_t e = b; e <= joinstr.size() && e <= b + 6; ++e)
        tried.push_back(joinstr.substr(b, e - b));
    }
    for (const std::string& name : tried) {
      ASSERT_EQ(index.named(name), named_in_joinstr(joinstr, name))
          << "seed " << seed << ", query '" << joinstr << "', name '" << name << "'";
    }
  }
}

}  // namespace
}  // namespace natjoin::testing

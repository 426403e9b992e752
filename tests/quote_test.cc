/*
 * Checks how paths are shown: shell_quoted always quotes, while printable_path quotes only when a
 * byte could upset the line or the terminal. Both use the same notation, so the quoted results can
 * be compared across the two tests.
 */
#include "driver/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace natjoin {
namespace {

TEST(ShellQuoted, Cases) {
  struct quote_case {
    const char* name;
    // A std::string because one path contains a zero byte, which would end a C string early; its
    // length of 5 is given explicitly.
    std::string path;
    std::string quoted;
  };
  // Adjacent pieces form one shell word: a, line feed, b becomes 'a', then $'\n', then 'b'.
  // Neighbouring bytes that need escapes share one $'...' piece.
  const quote_case cases[] = {
      {"an ordinary path", "in.txt", "'in.txt'"},
      {"spaces and shell characters", "my dir/$x*.txt", "'my dir/$x*.txt'"},
      {"the empty path", "", "''"},
      {"a single quote", "it's", "'it'\\''s'"},
      {"a line feed", "a\nb", "'a'$'\\n''b'"},
      {"a path that starts and ends with escapes", "\tx\r", "$'\\t''x'$'\\r'"},
      {"other control bytes, one run", std::string("a\x01\x7f\0b", 5), "'a'$'\\x01\\x7F\\x00''b'"},
      {"valid UTF-8 stays", "\xc3\xa9t\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80",
       "'\xc3\xa9t\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80'"},
      {"a byte that is not UTF-8", "in\xff.txt", "'in'$'\\xFF''.txt'"},
      {"a truncated sequence", "x\xe2\x82", "'x'$'\\xE2\\x82'"},
      {"an overlong form", "\xc0\xaf", "$'\\xC0\\xAF'"},
      {"a UTF-16 surrogate", "\xed\xa0\x80", "$'\\xED\\xA0\\x80'"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "$'\\xF4\\x90\\x80\\x80'"},
      {"a C1 control character", "a\xc2\x85", "'a'$'\\xC2\\x85'"},
  };
  for (const quote_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell_quoted(c.path), c.quoted);
  }
}

// Paths in warnings stand as given, as compilers print them, unless a byte
// would break the line or reach the terminal as a control.
TEST(PrintablePath, AsGivenUnlessABytePrintsNothing) {
  // Spaces, quotes and $ alone do not trigger quoting, but one control or invalid byte quotes the
  // whole path.
  const std::pair<std::string, std::string> cases[] = {
      {"in.txt", "in.txt"},
      {"my dir/it's $x.txt", "my dir/it's $x.txt"},
      {"\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"},
      {"-", "-"},
      {"a\nb", "'a'$'\\n''b'"},
      {"x\x1b[2Jy", "'x'$'\\x1B''[2Jy'"},
      {"in\xff.txt", "'in'$'\\xFF''.txt'"},
  };
  for (const auto& [path, shown] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(printable_path(path), shown);
  }
}

}  // namespace
}  // namespace natjoin

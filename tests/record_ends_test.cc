// Where output is cut: at line ends in the text form, at record ends in
// CSV, where a line feed inside quotes ends nothing.
#include "text/record_ends.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace natjoin::testing {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

struct ends_case {
  const char* bytes;
  bool quoted;
  std::size_t last;        // last_record_end
  std::size_t from, next;  // next_record_end(bytes, from)
};

const ends_case kCases[] = {
    {"", false, 0, 0, 0},
    {"", true, 0, 0, 0},
    {"a\nb\n", false, 4, 1, 2},
    {"a\nb\n", false, 4, 2, 2},
    {"a\nb", false, 2, 3, kNone},
    // A quoted line feed ends no record, a doubled quote keeps the field open.
    {"\"a\nb\",c\n", true, 8, 1, 8},
    {"\"a\nb\",c\n", false, 8, 1, 3},
    {"\"x\"\"\ny\"\nz\n", true, 10, 4, 8},
    {"\"x\"\"\ny\"\nz\n", true, 10, 8, 8},
    {"\"x\"\"\ny\"\nz\n", true, 10, 9, 10},
    // A record whose quoted field is still open at the end of the bytes.
    {"a\n\"b\nc", true, 2, 3, kNone},
    {"a\n\"b\nc", true, 2, 2, 2},
    // Quotes in the text form are ordinary bytes.
    {"'\"'\n\"\n", false, 6, 1, 4},
};

TEST(RecordEnds, CutsAtLineEndsOrOutsideQuotes) {
  for (const ends_case& c : kCases) {
    const std::string bytes = c.bytes;
    SCOPED_TRACE(escape(bytes) + (c.quoted ? " quoted" : " plain") + ", from " +
                 std::to_string(c.from));
    EXPECT_EQ(last_record_end(bytes, c.quoted), c.last);
    EXPECT_EQ(next_record_end(bytes, c.from, c.quoted), c.next);
  }
}

}  // namespace
}  // namespace natjoin::testing

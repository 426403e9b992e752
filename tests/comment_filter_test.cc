// Comment lines taken out of CSV bytes: emptied to their line ends, only
// where a record may start, the same across every read boundary.
#include "text/comment_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace natjoin::testing {
namespace {

std::string filtered(const std::string& bytes, std::size_t step, char delimiter = ',') {
  trickle_source source(bytes, step);
  comment_filter filter(&source, '#', delimiter);
  std::string out;
  char buf[64];
  for (long n; (n = filter.read(buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(CommentFilter, EmptiesCommentLinesOnlyWhereARecordMayStart) {
  struct filter_case {
    std::string in, out;
    char delimiter = ',';
  };
  const std::vector<filter_case> cases = {
      {"#a\n1,2\n#b,c\n3\n", "\n1,2\n\n3\n"},
      {"#only", ""},
      {"#a\r\n1\r\n#b\r2\r", "\r\n1\r\n\r2\r"},
      // Inside a quoted field, or after the first field, '#' is data.
      {"1,\"x\n#y\"\n#z\n", "1,\"x\n#y\"\n\n"},
      {"1,\"a\"\"\n#b\"\n", "1,\"a\"\"\n#b\"\n"},
      {"1,#2\n a#\n", "1,#2\n a#\n"},
      // A closed quote, then a line end: the next line may be a comment.
      {"\"q\"\"\"\n#c\n", "\"q\"\"\"\n\n"},
      {"a\t\"b\n#c\"\n#d\n", "a\t\"b\n#c\"\n\n", '\t'},
  };
  for (const filter_case& c : cases) {
    for (std::size_t step : {1, 2, 3, 1000}) {
      EXPECT_EQ(filtered(c.in, step, c.delimiter), c.out) << escape(c.in) << " step " << step;
    }
  }
}

}  // namespace
}  // namespace natjoin::testing

/*
 * Runs one small input end to end: the output must repeat it whole, unjoined Q included, then add
 * the result.
 */
#include <gtest/gtest.h>

#include "test_util.h"

namespace natjoin::testing {
namespace {

TEST(EndToEnd, ExampleFromTheFormat) {
  const std::string input =
      "(R,S)\n\nR(a int,b int)\n1,2\n3,4\n\nS(b int, c char(10))\n2,'x,y'\n4,z\n5,w\n\nQ(q int)\n7\n";
  EXPECT_EQ(run_in_memory(input),
            input + "\nresult(a int,b int,c char(10))\n1,2,'x,y'\n3,4,z\n");
}

}  // namespace
}  // namespace natjoin::testing

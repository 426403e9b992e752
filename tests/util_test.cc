// The low-level pieces: helper threads and the contract checks.
#include <gtest/gtest.h>

#include <atomic>
#include <new>

#include "relational/result_writer.h"
#include "test_util.h"
#include "util/check.h"
#include "util/cores.h"

namespace natjoin::testing {
namespace {

TEST(HelperThread, RunsTheWorkAndCarriesItsExceptionToTheJoiningThread) {
  std::atomic<int> ran{0};
  helper_thread ok;
  ASSERT_TRUE(ok.start([&] { ran = 1; }));
  ok.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(ok.running());

  // A helper that runs out of memory does not end the process: the thread
  // that waits for it meets the failure, as if it had run the work itself.
  helper_thread failing;
  ASSERT_TRUE(failing.start([] { throw std::bad_alloc(); }));
  EXPECT_THROW(failing.join(), std::bad_alloc);
  // Thrown once: the helper can then be started again.
  EXPECT_NO_THROW(failing.join());
  ASSERT_TRUE(failing.start([&] { ran = 2; }));
  failing.join();
  EXPECT_EQ(ran.load(), 2);
}

#if defined(NATJOIN_DEBUG_CHECKS)
// In checked builds a broken REQUIRES stops the run at once with the
// condition and its place, instead of reading past a table's rows.
TEST(Checks, ABrokenRequirementStopsTheRunWithItsCondition) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const table only = make_table("R", {{"a", "int"}}, {{"1"}});
  const std::vector<const table*> one{&only};
  EXPECT_DEATH(
      {
        string_sink sink;
        output out(&sink);
        write_chain_rows(one, chain_plan(), out);
      },
      "natjoin: internal check failed: tables.size\\(\\) >= 2");
}
#endif

}  // namespace
}  // namespace natjoin::testing

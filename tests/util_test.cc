// The low-level pieces: helper threads, the hash filter and the contract
// checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <random>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "relational/result_writer.h"
#include "test_util.h"
#include "util/check.h"
#include "util/distinct_sketch.h"
#include "util/cores.h"
#include "util/hash_bits.h"
#include "util/page_warmer.h"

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

// The filter never turns away a hash it holds, whichever bits it draws on,
// and turns away most of those it does not: it stands in front of lookups
// that would otherwise answer, so a false "no" loses result rows.
TEST(HashBits, HoldsEveryHashInsertedAndTurnsAwayMostOthers) {
  EXPECT_TRUE(hash_bits().may_hold(12345));  // a filter with no room holds everything
  for (const int shift : {0, 32, 63}) {
    for (const std::size_t n : {std::size_t{1}, std::size_t{1000}, std::size_t{100000}}) {
      std::mt19937_64 rng(n * 64 + shift);
      hash_bits bits(n, shift);
      std::vector<std::uint64_t> in(n);
      for (std::uint64_t& h : in) {
        h = rng();
        bits.insert(h);
      }
      for (const std::uint64_t h : in) ASSERT_TRUE(bits.may_hold(h)) << shift << " " << n;
      // Above 63 only bit 63 is left: half of all hashes share it.
      if (shift == 63) continue;
      std::size_t passed = 0;
      constexpr std::size_t kTries = 100000;
      for (std::size_t i = 0; i < kTries; ++i) passed += bits.may_hold(rng()) ? 1 : 0;
      EXPECT_LT(passed, kTries / 16) << shift << " " << n;
    }
  }
}

// The estimate an index sizes its slots by: close for counts from tens of
// thousands up, however often each value repeats, and the same when parts
// of the stream are sketched apart and merged.
TEST(DistinctSketch, EstimatesDistinctHashesHoweverOftenTheyRepeat) {
  for (const std::size_t distinct : {std::size_t{20000}, std::size_t{1000000}}) {
    for (const std::size_t repeats : {std::size_t{1}, std::size_t{7}}) {
      std::mt19937 rng(static_cast<std::uint32_t>(distinct + repeats));
      std::vector<std::uint32_t> values(distinct);
      for (std::uint32_t& v : values) v = static_cast<std::uint32_t>(rng());
      distinct_sketch whole, first, second;
      // Values picked at random leave some out: those picked are counted.
      std::vector<char> picked(distinct);
      for (std::size_t i = 0; i < distinct * repeats; ++i) {
        const std::size_t at = rng() % distinct;
        picked[at] = 1;
        whole.add(values[at]);
        (i % 2 == 0 ? first : second).add(values[at]);
      }
      const auto truth = static_cast<double>(std::count(picked.begin(), picked.end(), 1));
      EXPECT_NEAR(whole.estimate(), truth, truth * 0.06) << distinct << " x" << repeats;
      first.merge(second);
      EXPECT_EQ(first.estimate(), whole.estimate());
    }
  }
  // Few values: never below them.
  distinct_sketch few;
  for (std::uint32_t v = 0; v < 100; ++v) few.add(v * 2654435761u);
  EXPECT_GE(few.estimate(), 100);
}

#if defined(__linux__)
constexpr std::size_t kPageSize = 4096;

// `bytes` of fresh memory in small pages, so that residence is told page
// by page.
unsigned char* map_small_pages(std::size_t bytes) {
  void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  madvise(map, bytes, MADV_NOHUGEPAGE);
  return static_cast<unsigned char*>(map);
}

// How many pages of [p + from, p + to) are present.
std::size_t resident_pages(unsigned char* p, std::size_t from, std::size_t to) {
  std::vector<unsigned char> in((to - from) / kPageSize);
  EXPECT_EQ(mincore(p + from, to - from, in.data()), 0);
  std::size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

// The warmer makes present the pages just ahead of where it is asked, no
// further than its window, and changes no byte: what was written stays,
// what was not reads as zero, and a range that is gone by the time it is
// reached ends the warming without harm.
TEST(PageWarmer, MakesThePagesAheadPresentAndChangesNoByte) {
  if (!page_warmer::available()) GTEST_SKIP() << "no second core, or no way to ask for pages";
  constexpr std::size_t kBytes = 4 * page_warmer::kAhead;
  unsigned char* const p = map_small_pages(kBytes);
  ASSERT_NE(p, nullptr);
  constexpr std::size_t kWritten = 3 * kPageSize + 100;
  for (std::size_t i = 0; i < kWritten; ++i) p[i] = static_cast<unsigned char>(i * 7 + 1);
  auto resident = [p](std::size_t from, std::size_t to) { return resident_pages(p, from, to); };
  constexpr std::size_t kSecond = 3 * page_warmer::kAhead;
  {
    page_warmer warmer;
    // Each range is cut to the window.
    warmer.ask(page_warmer::from(), p + kWritten, kBytes - kWritten, p + kSecond, kPageSize);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((resident(0, page_warmer::kAhead) < page_warmer::kAhead / kPageSize ||
            resident(kSecond, kSecond + kPageSize) < 1) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(resident(0, page_warmer::kAhead), page_warmer::kAhead / kPageSize);
    EXPECT_EQ(resident(kSecond, kSecond + kPageSize), 1u);
    const std::size_t window_end =
        (kWritten + page_warmer::kAhead + kPageSize - 1) & ~(kPageSize - 1);
    EXPECT_EQ(resident(window_end, kSecond), 0u);

    // Memory gone before the helper reaches it.
    munmap(p + kSecond, page_warmer::kAhead);
    // Too little written yet: nothing.
    warmer.ask(page_warmer::from() - 1, p + 2 * page_warmer::kAhead, page_warmer::kAhead);
    warmer.ask(page_warmer::from(), p + kSecond, page_warmer::kAhead);
    warmer.stop();
    warmer.ask(page_warmer::from(), p + 2 * page_warmer::kAhead, page_warmer::kAhead);  // stopped
  }
  EXPECT_EQ(resident(2 * page_warmer::kAhead, kSecond), 0u);
  for (std::size_t i = 0; i < kWritten; ++i) {
    ASSERT_EQ(p[i], static_cast<unsigned char>(i * 7 + 1)) << i;
  }
  for (std::size_t i = kWritten; i < kSecond; ++i) ASSERT_EQ(p[i], 0) << i;
  munmap(p, kSecond);
}

#endif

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

// The low-level pieces: helper threads, the thread pool, the page warmer
// and the contract checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "relational/result_writer.h"
#include "test_util.h"
#include "util/check.h"
#include "util/present_pages.h"
#include "util/thread_pool.h"

namespace natjoin::testing {
namespace {

// The pool sizes the engine is tested at: the caller alone, and two,
// three and eight threads (more than this machine may have cores).
constexpr unsigned kPoolSizes[] = {1, 2, 3, 8};

// A wait for another unit that gives up, and fails the test, instead of
// hanging it when the pool never hands that unit out: a guard, not a
// measurement.
template <typename Ready>
bool wait_for(const Ready& ready) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ThreadPool, RunsEveryUnitExactlyOnceEachWorkerInIncreasingOrder) {
  for (const unsigned threads : kPoolSizes) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    thread_pool pool(threads);
    ASSERT_GE(pool.size(), 1u);
    ASSERT_LE(pool.size(), threads);
    for (const std::size_t units : {0, 1, 2, 3, 7, 64, 100000}) {
      SCOPED_TRACE(std::to_string(units) + " units");
      std::vector<std::atomic<int>> runs(units);
      // Each worker's units, written by that worker alone.
      std::vector<std::vector<std::size_t>> by_worker(pool.size());
      std::atomic<int> bad_worker{0};
      pool.run(units, [&](std::size_t u, unsigned worker) {
        runs[u].fetch_add(1, std::memory_order_relaxed);
        if (worker >= pool.size()) {
          bad_worker.fetch_add(1);
          return;
        }
        by_worker[worker].push_back(u);
      });
      EXPECT_EQ(bad_worker.load(), 0);
      for (std::size_t u = 0; u < units; ++u) ASSERT_EQ(runs[u].load(), 1) << "unit " << u;
      for (const std::vector<std::size_t>& mine : by_worker) {
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        EXPECT_EQ(std::adjacent_find(mine.begin(), mine.end()), mine.end());
      }
    }
    // Many short jobs one after another: a worker that wakes late must
    // neither run a finished job's units nor miss the next job's.
    for (int job = 0; job < 3000; ++job) {
      const std::size_t units = 2 + static_cast<std::size_t>(job % 6);
      std::vector<std::atomic<int>> runs(units);
      pool.run(units, [&](std::size_t u, unsigned) { runs[u].fetch_add(1); });
      for (std::size_t u = 0; u < units; ++u) ASSERT_EQ(runs[u].load(), 1) << job << " " << u;
    }
  }
}

// The ordered writer's unit waits for the unit before it: that unit must
// already be held by a running worker, or the run would never end.
TEST(ThreadPool, HandsUnitsOutInIncreasingOrder) {
  for (const unsigned threads : kPoolSizes) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    thread_pool pool(threads);
    constexpr std::size_t kUnits = 5000;
    std::vector<std::atomic<bool>> started(kUnits);
    std::atomic<std::size_t> stuck{kUnits};
    pool.run(kUnits, [&](std::size_t u, unsigned) {
      if (u > 0 && !wait_for([&] { return started[u - 1].load(); })) {
        std::size_t none = kUnits;
        stuck.compare_exchange_strong(none, u);
      }
      started[u].store(true);
    });
    EXPECT_EQ(stuck.load(), kUnits)
        << "unit " << stuck.load() << " waited for a unit that no worker had started";
  }
}

TEST(ThreadPool, AFailingUnitStopsTheHandOutAndItsExceptionReachesTheCaller) {
  for (const unsigned threads : kPoolSizes) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    thread_pool pool(threads);
    // Were the hand-out not stopped, every unit would run.
    constexpr std::size_t kUnits = std::size_t{1} << 22;
    std::atomic<std::size_t> ran{0};
    try {
      pool.run(kUnits, [&](std::size_t u, unsigned) {
        ran.fetch_add(1, std::memory_order_relaxed);
        if (u == 3) throw std::runtime_error("unit 3");
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "unit 3");
    }
    EXPECT_LT(ran.load(), kUnits);
    if (pool.size() == 1) {
      EXPECT_EQ(ran.load(), 4u) << "the caller alone runs the units in order";
    }
    // Out of memory on a worker ends the run as on the caller.
    EXPECT_THROW(pool.run(64,
                          [](std::size_t u, unsigned) {
                            if (u == 40) throw std::bad_alloc();
                          }),
                 std::bad_alloc);
    // The pool is whole again for the next job.
    std::vector<std::atomic<int>> runs(1000);
    pool.run(runs.size(), [&](std::size_t u, unsigned) { runs[u].fetch_add(1); });
    for (std::size_t u = 0; u < runs.size(); ++u) ASSERT_EQ(runs[u].load(), 1) << u;
  }
}

TEST(ThreadPool, APoolOfOneRunsTheUnitsInOrderOnTheCaller) {
  thread_pool pool(1);
  EXPECT_EQ(pool.size(), 1u);
  std::vector<std::size_t> order;
  bool elsewhere = false;
  const std::thread::id caller = std::this_thread::get_id();
  pool.run(100, [&](std::size_t u, unsigned worker) {
    elsewhere = elsewhere || worker != 0 || std::this_thread::get_id() != caller;
    order.push_back(u);
  });
  EXPECT_FALSE(elsewhere);
  std::vector<std::size_t> want(100);
  std::iota(want.begin(), want.end(), std::size_t{0});
  EXPECT_EQ(order, want);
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

// Asking makes every page of a range present and changes no byte: what
// was written stays, what was not reads as zero. The pieces of a range
// cover it exactly, one after another, none crossing a multiple of kStep.
TEST(PresentPages, MakesARangePresentAndChangesNoByte) {
  if (!present_pages::available()) GTEST_SKIP() << "no way to ask for pages";
  constexpr std::size_t kBytes = 3 * present_pages::kStep;
  unsigned char* const p = map_small_pages(kBytes);
  ASSERT_NE(p, nullptr);
  constexpr std::size_t kWritten = 3 * kPageSize + 100;
  for (std::size_t i = 0; i < kWritten; ++i) p[i] = static_cast<unsigned char>(i * 7 + 1);
  present_pages::pieces pieces;
  pieces.add(p + 100, p + kBytes - 5);
  ASSERT_GE(pieces.size(), 3u);
  unsigned char* at = p + 100;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const auto [begin, end] = pieces[k];
    EXPECT_EQ(begin, at);
    EXPECT_LT(begin, end);
    const auto first = reinterpret_cast<std::uintptr_t>(begin) / present_pages::kStep;
    EXPECT_EQ((reinterpret_cast<std::uintptr_t>(end) - 1) / present_pages::kStep, first);
    at = end;
  }
  EXPECT_EQ(at, p + kBytes - 5);
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (!present_pages::ask(pieces[k].first, pieces[k].second)) {
      munmap(p, kBytes);
      GTEST_SKIP() << "the system refuses to ask";
    }
  }
  EXPECT_EQ(resident_pages(p, 0, kBytes), kBytes / kPageSize);
  for (std::size_t i = 0; i < kBytes; ++i) {
    ASSERT_EQ(p[i], i < kWritten ? static_cast<unsigned char>(i * 7 + 1) : 0) << i;
  }
  munmap(p, kBytes);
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

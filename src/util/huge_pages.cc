/*
 * Maps, moves and frees 2 MiB-aligned blocks through the system's mapping calls, and counts the
 * claims on small blocks in one process-wide atomic. The two halves do not call each other:
 * pairing a claim with a mapping is left to the caller. Where huge pages are not built in, map()
 * and move() report failure.
 */
#include "util/huge_pages.h"

#include <atomic>
#include <cstdint>

#include "util/check.h"

namespace natjoin::huge_pages {

namespace {
std::atomic<int> small_live{0};
}  // namespace

#if defined(NATJOIN_HUGE_PAGES)

void* map(std::size_t bytes) {
  NJ_CHECK(bytes > 0 && bytes % kPage == 0);
  // One page more than asked, so that an aligned run of `bytes` lies inside;
  // the ends beyond it are given back at once.
  void* p =
      mmap(nullptr, bytes + kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto begin = reinterpret_cast<std::uintptr_t>(p);
  // With begin at 5 MiB and 2 MiB asked, the mapping ends at 9 MiB and first is 6 MiB, so 1 MiB is
  // cut at each end.
  std::uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  std::uintptr_t end = begin + bytes + kPage;
  if (first > begin) munmap(p, first - begin);
  if (end > first + bytes) munmap(reinterpret_cast<void*>(first + bytes), end - first - bytes);
  madvise(reinterpret_cast<void*>(first), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(first);
}

void unmap(void* p, std::size_t bytes) {
  NJ_CHECK(reinterpret_cast<std::uintptr_t>(p) % kPage == 0 && bytes % kPage == 0);
  munmap(p, bytes);
}

bool move(void* from, std::size_t bytes, void* to) {
  // MREMAP_FIXED replaces what is mapped at `to`; the rest of a larger mapping there stays as it
  // was.
  return mremap(from, bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, to) != MAP_FAILED;
}

#else

void* map(std::size_t) { return nullptr; }
void unmap(void*, std::size_t) {}
bool move(void*, std::size_t, void*) { return false; }

#endif

bool claim_small() {
  int live = small_live.load(std::memory_order_relaxed);
  // A failed exchange reloads live, so the limit is tested again before each try.
  do {
    if (live >= kSmallBlocks) return false;
  } while (!small_live.compare_exchange_weak(live, live + 1, std::memory_order_relaxed));
  return true;
}

void release_small() {
  const int before = small_live.fetch_sub(1, std::memory_order_relaxed);
  NJ_CHECK(before > 0);
  static_cast<void>(before);
}

int small_claims() { return small_live.load(std::memory_order_relaxed); }

}  // namespace natjoin::huge_pages

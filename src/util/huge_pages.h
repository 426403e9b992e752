// Memory mapped in 2 MiB pages. On Linux a mapping of whole 2 MiB pages,
// aligned to 2 MiB and advised as huge pages, costs one page fault per
// 2 MiB on first touch instead of one per 4 KiB, and keeps random reads'
// address translations cached; faults are the larger part of the cost of
// fresh memory on a virtual machine (bench/RESULTS.md, "What disturbs the
// measurements here", and its measurement of huge pages). A mapped block
// also grows by moving its pages to a larger mapping, without copying
// them. Elsewhere available() is false and pod_buffer keeps every block
// with malloc.
//
// Small blocks (under 1 MiB) in a page of their own may leave most of it
// unused, so the process holds at most kSmallBlocks of them: a claim is
// taken before mapping one and given back when it is unmapped.
#ifndef NATJOIN_UTIL_HUGE_PAGES_H_
#define NATJOIN_UTIL_HUGE_PAGES_H_

#include <cstddef>

#if defined(__linux__)
#include <sys/mman.h>
#if defined(MADV_HUGEPAGE) && defined(MREMAP_FIXED)
#define NATJOIN_HUGE_PAGES 1
#endif
#endif

namespace natjoin::huge_pages {

constexpr std::size_t kPage = std::size_t{2} << 20;
constexpr int kSmallBlocks = 8;

// Whether this build maps huge pages at all.
constexpr bool available() {
#if defined(NATJOIN_HUGE_PAGES)
  return true;
#else
  return false;
#endif
}

// bytes rounded up to whole pages.
inline std::size_t round_up(std::size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

// A fresh zeroed mapping of `bytes` aligned to kPage, or nullptr.
// REQUIRES: available(); bytes a non-zero multiple of kPage.
void* map(std::size_t bytes);
// Gives back [p, p + bytes). REQUIRES: p and bytes page-aligned, mapped here.
void unmap(void* p, std::size_t bytes);
// Moves the `bytes` mapped at from to the start of the mapping at to,
// without copying; false (nothing moved) when the system refuses, and the
// caller copies instead.
bool move(void* from, std::size_t bytes, void* to);

// Takes one of the kSmallBlocks claims; false when all are taken.
bool claim_small();
// Gives one back. REQUIRES: one was taken.
void release_small();
// How many claims are taken now.
int small_claims();

}  // namespace natjoin::huge_pages

#endif  // NATJOIN_UTIL_HUGE_PAGES_H_

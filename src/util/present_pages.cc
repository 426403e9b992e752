/*
 * Wraps the system calls that make pages present or hand them back, and cuts ranges into pieces
 * that can be asked for separately. Where the system cannot ask, no pieces are made.
 */
#include "util/present_pages.h"

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace natjoin::present_pages {

#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
namespace {
constexpr std::uintptr_t kPageMask = 4095;
}  // namespace

bool available() { return true; }

bool ask(unsigned char* begin, unsigned char* end) {
  // madvise needs a page-aligned start but rounds the length up itself, so only begin is adjusted.
  auto b = reinterpret_cast<std::uintptr_t>(begin) & ~kPageMask;
  auto e = reinterpret_cast<std::uintptr_t>(end);
  return madvise(reinterpret_cast<void*>(b), e - b, MADV_POPULATE_WRITE) == 0;
}

void give_back(unsigned char* begin, unsigned char* end) {
  // Rounds inward, since dropping a page shared with neighbouring data would wipe that data too.
  const auto b = (reinterpret_cast<std::uintptr_t>(begin) + kPageMask) & ~kPageMask;
  const auto e = reinterpret_cast<std::uintptr_t>(end) & ~kPageMask;
  if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_DONTNEED);
}
#else
bool available() { return false; }
bool ask(unsigned char*, unsigned char*) { return false; }
void give_back(unsigned char*, unsigned char*) {}
#endif

void pieces::add(unsigned char* begin, unsigned char* end) {
  if (!available()) return;
  while (begin < end) {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(begin);
    const std::uintptr_t left = static_cast<std::uintptr_t>(end - begin);
    // A range from 3 to 9 MiB is cut at 4, 6 and 8 MiB, giving four pieces.
    unsigned char* stop = begin + std::min<std::uintptr_t>((at / kStep + 1) * kStep - at, left);
    pieces_.emplace_back(begin, stop);
    begin = stop;
  }
}

}  // namespace natjoin::present_pages

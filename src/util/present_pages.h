// Asking the system to make fresh memory present before it is written
// (Linux's MADV_POPULATE_WRITE), for page_warmer and page_prefill. Asking
// never changes a byte of memory, only whether it is present.
#ifndef NATJOIN_UTIL_PRESENT_PAGES_H_
#define NATJOIN_UTIL_PRESENT_PAGES_H_

#include <cstddef>

namespace natjoin::present_pages {

// Whether this build can ask at all.
bool available();

// The most asked for at a time by the helpers, so that a new request is
// taken up soon (and the unit a prefill goes down by).
constexpr std::size_t kStep = std::size_t{2} << 20;

// Asks for the pages of [begin, end), from the page begin lies in. False
// when the system refuses (an old kernel, or a range gone), or where
// !available().
bool ask(unsigned char* begin, unsigned char* end);

}  // namespace natjoin::present_pages

#endif  // NATJOIN_UTIL_PRESENT_PAGES_H_

// Asking the system to make fresh memory present before it is written
// (Linux's MADV_POPULATE_WRITE), as a unit of the pool's work while other
// workers do theirs: the readers ask for the pages that the rows of a
// window will be copied to. Asking never changes a byte of memory, only
// whether it is present.
#ifndef NATJOIN_UTIL_PRESENT_PAGES_H_
#define NATJOIN_UTIL_PRESENT_PAGES_H_

#include <cstddef>
#include <utility>
#include <vector>

namespace natjoin::present_pages {

// Whether this build can ask at all.
bool available();

// The pages of a stretch of kStep bytes, so aligned, share one lock in the
// system: the first write to each of them takes it, and so does asking.
constexpr std::size_t kStep = std::size_t{2} << 20;

// Asks for the pages of [begin, end), from the page begin lies in. False
// when the system refuses (an old kernel, or a range gone), or where
// !available().
bool ask(unsigned char* begin, unsigned char* end);

// Gives the pages that lie wholly inside [begin, end) back to the system:
// the memory stays the caller's, and reads as zeros until written again.
// For a buffer whose stretches are done with one by one, so that its pages
// do not all count at once. Does nothing where !available().
void give_back(unsigned char* begin, unsigned char* end);

// Ranges of memory cut where their addresses cross a multiple of kStep:
// pieces that workers ask for side by side without waiting for one
// another.
class pieces {
 public:
  // Adds [begin, end), cut so. Adds nothing where !available().
  void add(unsigned char* begin, unsigned char* end);
  std::size_t size() const { return pieces_.size(); }
  std::pair<unsigned char*, unsigned char*> operator[](std::size_t k) const { return pieces_[k]; }
  // Asks for piece k.
  void ask(std::size_t k) const { present_pages::ask(pieces_[k].first, pieces_[k].second); }

 private:
  std::vector<std::pair<unsigned char*, unsigned char*>> pieces_;
};

}  // namespace natjoin::present_pages

#endif  // NATJOIN_UTIL_PRESENT_PAGES_H_

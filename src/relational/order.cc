#include "relational/order.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <utility>

namespace natjoin {

int compare_desc(const std::vector<rec_desc>& a, const std::vector<rec_desc>& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i].name == b[i].name) ++i;
  if (i < a.size() && i < b.size()) {
    // std::string compares its bytes as unsigned char.
    return a[i].name < b[i].name ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (i < b.size()) return -1;
  return 0;
}

namespace {

const std::vector<rec_desc>& descs_of(const table& t) { return t.descs; }
const std::vector<rec_desc>& descs_of(const table* t) { return t->descs; }

// Counts of marked positions, by prefix (a Fenwick tree).
class position_counts {
 public:
  explicit position_counts(std::size_t n) : tree_(n + 1, 0) {}
  void mark(std::size_t pos) {
    for (std::size_t i = pos + 1; i < tree_.size(); i += i & (~i + 1)) ++tree_[i];
  }
  // Marked positions below pos.
  std::uint32_t below(std::size_t pos) const {
    std::uint32_t c = 0;
    for (std::size_t i = pos; i > 0; i -= i & (~i + 1)) c += tree_[i];
    return c;
  }

 private:
  std::vector<std::uint32_t> tree_;
};

// The permutation the exchange sort makes: order[k] is the input position
// of the table it leaves at k. Where a class of equal name sequences goes
// follows from the sequences' order alone; which member goes where takes
// a look at pass i, which carries the table at i to the right: each time
// it meets a smaller table the two trade places and the smaller one is
// carried on. For any sequence v, the positions that tables smaller than
// v hold are therefore, after pass i, those they held before it less the
// first (its table went to i): whatever their order among themselves,
// they are the input's positions of such tables less their first i + 1.
// A member of v's class moves only when it is carried, that is when it is
// the first of its class and stands before every smaller table; it then
// lands on the first smaller table's position, behind the members before
// that table. So, with the members in input order, each smaller table,
// taken in input order, turns by one the members that stand before it in
// the input (the first goes behind the others), and the class ends in
// that order. The turns are made on a ring, a run of equal fronts as one
// turn: the sort costs n log n comparisons of name sequences, where the
// exchange sort makes n(n-1)/2.
std::vector<std::uint32_t> exchange_order(const std::vector<const std::vector<rec_desc>*>& seqs) {
  const std::size_t n = seqs.size();
  std::vector<std::uint32_t> by_seq(n);
  std::iota(by_seq.begin(), by_seq.end(), 0);
  std::sort(by_seq.begin(), by_seq.end(), [&seqs](std::uint32_t a, std::uint32_t b) {
    const int c = compare_desc(*seqs[a], *seqs[b]);
    return c != 0 ? c < 0 : a < b;
  });
  std::vector<std::uint32_t> order;
  order.reserve(n);
  position_counts smaller(n);
  std::vector<std::uint32_t> ring;
  for (std::size_t begin = 0; begin < n;) {
    std::size_t end = begin + 1;
    while (end < n && compare_desc(*seqs[by_seq[begin]], *seqs[by_seq[end]]) == 0) ++end;
    const std::uint32_t* members = by_seq.data() + begin;
    const std::size_t m = end - begin;
    ring.assign(m, 0);
    std::size_t head = 0, size = 0;
    auto push = [&](std::uint32_t member) { ring[(head + size++) % m] = member; };
    for (std::size_t front = 1; front <= m; ++front) {
      // The smaller tables between member front - 1 and the next member:
      // each of their passes turns the first `front` members by one.
      const std::uint32_t from = smaller.below(members[front - 1] + 1);
      const std::uint32_t to = front < m ? smaller.below(members[front]) : smaller.below(n);
      if (to == from) continue;
      while (size < front) push(members[size]);
      for (std::size_t turns = (to - from) % front; turns > 0; --turns) {
        const std::uint32_t first = ring[head];
        head = (head + 1) % m;
        ring[(head + size - 1) % m] = first;
      }
    }
    while (size < m) push(members[size]);
    for (std::size_t k = 0; k < m; ++k) order.push_back(ring[(head + k) % m]);
    for (std::size_t k = 0; k < m; ++k) smaller.mark(members[k]);
    begin = end;
  }
  return order;
}

template <typename T>
void exchange_sort(std::vector<T>& list) {
  std::vector<const std::vector<rec_desc>*> seqs;
  seqs.reserve(list.size());
  for (const T& t : list) seqs.push_back(&descs_of(t));
  const std::vector<std::uint32_t> order = exchange_order(seqs);
  std::vector<T> sorted;
  sorted.reserve(list.size());
  for (std::uint32_t i : order) sorted.push_back(std::move(list[i]));
  list = std::move(sorted);
}

}  // namespace

void sort_tables(std::vector<table>& list) { exchange_sort(list); }

void sort_tables(std::vector<const table*>& list) { exchange_sort(list); }

}  // namespace natjoin

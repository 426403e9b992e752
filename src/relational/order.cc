/*
 * Orders tables by their attribute names, with one sort template reading the descriptors through
 * descs_of, so tables and pointers to them come out in the same order.
 */
#include "relational/order.h"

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

template <typename T>
void exchange_sort(std::vector<T>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      // For B1, B2, A, the pass i = 0 swaps B1 with A at j = 2, leaving A, B2, B1; equal B2 and B1
      // then compare as 0 and stay.
      if (compare_desc(descs_of(list[i]), descs_of(list[j])) > 0) std::swap(list[i], list[j]);
    }
  }
}

}  // namespace

void sort_tables(std::vector<table>& list) { exchange_sort(list); }

void sort_tables(std::vector<const table*>& list) { exchange_sort(list); }

}  // namespace natjoin

// The join order: selected tables are put in ascending order of their
// attribute-name sequences before they are joined. The order decides which
// table is the left operand of each join, and with it the row order of the
// result, so the sort is exactly the exchange sort below and not a stable or
// any other sort: for B1, B2, A with B1 and B2 equal and after A, it gives
// A, B2, B1.
#ifndef NATJOIN_RELATIONAL_ORDER_H_
#define NATJOIN_RELATIONAL_ORDER_H_

#include <vector>

#include "model/table.h"

namespace natjoin {

// -1, 0 or 1: lexicographic comparison of the two name sequences (bytes
// compared unsigned, a proper prefix first); types take no part.
int compare_desc(const std::vector<rec_desc>& a, const std::vector<rec_desc>& b);

// The order that swapping tables i and j whenever compare_desc(i, j) > 0,
// for i < j, would give, found with O(n log n) comparisons (order.cc says
// how) and each table moved once.
void sort_tables(std::vector<table>& list);
// The same order over pointers: the tables themselves stay in place.
void sort_tables(std::vector<const table*>& list);

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_ORDER_H_

// The natural join written straight from its definition: a nested loop over
// all row pairs, each pair walking both descriptor lists. Slow and plain; the
// fast paths are checked against it.
#ifndef NATJOIN_TESTS_REFERENCE_JOIN_H_
#define NATJOIN_TESTS_REFERENCE_JOIN_H_

#include <optional>
#include <string>
#include <vector>

#include "model/table.h"

namespace natjoin::testing {

using plain_row = std::vector<std::string>;

struct plain_table {
  std::string name;
  std::vector<rec_desc> descs;
  std::vector<plain_row> rows;
};

plain_table to_plain(const table& t);
table from_plain(const plain_table& t);

struct reference_result {
  plain_table result;
  bool conflict = false;
  rec_desc left, right;  // the conflicting pair
};

reference_result reference_join(const plain_table& left, const plain_table& right);
// The left fold over list, in order.
reference_result reference_join_all(const std::vector<plain_table>& list);

}  // namespace natjoin::testing

#endif  // NATJOIN_TESTS_REFERENCE_JOIN_H_

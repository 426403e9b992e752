#include "reference_join.h"

namespace natjoin::testing {

plain_table to_plain(const table& t) {
  plain_table p{t.name, t.descs, {}};
  for (std::size_t i = 0; i < t.rows.size(); ++i) p.rows.push_back(t.rows[i].to_strings());
  return p;
}

table from_plain(const plain_table& p) {
  table t;
  t.name = p.name;
  t.descs = p.descs;
  for (const plain_row& r : p.rows) t.rows.push_back(r);
  return t;
}

namespace {

// Value k of a row; a value past the row's end reads as empty.
std::string at(const plain_row& row, std::size_t k) { return k < row.size() ? row[k] : std::string(); }

}  // namespace

reference_result reference_join(const plain_table& left, const plain_table& right) {
  reference_result out;
  out.result.name = "result";
  const std::vector<rec_desc>& L = left.descs;
  const std::vector<rec_desc>& R = right.descs;
  std::size_t i = 0, j = 0;
  while (i < L.size() && j < R.size()) {
    if (L[i].name == R[j].name) {
      if (L[i].type != R[j].type) {
        out.conflict = true;
        out.left = L[i];
        out.right = R[j];
        out.result = plain_table();
        return out;
      }
      out.result.descs.push_back(L[i]);
      ++i;
      ++j;
    } else if (L[i].name < R[j].name) {
      out.result.descs.push_back(L[i++]);
    } else {
      out.result.descs.push_back(R[j++]);
    }
  }
  for (; i < L.size(); ++i) out.result.descs.push_back(L[i]);
  for (; j < R.size(); ++j) out.result.descs.push_back(R[j]);

  for (const plain_row& a : left.rows) {
    for (const plain_row& b : right.rows) {
      std::size_t k = 0, l = 0;
      bool match = true;
      plain_row row;
      while (k < L.size() && l < R.size() && match) {
        if (L[k].name == R[l].name) {
          if (at(a, k) == at(b, l)) {
            row.push_back(at(a, k));
          } else {
            match = false;
          }
          ++k;
          ++l;
        } else if (L[k].name < R[l].name) {
          row.push_back(at(a, k++));
        } else {
          row.push_back(at(b, l++));
        }
      }
      if (!match) continue;
      for (; k < L.size(); ++k) row.push_back(at(a, k));
      for (; l < R.size(); ++l) row.push_back(at(b, l));
      out.result.rows.push_back(row);
    }
  }
  return out;
}

reference_result reference_join_all(const std::vector<plain_table>& list) {
  reference_result out;
  if (list.empty()) return out;
  out.result = list[0];
  for (std::size_t s = 1; s < list.size(); ++s) {
    reference_result step = reference_join(out.result, list[s]);
    if (step.conflict) return step;
    out.result = std::move(step.result);
  }
  return out;
}

}  // namespace natjoin::testing

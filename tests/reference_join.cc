/*
 * Computes joins the slow, obvious way so that other join code can be compared with it. Tables are
 * turned into plain vectors of strings and back, and one join merges the two headers once, then
 * tests each left row against each right row. A longer list is folded from the left, each step's
 * result becoming the next step's left operand. A type conflict ends the work and is returned in
 * place of rows.
 */
#include "reference_join.h"

#include <string_view>
#include <utility>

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
std::string_view at(const plain_row& row, std::size_t k) {
  return k < row.size() ? std::string_view(row[k]) : std::string_view();
}

}  // namespace

reference_result reference_join(const plain_table& left, const plain_table& right) {
  reference_result out;
  out.result.name = "result";
  const std::vector<rec_desc>& L = left.descs;
  const std::vector<rec_desc>& R = right.descs;
  // The merge of the two headers, made once: the result's columns, each
  // taken from the left row's value k or the right row's value l, and the
  // pairs of values that must be equal.
  struct column {
    bool from_left;
    std::size_t at;
  };
  std::vector<column> columns;
  std::vector<std::pair<std::size_t, std::size_t>> shared;
  std::size_t i = 0, j = 0;
  // Both headers must be sorted by name, or shared names are missed. Headers (a, k) and (k, v)
  // give columns a and k from the left, v from the right, and shared = {(1, 0)}.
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
      columns.push_back({true, i});
      shared.emplace_back(i, j);
      ++i;
      ++j;
    } else if (L[i].name < R[j].name) {
      columns.push_back({true, i});
      out.result.descs.push_back(L[i++]);
    } else {
      columns.push_back({false, j});
      out.result.descs.push_back(R[j++]);
    }
  }
  for (; i < L.size(); ++i) {
    columns.push_back({true, i});
    out.result.descs.push_back(L[i]);
  }
  for (; j < R.size(); ++j) {
    columns.push_back({false, j});
    out.result.descs.push_back(R[j]);
  }

  for (const plain_row& a : left.rows) {
    for (const plain_row& b : right.rows) {
      bool match = true;
      // With no shared names nothing clears match, so the join is a cross product.
      for (const auto& [k, l] : shared) match = match && at(a, k) == at(b, l);
      if (!match) continue;
      plain_row row;
      for (const column& c : columns) row.emplace_back(c.from_left ? at(a, c.at) : at(b, c.at));
      out.result.rows.push_back(std::move(row));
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
    // The left descriptor of this conflict comes from the accumulated result, not necessarily from
    // list[s - 1].
    if (step.conflict) return step;
    out.result = std::move(step.result);
  }
  return out;
}

}  // namespace natjoin::testing

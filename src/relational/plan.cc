#include "relational/plan.h"

#include "util/check.h"

namespace natjoin {

std::optional<type_conflict> plan_chain(const std::vector<const table*>& tables, chain_plan* plan) {
  NJ_CHECK(!tables.empty());
  auto desc = [&tables](value_ref v) -> const rec_desc& { return tables[v.table]->descs[v.pos]; };
  std::vector<value_ref> acc;
  for (std::uint32_t k = 0; k < tables[0]->descs.size(); ++k) acc.push_back({0, k});
  plan->steps.clear();
  std::vector<value_ref> merged;
  for (std::uint32_t s = 1; s < tables.size(); ++s) {
    const std::vector<rec_desc>& right = tables[s]->descs;
    chain_plan::step st;
    merged.clear();
    std::size_t i = 0;
    std::uint32_t j = 0;
    while (i < acc.size() && j < right.size()) {
      const rec_desc& l = desc(acc[i]);
      if (l.name == right[j].name) {
        if (l.type != right[j].type) return type_conflict{l, right[j]};
        st.probe.push_back(acc[i]);
        st.build.push_back(j);
        merged.push_back(acc[i]);
        ++i;
        ++j;
      } else if (l.name < right[j].name) {
        merged.push_back(acc[i++]);
      } else {
        merged.push_back({s, j++});
      }
    }
    for (; i < acc.size(); ++i) merged.push_back(acc[i]);
    for (; j < right.size(); ++j) merged.push_back({s, j});
    acc.swap(merged);
    plan->steps.push_back(std::move(st));
  }
  plan->layout = acc;
  plan->descs.clear();
  for (value_ref v : acc) plan->descs.push_back(desc(v));
  return std::nullopt;
}

}  // namespace natjoin

#include "relational/plan.h"

#include <iterator>

#include "util/check.h"

namespace natjoin {

namespace {

// The accumulated descriptors, in blocks that each know their greatest
// name. A step's merge walks the list once, but it meets each of the right
// table's names where the list first has a name not below it, and with
// those greatest names it finds that place by skipping whole blocks: a
// step costs the number of blocks and a block's length per right name,
// not the length of the list, which grows with the whole chain.
class merged_list {
 public:
  struct entry {
    value_ref ref;
    const rec_desc* desc;
  };
  // A place in the list: entry k of block b; k == the block's size only
  // in the last block, at the end of the list.
  struct place {
    std::size_t b = 0, k = 0;
  };

  place begin() const { return {}; }

  // The first place at or after `from` whose name is not below `name`,
  // or the end.
  place seek(place from, const std::string& name) const {
    for (std::size_t b = from.b; b < blocks_.size(); ++b) {
      const block& bl = blocks_[b];
      if (*bl.greatest < name) continue;
      for (std::size_t k = b == from.b ? from.k : 0; k < bl.entries.size(); ++k) {
        if (!(bl.entries[k].desc->name < name)) return {b, k};
      }
    }
    return end();
  }
  bool at_end(place p) const { return p.b == blocks_.size(); }
  const entry& at(place p) const { return blocks_[p.b].entries[p.k]; }
  place next(place p) const {
    return p.k + 1 < blocks_[p.b].entries.size() ? place{p.b, p.k + 1} : place{p.b + 1, 0};
  }

  // Inserts e before p; returns the place of the entry that was at p. The
  // name of e is below it, so no block's greatest name changes.
  place insert(place p, entry e) {
    block& bl = blocks_[p.b];
    bl.entries.insert(bl.entries.begin() + static_cast<std::ptrdiff_t>(p.k), e);
    place after{p.b, p.k + 1};
    if (bl.entries.size() >= 2 * kBlock) {
      split(p.b);
      if (after.k >= kBlock) after = {p.b + 1, after.k - kBlock};
    }
    return after;
  }
  void append(entry e) {
    if (blocks_.empty() || blocks_.back().entries.size() >= kBlock) blocks_.emplace_back();
    block& bl = blocks_.back();
    if (bl.entries.empty() || *bl.greatest < e.desc->name) bl.greatest = &e.desc->name;
    bl.entries.push_back(e);
  }

  std::vector<value_ref> refs() const {
    std::vector<value_ref> out;
    for (const block& bl : blocks_) {
      for (const entry& e : bl.entries) out.push_back(e.ref);
    }
    return out;
  }

 private:
  static constexpr std::size_t kBlock = 256;
  struct block {
    std::vector<entry> entries;
    const std::string* greatest = nullptr;
  };
  place end() const { return {blocks_.size(), 0}; }
  void split(std::size_t b) {
    block tail;
    std::vector<entry>& head = blocks_[b].entries;
    tail.entries.assign(head.begin() + kBlock, head.end());
    head.resize(kBlock);
    blocks_[b].greatest = greatest_of(head);
    tail.greatest = greatest_of(tail.entries);
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b) + 1, std::move(tail));
  }
  static const std::string* greatest_of(const std::vector<entry>& entries) {
    const std::string* g = &entries[0].desc->name;
    for (const entry& e : entries) {
      if (*g < e.desc->name) g = &e.desc->name;
    }
    return g;
  }

  std::vector<block> blocks_;
};

}  // namespace

std::optional<type_conflict> plan_chain(const std::vector<const table*>& tables, chain_plan* plan) {
  NJ_CHECK(!tables.empty());
  merged_list acc;
  for (std::uint32_t k = 0; k < tables[0]->descs.size(); ++k) {
    acc.append({{0, k}, &tables[0]->descs[k]});
  }
  plan->steps.clear();
  for (std::uint32_t s = 1; s < tables.size(); ++s) {
    const std::vector<rec_desc>& right = tables[s]->descs;
    chain_plan::step st;
    merged_list::place at = acc.begin();
    std::uint32_t j = 0;
    // As the merge of the two lists as they stand: left names below the
    // right one are passed, an equal one is matched, a greater one gets
    // the right name before it; past the list's end the rest is appended.
    for (; j < right.size(); ++j) {
      at = acc.seek(at, right[j].name);
      if (acc.at_end(at)) break;
      const merged_list::entry& l = acc.at(at);
      if (l.desc->name == right[j].name) {
        if (l.desc->type != right[j].type) return type_conflict{*l.desc, right[j], s};
        st.probe.push_back(l.ref);
        st.build.push_back(j);
        at = acc.next(at);
      } else {
        at = acc.insert(at, {{s, j}, &right[j]});
      }
    }
    for (; j < right.size(); ++j) acc.append({{s, j}, &right[j]});
    plan->steps.push_back(std::move(st));
  }
  plan->layout = acc.refs();
  plan->descs.clear();
  for (value_ref v : plan->layout) plan->descs.push_back(tables[v.table]->descs[v.pos]);
  return std::nullopt;
}

}  // namespace natjoin

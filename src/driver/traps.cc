/*
 * Turns likely mistakes in an input into warnings, stage by stage. While blocks are read,
 * input_watch gathers row facts for the current block, and flush_block words them when the next
 * header or finish() arrives. check_query then holds the list of blocks against the query line.
 * For the join, check_steps and check_empty_result take their row counts from a prefix_rows, which
 * works them out at the first request. The view, the plan and the counts passed to them must
 * describe the same chain: step k - 1 of the plan joins table k.
 */
#include "driver/traps.h"

#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

namespace natjoin {

namespace {

std::string table_scope(std::string_view name, std::uint64_t line) {
  return std::string(name) + "@" + std::to_string(line);
}

// A name without its spaces, ASCII letters in lower case: two names that
// differ only in spaces or letter case have the same folding.
std::string folded(std::string_view name, bool drop_spaces) {
  // Spaces go only when drop_spaces is set: check_query sets it, check_steps does not. Bytes
  // outside A to Z pass unchanged, so letters beyond ASCII keep their case.
  std::string out;
  for (char c : name) {
    if (drop_spaces && c == ' ') continue;
    out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// Words one header fault. `name` is the table name as the reader took it from the line,
// `issue.detail` the attribute at fault where there is one. A fault without a case here gives an
// empty text.
std::string header_message(const header_issue& issue, std::string_view name) {
  switch (issue.fault) {
    case header_fault::not_a_header:
      return "header line has no '(' and no ')': it is read as a table named " + quoted_text(name) +
             " with no attributes (a header must follow an empty line)";
    case header_fault::no_close:
      return "header line has no ')': it is read as it stands";
    case header_fault::no_open:
      return "header line has no '(' before its last ')': it is read as a table named " +
             quoted_text(name) + " with no attributes";
    case header_fault::no_rows:
      return "header line starts with ')': it is read as a table with no name and no rows, "
             "and the next line starts a new block";
    case header_fault::no_name:
      return "header line has no table name before its '('";
    case header_fault::untyped:
      return "attribute " + quoted_text(issue.detail) + " of " + quoted_text(name) +
             " has no type word: the attribute list ends there";
    case header_fault::comma_in_name:
      return "attribute name " + quoted_text(issue.detail) + " of " + quoted_text(name) +
             " holds a comma: a type word is missing before it, or a space stands before a comma";
  }
  return {};
}

}  // namespace

// The flush comes first because it words the facts of the block before, using blocks.back() and
// expected_, and both are replaced right after it.
void input_watch::header(std::uint64_t line, std::string_view, const table& t, bool kept) {
  flush_block();
  blocks.push_back({t.name, line, kept, input});
  expected_ = t.descs.size();
}

// The issue is told of the last block in `blocks`, so header() has to have run for this header
// line already. With no block yet, the name and the scope are empty.
void input_watch::header_departs(std::uint64_t line, const header_issue& issue) {
  // Of a table not selected, only what changes where blocks begin.
  if (!blocks.empty() && !blocks.back().kept && issue.fault != header_fault::not_a_header &&
      issue.fault != header_fault::no_rows) {
    return;
  }
  sink_->add(warning_kind::header_format, line, scope(),
             header_message(issue, blocks.empty() ? std::string_view() : blocks.back().name),
             input);
}

void input_watch::row_width(std::uint64_t line, std::size_t values, std::size_t expected,
                            std::uint64_t count) {
  first_of& f = values < expected ? narrow_ : wide_;
  if (f.count == 0 || line < f.line) {
    f.line = line;
    f.values = values;
  }
  f.count += count;
}

void input_watch::unclosed_quote(std::uint64_t line, std::uint64_t count) {
  // A count of 0 marks that the block has no such row yet, so its first call sets the line and
  // later ones only add to the count.
  if (unclosed_.count == 0) unclosed_.line = line;
  unclosed_.count += count;
}

void input_watch::byte_after_quote(std::uint64_t line, char dropped, std::uint64_t count) {
  if (after_.count == 0) {
    after_.line = line;
    after_.byte = dropped;
  }
  after_.count += count;
}

// No header follows the last block, so its facts are flushed here. With fewer than two tables
// selected the held warnings are dropped, since nothing is joined.
void input_watch::finish(std::size_t selected) {
  flush_block();
  if (selected >= 2) {
    for (pending& p : joined_only_) {
      sink_->add(p.kind, p.line, p.scope, std::move(p.text), p.input);
    }
  }
  joined_only_.clear();
}

std::string input_watch::scope() const {
  return blocks.empty() ? std::string() : table_scope(blocks.back().name, blocks.back().line);
}

// Words the current block's facts and resets them. Warnings that matter only in a join wait in
// joined_only_ for finish(); the one on a byte after a quote goes to the sink at once. A second
// call in a row finds zero counts and adds nothing.
void input_watch::flush_block() {
  if (blocks.empty()) return;
  const std::string name = quoted_text(blocks.back().name);
  // Taken from the block and not from the member `input`, which may already stand for the next
  // input when header() calls this.
  const std::size_t in = blocks.back().input;
  // " (and 1,457 more rows with fewer values)"
  auto more = [](const first_of& f, std::string_view what) {
    // The count includes the row the message itself describes: 1 adds nothing, 2 adds "1 more
    // row", 1458 adds "1,457 more rows".
    if (f.count <= 1) return std::string();
    return " (and " + grouped(f.count - 1) + (f.count == 2 ? " more row " : " more rows ") +
           std::string(what) + ")";
  };
  const std::string header_has = "where its header has " + counted(expected_, "attribute");
  if (blocks.back().kept && narrow_.count > 0) {
    joined_only_.push_back({warning_kind::narrow_rows, narrow_.line, scope(),
                            "row of " + name + " has " + counted(narrow_.values, "value") + " " +
                                header_has + ": the missing values read as empty" +
                                more(narrow_, "with fewer values"),
                            in});
  }
  if (blocks.back().kept && wide_.count > 0) {
    joined_only_.push_back({warning_kind::wide_rows, wide_.line, scope(),
                            "row of " + name + " has " + counted(wide_.values, "value") + " " +
                                header_has + ": the values past the last attribute take no part" +
                                more(wide_, "with more values"),
                            in});
  }
  if (blocks.back().kept && unclosed_.count > 0) {
    joined_only_.push_back({warning_kind::unclosed_quote, unclosed_.line, scope(),
                            "a quoted value in a row of " + name +
                                " never closes: it runs to the end of the line" +
                                more(unclosed_, "with such a value"),
                            in});
  }
  // Not tied to `kept`: the dropped byte is told for blocks the query line leaves out, too.
  if (after_.count > 0) {
    sink_->add(warning_kind::after_quote, after_.line, scope(),
               "a closing quote in a row of " + name + " is followed by " +
                   quoted_text(std::string_view(&after_.byte, 1)) +
                   ", not a comma: that byte is dropped" + more(after_, "with such a quote"),
               in);
  }
  // The facts belong to one block. Left standing, they would be told again under the next block's
  // name.
  narrow_ = wide_ = unclosed_ = after_ = first_of();
}

bool check_binary_start(std::string_view line, std::uint64_t number, warning_sink* sink) {
  // A text line holds no control byte but a tab (and a carriage return,
  // an ordinary byte of the format); the first bytes are enough to tell.
  constexpr std::size_t kLooked = 4096;
  for (std::size_t i = 0; i < line.size() && i < kLooked; ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test against 0x20,
    // so UTF-8 text would count as binary.
    const auto u = static_cast<unsigned char>(line[i]);
    if ((u >= 0x20 && u != 0x7f) || u == '\t' || u == '\r') continue;
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", u);
    sink->add(warning_kind::binary_input, number, {},
              "line " + std::to_string(number) + " holds the byte " + hex +
                  ": the input looks binary, not text (compressed, or of another format?)");
    // One warning per line is enough, so the scan ends at the first such byte.
    return true;
  }
  return false;
}

void check_line_two(std::string_view line, warning_sink* sink) {
  // Free text there is a comment; a header there is a table lost.
  const std::size_t open = line.find('(');
  // A header needs a name before its '(' and a ')' after it: "R(a int)" warns, while "(note)" and
  // "a) b (c" pass as free text.
  if (open == std::string_view::npos || open == 0 ||
      line.find(')', open) == std::string_view::npos) {
    return;
  }
  sink->add(warning_kind::line_two, 2, {},
            "line 2 reads as a table header, but line 2 is always dropped: the first table "
            "block starts on line 3 (an empty line 2 is what the format expects)");
}

void check_query(std::string_view joinstr, const std::vector<block_fact>& blocks,
                 warning_sink* sink) {
  // Holds the names of all blocks, selected or not. The views point into `blocks` and `joinstr`,
  // so neither may change during the call.
  std::set<std::string_view> names;
  for (const block_fact& b : blocks) names.insert(b.name);
  // Names that hold a delimiter span several places of the list: what lies
  // inside a selected one is no name of its own.
  std::vector<std::string_view> spanning;
  // With a selected block named "a,b", the places "a" and "b" would each look unknown. Any place
  // whose text occurs inside such a name is skipped below.
  for (const block_fact& b : blocks) {
    if (b.kept && b.name.find_first_of("(,)") != std::string::npos) spanning.push_back(b.name);
  }
  // The list's places: the text after a '(' or ',' up to the next ',' or
  // ')', with no '(' between.
  std::set<std::string_view> selected, told_twice, told_unknown;
  std::unordered_map<std::string, std::size_t> by_folded;
  // Where the place being read began: the last '(' or ',', or npos outside a list.
  std::size_t open = std::string_view::npos;
  for (std::size_t i = 0; i < joinstr.size(); ++i) {
    const char c = joinstr[i];
    if (c != '(' && c != ',' && c != ')') continue;
    // In "(R,S)" the '(' at 0 only opens a place; the ',' at 2 closes "R" and opens the next; the
    // ')' at 4 closes "S" and leaves none open. A '(' discards the text before it, which is no
    // table name.
    const std::size_t start = open;
    open = c == ')' ? std::string_view::npos : i;
    if (start == std::string_view::npos || c == '(') continue;
    const std::string_view name = joinstr.substr(start + 1, i - start - 1);
    bool inside = false;
    for (std::string_view s : spanning) inside = inside || s.find(name) != std::string_view::npos;
    if (name.empty() || inside) continue;
    if (names.count(name) > 0) {
      // The first insert fails from the second mention on, and the second one succeeds once, so
      // "(R,R,R)" gives a single warning.
      if (!selected.insert(name).second && told_twice.insert(name).second) {
        sink->add(warning_kind::query_twice, 1, {},
                  "the query line names " + quoted_text(name) +
                      " twice: a table takes part once however often it is named");
      }
    } else if (told_unknown.insert(name).second) {
      std::string text = "the query line names " + quoted_text(name) + ", which no table block has";
      if (by_folded.empty()) {
        // The first block of each folding, made once: a name looked for
        // in every block made many unknown names cost blocks times names.
        for (std::size_t b = 0; b < blocks.size(); ++b) {
          // emplace keeps the entry already there, so of several blocks with one folding the
          // earliest in the input is suggested.
          by_folded.emplace(folded(blocks[b].name, true), b);
        }
      }
      // A hit differs from the name in spaces or case, as an exact match was ruled out above. It
      // may be a block that is not selected.
      const auto like = by_folded.find(folded(name, true));
      if (like != by_folded.end()) {
        const block_fact& b = blocks[like->second];
        text += ": did you mean " + quoted_text(b.name) + " (line " + std::to_string(b.line) +
                ")? Names on the query line are compared exactly, spaces and letter case "
                "included";
      }
      sink->add(warning_kind::query_unknown, 1, {}, text);
    }
  }
  std::map<std::string_view, std::uint64_t> first;
  for (const block_fact& b : blocks) {
    if (!b.kept) continue;
    auto [at, fresh] = first.emplace(b.name, b.line);
    if (!fresh) {
      sink->add(warning_kind::same_name, b.line, table_scope(b.name, at->second),
                "a second table block named " + quoted_text(b.name) + " (the first is at line " +
                    std::to_string(at->second) + "): both take part in the join");
    }
  }
}

// Compares neighbours only, which is enough to prove a strict order, and tells the first pair that
// breaks it. For a, c, b that is c before b. For a, b, a it is b before a, told as a wrong order
// and not as a name declared twice.
void check_attribute_order(const table& t, std::uint64_t line, warning_sink* sink) {
  for (std::size_t k = 1; k < t.descs.size(); ++k) {
    const std::string& a = t.descs[k - 1].name;
    const std::string& b = t.descs[k].name;
    if (a < b) continue;
    std::string text =
        a == b ? "attribute " + quoted_text(a) + " of " + quoted_text(t.name) + " is declared twice"
               : "the attributes of " + quoted_text(t.name) +
                     " are not in ascending byte order: " + quoted_text(a) + " comes before " +
                     quoted_text(b);
    text +=
        "; the join assumes each table's names strictly ascending (capitals sort before "
        "small letters), and may miss shared names or match the wrong ones";
    sink->add(warning_kind::header_order, line, table_scope(t.name, line), text);
    return;
  }
}

std::uint64_t prefix_rows::rows(std::size_t k) {
  // An empty rows_ means not counted yet. count_all() fills in all prefixes at once, so later
  // calls only look up.
  if (rows_.empty()) count_all();
  return rows_[k - 1];
}

void prefix_rows::count_all() {
  const std::vector<const table*>& tables = chain_.tables;
  const std::size_t n = tables.size();
  // The zeros are the final answer for each prefix that reaches a table without rows: sizes 3, 0,
  // 5 give 3, 0, 0.
  rows_.assign(n, 0);
  std::size_t end = 0;  // the first table without rows, or n
  while (end < n && !tables[end]->rows.empty()) ++end;
  if (end == 0) return;
  rows_[0] = tables[0]->rows.size();
  if (end < 2) return;
  // Cut before the first table without rows, so each table used below has at least one row.
  std::vector<const table*> prefix(tables.begin(),
                                   tables.begin() + static_cast<std::ptrdiff_t>(end));
  chain_plan plan;
  plan_chain(prefix, &plan);  // no conflict: the whole chain has none
  // Walked up to the last step that matches names; the products after it
  // multiply.
  std::size_t walked = 1;
  // If S matches R by name while T and U match nothing, walked ends at 2. A product that comes
  // before a later match stays within the walk, as that match depends on its rows.
  for (std::size_t k = 1; k < end; ++k) {
    if (!plan.steps[k - 1].probe.empty()) walked = k + 1;
  }
  // When walked is 1, each step is a product and the first table's size is all the loop below
  // needs.
  if (walked >= 2) {
    // The walk needs a plan of just these tables; `plan` may hold steps beyond them.
    prefix.resize(walked);
    chain_plan walk_plan;
    plan_chain(prefix, &walk_plan);
    const std::vector<std::uint64_t> counted = count_prefix_rows(prefix, walk_plan);
    for (std::size_t k = 0; k < walked; ++k) rows_[k] = counted[k];
  }
  for (std::size_t k = walked; k < end; ++k) {
    const std::uint64_t left = rows_[k - 1], right = tables[k]->rows.size();
    // Dividing avoids the overflow it tests for, and `right` is not 0 before `end`. For 2^40 times
    // 2^30 the bound is 2^34 - 1, so the count becomes the maximum. It then stays there: a factor
    // of 1 keeps it, a larger one trips the test again.
    rows_[k] = left > std::numeric_limits<std::uint64_t>::max() / right
                   ? std::numeric_limits<std::uint64_t>::max()
                   : left * right;
  }
}

std::string left_operand(const chain_view& chain, std::size_t k) {
  if (k == 1) return quoted_text(chain.tables[0]->name);
  std::string out = "the join of ";
  // A long chain's left operand names its first tables and its last: a
  // warning per step that named them all grew with the square of the
  // chain's length.
  constexpr std::size_t kNamed = 8;
  if (k > kNamed) {
    out += "the " + grouped(k) + " tables ";
    for (std::size_t t = 0; t + 1 < kNamed; ++t) out += quoted_text(chain.tables[t]->name) + ", ";
    return out + "... and " + quoted_text(chain.tables[k - 1]->name);
  }
  for (std::size_t t = 0; t < k; ++t) {
    // Two tables read "'R' and 'S'", three "'R', 'S' and 'T'".
    if (t > 0) out += t + 1 == k ? " and " : ", ";
    out += quoted_text(chain.tables[t]->name);
  }
  return out;
}

namespace {

// The descriptor a value of the accumulated row comes from.
const rec_desc& desc_of(const chain_view& chain, value_ref v) {
  return chain.tables[v.table]->descs[v.pos];
}

// The accumulated row's descriptors before table k joins: the layout of the
// plan of the chain's first k tables.
std::vector<value_ref> layout_before(const chain_view& chain, std::size_t k) {
  std::vector<const table*> prefix(chain.tables.begin(),
                                   chain.tables.begin() + static_cast<std::ptrdiff_t>(k));
  chain_plan plan;
  // One table has no step to plan: its layout is its own attributes in declared order.
  if (k == 1) {
    for (std::uint32_t p = 0; p < prefix[0]->descs.size(); ++p) plan.layout.push_back({0, p});
  } else {
    plan_chain(prefix, &plan);
  }
  return plan.layout;
}

std::string product_text(std::uint64_t a, std::uint64_t b) {
  // Tests by division, as a * b itself would wrap around; the check for a of 0 keeps the division
  // defined.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return "more than " + grouped(std::numeric_limits<std::uint64_t>::max()) + " rows";
  }
  return counted(a * b, "row");
}

// Value pos of row 0 of t, empty past the row's end.
std::string first_value(const table& t, std::uint32_t pos) {
  // REQUIRES: t has a row. Values can only be read in turn, so the loop passes over those before
  // pos.
  row_view row = t.rows[0];
  std::string_view v;
  for (std::uint32_t i = 0; i <= pos; ++i) {
    if (!row.next(&v)) return {};
  }
  return std::string(v);
}

std::string key_text(const std::vector<std::string>& values) {
  // A single value stands bare, as 'x'; several are put in parentheses, as ('x', 'y').
  if (values.size() == 1) return quoted_text(values[0]);
  std::string out = "(";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_text(values[i]);
  }
  return out + ")";
}

}  // namespace

// Goes through the steps in join order, comparing each right table with the names of all tables
// before it. Row counts are asked for only at a product, so a chain without one costs no counting
// here.
void check_steps(const chain_view& chain, const chain_plan& plan, prefix_rows* rows,
                 warning_sink* sink) {
  // The left side's attribute names, exact and folded to lower case, with
  // the table each comes from; grown by each step's right table.
  std::map<std::string, std::size_t> left_names;
  std::multimap<std::string, std::pair<std::string, std::size_t>> left_folded;
  auto take_names = [&](std::size_t k) {
    for (const rec_desc& d : chain.tables[k]->descs) {
      // A name belongs to the first table that has it and enters left_folded only then, so a
      // spelling shared by many tables is told once.
      if (left_names.emplace(d.name, k).second) {
        left_folded.emplace(folded(d.name, false), std::make_pair(d.name, k));
      }
    }
  };
  take_names(0);
  for (std::size_t k = 1; k < chain.tables.size(); ++k) {
    const table& right = *chain.tables[k];
    const std::uint64_t line = chain.lines[k];
    const std::string scope = table_scope(right.name, line);
    if (plan.steps[k - 1].probe.empty()) {
      const std::uint64_t left_rows = rows->rows(k);
      const std::uint64_t right_rows = right.rows.size();
      sink->add(warning_kind::cartesian, line, scope,
                quoted_text(right.name) + " (" + counted(right_rows, "row") +
                    ") shares no attribute name with " + left_operand(chain, k) + " (" +
                    counted(left_rows, "row") + "): their Cartesian product makes " +
                    product_text(left_rows, right_rows),
                chain.input(k));
    }
    for (const rec_desc& r : right.descs) {
      // An exact match on the left settles the name, even if another spelling of it is there as
      // well.
      if (left_names.count(r.name) > 0) continue;
      auto [from, to] = left_folded.equal_range(folded(r.name, false));
      // Each left spelling gets its own warning: with "Ab" and "AB" on the left, a right "ab"
      // gives two.
      for (auto it = from; it != to; ++it) {
        sink->add(warning_kind::case_only, line, scope,
                  "attribute " + quoted_text(it->second.first) + " of " +
                      quoted_text(chain.tables[it->second.second]->name) + " and " +
                      quoted_text(r.name) + " of " + quoted_text(right.name) +
                      " differ only in letter case: they are not matched",
                  chain.input(k));
      }
    }
    // Added only after the comparison, or the right table's names would be held against
    // themselves.
    take_names(k);
  }
}

// Looks for the step where the count falls from above 0 to 0. If R and S join to 4 rows and adding
// T leaves none, the step of T is told, with sample keys from both sides. An empty table before
// that point explains the result by itself, so nothing is told.
void check_empty_result(const chain_view& chain, const chain_plan& plan, prefix_rows* rows,
                        warning_sink* sink) {
  const std::size_t n = chain.tables.size();
  for (std::size_t k = 1; k < n; ++k) {
    if (rows->rows(k) == 0) return;  // the left side has no row
    const table& right = *chain.tables[k];
    if (right.rows.empty()) return;
    if (rows->rows(k + 1) > 0) continue;
    const chain_plan::step& step = plan.steps[k - 1];
    if (step.probe.empty()) return;  // a product of two sides with rows has rows
    // The first row of the left side, and its values at the matched places.
    std::vector<value_ref> left_layout = layout_before(chain, k);
    std::vector<std::string> first;
    // `first` has to run parallel to left_layout, value for value, because the key is picked from
    // it by position below.
    if (k == 1) {
      for (value_ref v : left_layout) first.push_back(first_value(*chain.tables[0], v.pos));
    } else {
      std::vector<const table*> prefix(chain.tables.begin(),
                                       chain.tables.begin() + static_cast<std::ptrdiff_t>(k));
      chain_plan prefix_plan;
      plan_chain(prefix, &prefix_plan);
      // Called for the first joined row it puts in `first`; the count it returns is not needed.
      count_chain_rows(prefix, prefix_plan, &first);
    }
    std::vector<std::string> names, left_key, right_key;
    // probe[m] is a matched value's place on the left, build[m] its position in the right table.
    // The left one names a table and a position there, so it has to be looked up in the layout to
    // find its index in `first`.
    for (std::size_t m = 0; m < step.probe.size(); ++m) {
      names.push_back(quoted_text(desc_of(chain, step.probe[m]).name));
      for (std::size_t at = 0; at < left_layout.size(); ++at) {
        if (left_layout[at].table == step.probe[m].table &&
            left_layout[at].pos == step.probe[m].pos) {
          left_key.push_back(at < first.size() ? first[at] : std::string());
          break;
        }
      }
      right_key.push_back(first_value(right, step.build[m]));
    }
    std::string on;
    for (std::size_t m = 0; m < names.size(); ++m) on += (m > 0 ? ", " : "") + names[m];
    sink->add(warning_kind::matched_none, chain.lines[k], table_scope(right.name, chain.lines[k]),
              quoted_text(right.name) + " matched no row of " + left_operand(chain, k) + " on " +
                  on + ", though both have rows: the first row of " + left_operand(chain, k) +
                  " has " + key_text(left_key) + ", the first of " + quoted_text(right.name) +
                  " has " + key_text(right_key),
              chain.input(k));
    // The left side of later steps has no row, so they could say nothing more.
    return;
  }
}

std::string conflict_line(const chain_view& chain, const type_conflict& c,
                          const std::string& input_path) {
  // The step that meets the conflict, as the plan found it.
  const std::size_t k = c.step >= 1 ? c.step : chain.tables.size();
  std::string text = "natjoin: type conflict: attribute " + quoted_text(c.left.name) + " is " +
                     quoted_text(c.left.type);
  if (k < chain.tables.size()) {
    std::size_t owner = 0;
    // Planning only the tables before k stops short of the conflict. The owner is the table of the
    // first value whose descriptor equals the conflict's left one; table 0 stands if none does.
    for (value_ref v : layout_before(chain, k)) {
      if (desc_of(chain, v) == c.left) {
        owner = v.table;
        break;
      }
    }
    auto where = [&](std::size_t t) {
      return quoted_text(chain.tables[t]->name) + " (" + input_path + ":" +
             std::to_string(chain.lines[t]) + ")";
    };
    text += " in " + where(owner) + " and " + quoted_text(c.right.type) + " in " + where(k);
  } else {
    text += " on one side of a join and " + quoted_text(c.right.type) + " on the other";
  }
  return text + ": a matched attribute must have one type";
}

}  // namespace natjoin

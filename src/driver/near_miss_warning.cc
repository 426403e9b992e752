/*
 * Turns the near misses of a join into warning text. near_miss_finder() makes a callback that runs
 * the search during the join and leaves its findings in a vector the caller owns. Later
 * warn_near_misses() words each finding as one warning and adds it to a sink, and
 * near_miss_lines() does the same through a sink of its own and returns the rendered text. The
 * finder must therefore have run before either of them reads the vector.
 */
#include "driver/near_miss_warning.h"

#include <new>

#include "driver/quote.h"
#include "relational/key.h"

namespace natjoin {

namespace {

// One value quoted, or several as a tuple: 'x' or ('x', 'y').
std::string tuple_text(const std::vector<std::string>& items) {
  if (items.size() == 1) return items[0];
  std::string out = "(";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + items[i];
  return out + ")";
}

// Row `row` of t at positions, each value quoted.
std::string key_text(const table& t, const std::vector<std::uint32_t>& positions,
                     std::uint32_t row) {
  const key_reader key(positions);
  std::vector<std::string_view> values(positions.size());
  key.read(t.rows[row], values.data());
  std::vector<std::string> items;
  for (std::string_view v : values) items.push_back(quoted_text(v));
  return tuple_text(items);
}

}  // namespace

std::function<void(const chain_run&, thread_pool&)> near_miss_finder(
    const std::vector<const table*>& tables, const chain_plan& plan, std::vector<near_miss>* found,
    std::function<void()> then) {
  return [&tables, &plan, found, then = std::move(then)](const chain_run& run, thread_pool& pool) {
    try {
      *found = find_near_misses(tables, plan, run, pool);
    } catch (const std::bad_alloc&) {
      // Out of memory, the search reports nothing: entries left from before are dropped too, and
      // the exception stops here so that the join goes on.
      found->clear();
    }
    // Outside the try block: it runs after a failed search as well, and an exception it throws
    // reaches the caller.
    if (then) then();
  };
}

std::string near_miss_lines(const chain_view& chain, const std::vector<std::string>& input_paths,
                            const std::vector<near_miss>& found, const row_line_of& line_of) {
  if (found.empty()) return {};
  warning_sink sink(input_paths);
  warn_near_misses(chain, input_paths, found, line_of, &sink);
  return sink.render();
}

std::string slips_text(unsigned rules) {
  std::vector<const char*> words;
  if (rules & kLeadingSpaces) words.push_back("leading spaces");
  if (rules & kTrailingSpaces) words.push_back("trailing spaces");
  if (rules & kLetterCase) words.push_back("letter case");
  if (rules & kLeadingZeros) words.push_back("leading zeros");
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // With three words, i = 1 gives ", " and i = 2, the last, gives " and ": "leading spaces,
    // trailing spaces and letter case".
    if (i > 0) out += i + 1 == words.size() ? " and " : ", ";
    out += words[i];
  }
  return out;
}

void warn_near_misses(const chain_view& chain, const std::vector<std::string>& input_paths,
                      const std::vector<near_miss>& found, const row_line_of& line_of,
                      warning_sink* sink) {
  for (const near_miss& m : found) {
    const table& t = *chain.tables[m.table];
    const table& other = *chain.tables[m.other];
    std::vector<std::string> names;
    for (std::uint32_t p : m.positions) {
      // A position past the table's attributes gives an empty quoted name instead of a read out of
      // bounds.
      names.push_back(quoted_text(p < t.descs.size() ? t.descs[p].name : std::string()));
    }
    auto where = [&](std::size_t k, std::uint32_t row) {
      return printable_path(input_paths[chain.input(k)]) + ":" + std::to_string(line_of(k, row));
    };
    std::string text = counted(m.unmatched, "row") + " of " + quoted_text(t.name) + " found no " +
                       tuple_text(names) + " in " + quoted_text(other.name) + "; " +
                       grouped(m.would_match);
    // would_match counts only among the sampled rows, so a smaller sample must be named beside it.
    if (m.sampled < m.unmatched) text += " of the first " + grouped(m.sampled);
    text += " would match with " + slips_text(m.rules) +
            " ignored: " + key_text(t, m.positions, m.row) + " (" + where(m.table, m.row) +
            ") and " + key_text(other, m.other_positions, m.other_row) + " (" +
            where(m.other, m.other_row) + ")";
    // Filed under the other table's row and input, although the text begins with t's unmatched
    // rows.
    sink->add(warning_kind::near_miss, line_of(m.other, m.other_row),
              other.name + "@" + std::to_string(chain.lines[m.other]), text, chain.input(m.other));
  }
}

}  // namespace natjoin

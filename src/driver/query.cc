/*
 * Tells whether a table name stands in the query line's list, either by searching for it between
 * delimiters or through an index of the list. The index gathers delimiter-free names on
 * construction, and named() builds the second lookup when a name with a delimiter first needs it.
 */
#include "driver/query.h"

#include <utility>

namespace natjoin {

bool named_in_joinstr(std::string_view joinstr, std::string_view name) {
  for (const char* pattern : {"(,", "()", ",)", ",,"}) {
    std::string needle;
    needle.reserve(name.size() + 2);
    needle += pattern[0];
    needle += name;
    needle += pattern[1];
    if (joinstr.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

joinstr_index::joinstr_index(std::string joinstr) : joinstr_(std::move(joinstr)) {
  std::string_view s = joinstr_;
  std::size_t open = std::string_view::npos;  // last '(' or ',' seen
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '(' && c != ',' && c != ')') continue;
    // In (R,,S) this stores R, the empty name and S. A '(' stores nothing and starts a new place.
    if (open != std::string_view::npos && c != '(') {
      names_.insert(s.substr(open + 1, i - open - 1));
    }
    open = c == ')' ? std::string_view::npos : i;
  }
}

bool joinstr_index::named(std::string_view name) {
  std::size_t first = name.find_first_of("(,)");
  if (first == std::string_view::npos) return names_.count(name) > 0;
  std::string_view s = joinstr_;
  if (!starts_built_) {
    starts_built_ = true;
    std::size_t open = std::string_view::npos;  // last '(' or ',' seen
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c != '(' && c != ',' && c != ')') continue;
      if (open != std::string_view::npos) starts_[s.substr(open + 1, i - open)].push_back(open);
      open = c == ')' ? std::string_view::npos : i;
    }
  }
  // For the name a,b in (a,b,c) the key is "a,", which leads to open 0; close is then 4, a comma,
  // and the text between matches.
  auto found = starts_.find(name.substr(0, first + 1));
  if (found == starts_.end()) return false;
  for (std::size_t open : found->second) {
    std::size_t close = open + 1 + name.size();
    if (close < s.size() && (s[close] == ',' || s[close] == ')') &&
        s.compare(open + 1, name.size(), name) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace natjoin

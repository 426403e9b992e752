// The query line: which tables take part in the join.
#ifndef NATJOIN_DRIVER_QUERY_H_
#define NATJOIN_DRIVER_QUERY_H_

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace natjoin {

// True when joinstr contains "(" name ",", "(" name ")", "," name ")" or
// "," name "," anywhere: the list is written like (R,S,T), without spaces,
// and text around it is ignored. Exact and case-sensitive.
bool named_in_joinstr(std::string_view joinstr, std::string_view name);

// The same answers as named_in_joinstr, fast for many names and a long query
// line. A name without '(', ',' or ')' can only stand between two
// neighbouring delimiters, so those names are collected once. A name that
// holds a delimiter must begin right after a '(' or ',' whose next delimiter
// is the name's first one: only those places, found through the text up to
// that delimiter, are compared.
class joinstr_index {
 public:
  explicit joinstr_index(std::string joinstr);
  bool named(std::string_view name);

 private:
  std::string joinstr_;
  std::unordered_set<std::string_view> names_;  // views into joinstr_
  // For each '(' or ',' position i: the text after it up to and including
  // the next delimiter maps to i. Built on the first name that needs it.
  std::unordered_map<std::string_view, std::vector<std::size_t>> starts_;
  bool starts_built_ = false;
};

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_QUERY_H_
